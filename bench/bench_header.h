/*
 * bench_header.h - the common report header that the formatting benchmarks
 * hand to the formatters in place of the host-state module's: fixed values
 * of realistic length.
 */
#ifndef CLT_BENCH_HEADER_H
#define CLT_BENCH_HEADER_H

#include <stdio.h>
#include <string.h>

#include "clt_net/log_ctm_header.h"

inline log_ctm_header bench_header()
{
    log_ctm_header h;
    memset(&h, 0, sizeof h);
    h.seq_id = 123456;
    snprintf(h.time_text, sizeof h.time_text, "2024-05-06 07:08:09");
    h.host_uuid = "4c4c4544-0042-3510-8052-b4c04f4d3232";
    h.host_ip = "192.168.1.10";
    h.ip_list = "192.168.1.10,10.0.0.5";
    h.timestamp = 1714979289123ull;
    return h;
}

#endif
