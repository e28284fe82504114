/*
 * cl_ev_loop_slot.h - where each thread keeps its event loop (cl_ev.cpp):
 * one slot per thread, and the loop in it freed (cl_loop_free) when the
 * thread ends or the slot is set anew.  cl_ev_loop_slot_posix.cpp keeps it
 * in a thread_local; cl_ev_loop_slot_win32.cpp in a fiber-local slot
 * (FlsAlloc), since a thread_local with a destructor in a MinGW DLL whose
 * threads are made with CreateThread corrupts the heap when they end.
 */
#ifndef CLT_AGENT_CL_EV_LOOP_SLOT_H
#define CLT_AGENT_CL_EV_LOOP_SLOT_H

struct cl_loop;

/* Frees a loop and its timers (cl_ev.cpp). */
void cl_loop_free(cl_loop *loop);

/* The calling thread's loop, or null. */
cl_loop *loop_slot_get();
/* Makes LOOP (or null) the calling thread's loop, freeing the one it had. */
void loop_slot_set(cl_loop *loop);

#endif
