/*
 * win32_test.h - controls of the Linux platform layer for tests only.  The
 * module never includes this header.
 */
#ifndef CLT_PLATFORM_LINUX_WIN32_TEST_H
#define CLT_PLATFORM_LINUX_WIN32_TEST_H

#include <stdint.h>

#include "platform/win32.h"

#ifdef __cplusplus
extern "C" {
#endif

/* From now on _time32 answers `now` (seconds since the epoch) until cleared. */
void win32_test_set_time32(int32_t now);
/* _time32 reads the system clock again. */
void win32_test_clear_time32(void);

/* The number of threads blocked in a wait on `event` that no SetEvent has
 * released yet; -1 for a handle that is not an event.  Lets a test know
 * that its waiters are really waiting before it signals. */
int win32_test_event_waiters(HANDLE event);

#ifdef __cplusplus
}
#endif

#endif
