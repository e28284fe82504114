/*
 * etw_event_impl_test.h - what tests reach of the event side
 * (etw_event_impl.cpp) beyond its interface: the ring's layout, the single
 * steps of the capture path, and resets of its process-wide state.
 * Production code never includes this header.
 */
#ifndef CLT_ETW_EVENT_IMPL_TEST_H
#define CLT_ETW_EVENT_IMPL_TEST_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "clt_net/etw_record.h"
#include "clt_net/net_event_record.h"
#include "platform/win32.h"
#include "src/etw_event_impl.h"
#include "src/stats.h"

enum { EVENT_RING_CAPACITY = 1024, EVENT_RING_RECORD_SIZE = 40 };
static_assert(sizeof(net_event_record) == EVENT_RING_RECORD_SIZE);
static_assert((EVENT_RING_CAPACITY & (EVENT_RING_CAPACITY - 1)) == 0, "2^32 is a multiple of it");

/* What one thread writes stays off the other's cache lines.  128 bytes:
 * x86 fetches lines in pairs, so 64 would still let the neighbour's writes
 * take the line away. */
enum { EVENT_RING_LINE = 128 };

/* One heap block: this header, then the slots, the fields in this order.
 * write_count is written by the producer only, read_count by the consumer
 * only.  Beside its own counter each side keeps, on its own line, what it
 * last read of the other's: the producer reads read_count again only when
 * the ring looks full by its copy, the consumer reads write_count again
 * only when it looks empty, so neither pulls the other's line over for
 * each record.  The records a full ring refused are counted on the
 * producer's line too, where the consumer finds them when it reads
 * write_count, and logs them. */
struct event_ring {
    alignas(EVENT_RING_LINE) std::atomic<uint32_t> write_count;
    uint32_t producer_read_copy;   /* producer only */
    std::atomic<uint32_t> dropped; /* written by the producer: records refused */

    alignas(EVENT_RING_LINE) std::atomic<uint32_t> read_count;
    uint32_t consumer_write_copy; /* consumer only */
    uint32_t drops_logged;        /* consumer only: dropped as far as logged */

    alignas(EVENT_RING_LINE) uint32_t capacity;
    int32_t record_size;
    HANDLE ready_event;
    void *block; /* what malloc gave, the ring being aligned within it */

    alignas(EVENT_RING_LINE) unsigned char slots[];
};
static_assert(offsetof(event_ring, read_count) == EVENT_RING_LINE &&
              offsetof(event_ring, capacity) == 2 * EVENT_RING_LINE &&
              offsetof(event_ring, slots) == 3 * EVENT_RING_LINE);

/* The live ring, or null outside a worker's life. */
extern event_ring *g_event_ring;

/* Sets both counters (and the copies each side keeps of the other's) to
 * COUNT, an empty ring there; no thread may be using the ring. */
void set_event_ring_counts_for_test(uint32_t count);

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
/* Binds etw_set_cb to FN instead of the capture module's, until the next
 * reset: a fake capture module of the test's own. */
void set_capture_binding_for_test(etw_set_cb_fn fn);

#endif
