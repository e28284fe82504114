/*
 * cl_ev_loop_slot_posix.cpp - cl_ev_loop_slot.h on Linux: a thread_local
 * that frees the thread's loop when the thread ends.
 */
#include "agent/cl_ev/cl_ev_loop_slot.h"

namespace {

/* The calling thread's loop; owned by that thread, freed when it ends. */
struct loop_owner {
    cl_loop *loop = nullptr;
    ~loop_owner() { cl_loop_free(loop); }
};
thread_local loop_owner t_loop;

} // namespace

cl_loop *loop_slot_get()
{
    return t_loop.loop;
}

void loop_slot_set(cl_loop *loop)
{
    if (t_loop.loop != loop)
        cl_loop_free(t_loop.loop);
    t_loop.loop = loop;
}
