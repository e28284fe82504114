/*
 * win32_test.h - controls of the platform layer for tests only: the clock
 * of _time32 on both systems (platform/linux/win32.cpp,
 * platform/windows/time32.cpp), and the waiters of an event of the Linux
 * layer's own events.  The module never includes this header.
 */
#ifndef CLT_PLATFORM_WIN32_TEST_H
#define CLT_PLATFORM_WIN32_TEST_H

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
 * that its waiters are really waiting before it signals.  Linux only: on
 * Windows the events are the system's. */
int win32_test_event_waiters(HANDLE event);

#ifdef __cplusplus
}
#endif

#endif
