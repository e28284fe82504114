/*
 * dns_query.h - the address-to-name table filled from the DNS resolver
 * cache, and the router, the module's own network event handler.
 *
 * Everything here runs on the worker thread (start-up, the dispatch of an
 * event, tear-down); nothing is locked.
 */
#ifndef CLT_DNS_QUERY_H
#define CLT_DNS_QUERY_H

#include "clt_net/handler_node.h"
#include "clt_net/net_event_record.h"

/* At each start and tear-down of the worker thread: finds the two DNSAPI
 * functions and creates the tables (0 or -1); destroys what exists. */
int init_dns_query(void);
void release_dns_tables(void);

/* The router, registered as ROUTER_NAME at each enable of capture. */
#define ROUTER_NAME "handle_event"
void handle_event(net_event_record *record, handler_node *node);

#endif
