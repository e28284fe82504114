/*
 * log_ctm_header.h - the 80-byte common report header that the host-state
 * module fills in an area the caller provides.  The texts behind the
 * pointers belong to the host-state module.
 */
#ifndef CLT_LOG_CTM_HEADER_H
#define CLT_LOG_CTM_HEADER_H

#include <stddef.h>
#include <stdint.h>

struct log_ctm_header {
    uint64_t seq_id;         /* 0 */
    char time_text[32];      /* 8: local time, YYYY-MM-DD HH:MM:SS */
    const char *host_uuid;   /* 40 */
    const char *host_ip;     /* 48 */
    const char *ip_list;     /* 56 */
    uint8_t reserved[8];     /* 64 */
    uint64_t timestamp;      /* 72: milliseconds since the epoch */
};

static_assert(sizeof(log_ctm_header) == 80);
static_assert(offsetof(log_ctm_header, seq_id) == 0);
static_assert(offsetof(log_ctm_header, time_text) == 8);
static_assert(offsetof(log_ctm_header, host_uuid) == 40);
static_assert(offsetof(log_ctm_header, host_ip) == 48);
static_assert(offsetof(log_ctm_header, ip_list) == 56);
static_assert(offsetof(log_ctm_header, reserved) == 64);
static_assert(offsetof(log_ctm_header, timestamp) == 72);

extern "C" {
/* 0 on success. */
typedef int (*get_log_ctm_header_util_fn)(log_ctm_header *header);
}

#endif
