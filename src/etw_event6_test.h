/*
 * etw_event6_test.h - what tests reach of the IPv6 capture side
 * (etw_event6.cpp) beyond its interface.  Production code never includes
 * this header.
 */
#ifndef CLT_ETW_EVENT6_TEST_H
#define CLT_ETW_EVENT6_TEST_H

#include <stdint.h>

#include <atomic>

#include "clt_net/etw_record6.h"
#include "src/etw_event6.h"
#include "src/etw_event_impl_test.h"

enum { EVENT_RING6_RECORD_SIZE = 64 };
static_assert(sizeof(net_event_record6) == EVENT_RING6_RECORD_SIZE);

/* The live IPv6 ring, or null outside a worker's life. */
extern event_ring *g_event_ring6;
void set_event_ring6_counts_for_test(uint32_t count);

/* The producer's step (capture thread): 0 stored, -1 full. */
int push_event6(const net_event_record6 *record);

int32_t capture_callback6(int32_t event_type, void *record);
/* The room function registered with it (capture thread). */
uint32_t event_ring6_room(void);
int check_default_event6(const etw_record6 *record);

/* Forget the IPv6 filter state and the binding of etw_set_cb6. */
void reset_default_filter6_for_test(void);
void reset_capture6_binding_for_test(void);

/* Where the drain hands each IPv6 record: handle_event6.  A test may watch
 * it and must put it back. */
extern void (*g_router6)(const net_event_record6 *record);

/* The capture module's etw_dispatched6, called before g_router6 for each
 * record; null when the module has none.  A test may set it and must put
 * it back. */
extern std::atomic<etw_dispatched6_fn> g_dispatched6;

#endif
