/*
 * etw_event_impl.cpp - event ring, capture callback, handler registry.
 * (Placeholder: filled by the event-path work.)
 */
#include "src/etw_event_impl.h"

event_ring *g_event_ring = nullptr;

int create_event_ring(void) { return 0; }
int push_event(const net_event_record *) { return -1; }
int drain_event_ring(void) { return 0; }
void release_event_ring(void) {}
int init_handler_registry(void) { return 0; }
void dispatch_event(net_event_record *) {}
void release_handler_registry(void) {}
CLT_EXPORT uint32_t register_network_event_handler(net_event_handler, const char *) { return 0xFFFFFFFFu; }
CLT_EXPORT uint32_t free_network_event_handler(const char *) { return 0xFFFFFFFFu; }
int enable_capture(void) { return -1; }
void disable_capture(void) {}
int32_t capture_callback(int32_t, void *) { return -1; }
int check_default_event(const etw_record *) { return -1; }
