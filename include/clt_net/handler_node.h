/*
 * handler_node.h - a registered network event handler.  A handler receives
 * a pointer to its own node, so the first two fields, in this order, are an
 * interface to other plug-ins.
 */
#ifndef CLT_HANDLER_NODE_H
#define CLT_HANDLER_NODE_H

#include <stddef.h>
#include <stdint.h>

#include "clt_net/net_event_record.h"

struct handler_node;

extern "C" {
/* The record is the dispatcher's copy, valid only during the call. */
typedef void (*net_event_handler)(net_event_record *record, handler_node *node);
/* The two exports of the module. */
typedef uint32_t (*register_network_event_handler_fn)(net_event_handler handler, const char *name);
typedef uint32_t (*free_network_event_handler_fn)(const char *name);
}

enum { HANDLER_NAME_SIZE = 64 };

struct handler_node {
    net_event_handler handler;
    char name[HANDLER_NAME_SIZE];
    handler_node *next;
    handler_node *prev;
};

static_assert(offsetof(handler_node, handler) == 0);
static_assert(offsetof(handler_node, name) == 8);

#endif
