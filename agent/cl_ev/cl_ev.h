/*
 * cl_ev.h - the agent's event-loop library: isolated threads with an event
 * loop of their own, and timers that fire on the loop of the thread that
 * started them.
 */
#ifndef CL_EV_H
#define CL_EV_H

#include <stdint.h>

#include "platform/win32.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef DWORD (*cl_thread_fn)(void *arg);
typedef void (*cl_timer_cb)(void *arg);
typedef struct cl_timer cl_timer;

/* Starts a thread that runs fn(arg) with its own timer loop.  *thread gets
 * a handle the caller must close (closing detaches; the thread runs on).
 * *out is set to 0.  The unnamed integer arguments are reserved, pass 0.
 * 0 on success. */
int cl_ev_create_isolated_thread(HANDLE *thread, int reserved1, int reserved2, cl_thread_fn fn,
                                 void *arg, int reserved3, uint32_t *out);

/* A timer on the calling thread's loop: first after first_ms, then every
 * period_ms (0: once).  Null on failure, or when the caller has no loop. */
cl_timer *cl_timerplus_start(uint32_t first_ms, uint32_t period_ms, cl_timer_cb cb, void *arg);
void cl_timerplus_close(cl_timer *timer);

/* Run the calling thread's loop.  cl_ev_loop_nowait(1) makes the next
 * cl_event_loop_once not block; cl_event_loop_once runs the due timers once.
 * cl_event_loop runs until the loop has no timers left, then returns. */
void cl_ev_loop_nowait(int nowait);
void cl_event_loop_once(void);
void cl_event_loop(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* CL_EV_H */
