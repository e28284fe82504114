/*
 * clt_net.h - the module's entry and its two exported string functions.
 *
 * zel_clt_net_init starts the worker thread that owns the module's whole
 * life (clt_net.cpp); nothing else of the life cycle is called from other
 * areas, which reach what it publishes through stats.h (the counters) and
 * flags.h (the netinfo and DNS flags).
 */
#ifndef CLT_CLT_NET_H
#define CLT_CLT_NET_H

#include <stdint.h>

#include "src/common.h"

CLT_EXPORT int32_t zel_clt_net_init(void);
CLT_EXPORT uint32_t strcpy_s(char *dst, uint64_t size, const char *src);
CLT_EXPORT uint32_t strcat_s(char *dst, uint64_t size, const char *src);

#endif
