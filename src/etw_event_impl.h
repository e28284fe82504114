/*
 * etw_event_impl.h - event capture and dispatch: the event ring between the
 * capture thread and the worker, the capture callback with its default
 * filter, and the registry of network event handlers.  The life cycle
 * (clt_net.cpp) drives all of it through the calls below; other plug-ins
 * reach the registry through its two exports.
 */
#ifndef CLT_ETW_EVENT_IMPL_H
#define CLT_ETW_EVENT_IMPL_H

#include <stdint.h>

#include "clt_net/handler_node.h"
#include "src/common.h"

/* The ring: created and released by the worker at each start and
 * tear-down; the worker drains one record per main-loop iteration and
 * hands a copy to every handler.  0 or -1. */
int create_event_ring(void);
int drain_event_ring(void);
void release_event_ring(void);

/* The registry, from the worker's start to its tear-down.  The exports may
 * be called from any thread at any time: while no registry exists (before
 * the first start, after a tear-down) and from inside a handler during
 * dispatch they touch nothing and return 0xFFFFFFFF. */
int init_handler_registry(void);
void release_handler_registry(void);
CLT_EXPORT uint32_t register_network_event_handler(net_event_handler handler, const char *name);
CLT_EXPORT uint32_t free_network_event_handler(const char *name);

/* Registers the capture callback with the ETW capture module and the
 * router "handle_event" with the registry (0 or -1); disable_capture
 * unregisters the callback and returns once it will not be called again. */
int enable_capture(void);
void disable_capture(void);

#endif
