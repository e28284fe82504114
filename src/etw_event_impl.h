/*
 * etw_event_impl.h - event capture and dispatch: the event ring between the
 * capture thread and the worker, the capture callback with its default
 * filter, and the registry of network event handlers.
 */
#ifndef CLT_ETW_EVENT_IMPL_H
#define CLT_ETW_EVENT_IMPL_H

#include <atomic>
#include <stdint.h>

#include "clt_net/etw_record.h"
#include "clt_net/handler_node.h"
#include "clt_net/net_event_record.h"
#include "platform/win32.h"
#include "src/clt_net.h"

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

extern event_ring *g_event_ring;

int create_event_ring(void);
int push_event(const net_event_record *record);
int drain_event_ring(void);
void release_event_ring(void);

/* The module's own handler (the router), added at each successful
 * enable_capture unless the list holds it already. */
#define ROUTER_NAME "handle_event"

/* The exports below may be called from any thread at any time: while no
 * registry exists (before the first start, after a tear-down) and from
 * inside a handler during dispatch they touch nothing and return
 * 0xFFFFFFFF. */
int init_handler_registry(void);
void dispatch_event(net_event_record *record);
void release_handler_registry(void);
CLT_EXPORT uint32_t register_network_event_handler(net_event_handler handler, const char *name);
CLT_EXPORT uint32_t free_network_event_handler(const char *name);

int enable_capture(void);
void disable_capture(void);
int32_t capture_callback(int32_t event_type, void *record);
int check_default_event(const etw_record *record);

/* Tests only: forget the filter state (so the next network event reads
 * server.ini again) and the binding of etw_set_cb (so the next enable or
 * disable binds the capture module again). */
void reset_default_filter_for_test(void);
void reset_capture_binding_for_test(void);

#endif
