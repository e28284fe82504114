/*
 * flags.h - the netinfo and DNS flags: copies of the low bytes of the
 * netinfo and DNS switches, taken by zel_clt_net_init and again when the
 * worker starts (clt_net.cpp), read by the connection pipeline to decide
 * which reports to send.  Nothing refreshes them while the worker runs.
 */
#ifndef CLT_FLAGS_H
#define CLT_FLAGS_H

#include <atomic>
#include <stdint.h>

/* Non-zero: on.  Both 1 at load. */
extern std::atomic<uint8_t> g_netinfo_flag;
extern std::atomic<uint8_t> g_dns_flag;

#endif
