/*
 * etw_event_impl_test.h - what tests reach of the event side
 * (etw_event_impl.cpp) beyond its interface: the ring's layout, the single
 * steps of the capture path, and resets of its process-wide state.
 * Production code never includes this header.
 */
#ifndef CLT_ETW_EVENT_IMPL_TEST_H
#define CLT_ETW_EVENT_IMPL_TEST_H

#include <atomic>
#include <stdint.h>

#include "clt_net/etw_record.h"
#include "clt_net/net_event_record.h"
#include "platform/win32.h"
#include "src/etw_event_impl.h"
#include "src/stats.h"

enum { EVENT_RING_CAPACITY = 1024, EVENT_RING_RECORD_SIZE = 40 };

/* One heap block: this header, then the slots.  write_count is written by
 * the producer only, read_count by the consumer only. */
struct event_ring {
    std::atomic<uint32_t> write_count;
    std::atomic<uint32_t> read_count;
    uint32_t capacity;
    int32_t record_size;
    HANDLE ready_event;
    unsigned char slots[];
};

/* The live ring, or null outside a worker's life. */
extern event_ring *g_event_ring;

/* The producer's step (capture thread): 0 stored, -1 full. */
int push_event(const net_event_record *record);
/* The dispatch of one record to every handler (worker thread). */
void dispatch_event(net_event_record *record);

int32_t capture_callback(int32_t event_type, void *record);
int check_default_event(const etw_record *record);

/* Forget the filter state (so the next network event reads server.ini
 * again) and the binding of etw_set_cb (so the next enable or disable binds
 * the capture module again). */
void reset_default_filter_for_test(void);
void reset_capture_binding_for_test(void);

#endif
