/*
 * report_format.h - what the two report formatters (network_upload.cpp for
 * network-connection and DNS-query reports, listening_upload.cpp for
 * listening reports) build alike: the set of static buffers each of them
 * owns, the members they add, the envelope around a body, and how the
 * outcome of an upload is logged and paced.  Each formatter keeps its own
 * steps and messages in its own file.
 *
 * Worker thread only, like the formatters.
 */
#ifndef CLT_REPORT_FORMAT_H
#define CLT_REPORT_FORMAT_H

#include <stdint.h>

#include "agent/tavbase/tavbase.h"
#include "clt_net/log_ctm_header.h"
#include "plugins/proc_tree.h"

/* The four buffers of one formatter, reused by every report it makes and
 * never shared with the other formatter; the text it returns lives in
 * `envelope` until its next report. */
struct report_buffers {
    alignas(16) unsigned char envelope[REPORT_ENVELOPE_SIZE];
    alignas(16) unsigned char body[REPORT_BODY_SIZE];
    alignas(16) unsigned char tree[PROC_TREE_SIZE];
    alignas(16) proc_tree_node_buf nodes[PROC_TREE_MAX];
};

/* The pause of the worker after an upload whose result is not 0 (a
 * failure, or a positive result), and after a failed connection report. */
enum { REPORT_PAUSE_MS = 10 };

enum { SEQ_ID_TEXT_SIZE = 32 };

/* A member whose item does not fit its buffer is left out: creation yields
 * null and adding null does nothing. */
inline void add_string(cJSON *object, const char *key, const char *text)
{
    cJSON_AddItemToObject2(object, key, cJSON_CreateString2(text, cJSON_Buffer(object)));
}

inline void add_number(cJSON *object, const char *key, double number)
{
    cJSON_AddItemToObject2(object, key, cJSON_CreateNumber2(number, cJSON_Buffer(object)));
}

/* seq_id is always a string of decimal digits, never a number. */
inline void format_seq_id(const log_ctm_header *header, char out[SEQ_ID_TEXT_SIZE])
{
    str_snprintf(out, SEQ_ID_TEXT_SIZE, "%I64u", (unsigned long long)header->seq_id);
}

enum envelope_kind { ENVELOPE_WITH_SEND_TIMESTAMP, ENVELOPE_WITHOUT_SEND_TIMESTAMP };

/* The envelope's members in their order, the body as the string `message`.
 * A listening report's envelope has no send_timestamp. */
inline void add_envelope(cJSON *envelope, const log_ctm_header *header, const char *seq_id,
                         const char *body_text, envelope_kind kind)
{
    add_string(envelope, "send_time", header->time_text);
    if (kind == ENVELOPE_WITH_SEND_TIMESTAMP)
        add_number(envelope, "send_timestamp", (double)header->timestamp);
    add_string(envelope, "host_uuid", header->host_uuid);
    add_string(envelope, "host_ip", header->host_ip);
    add_string(envelope, "ip_list", header->ip_list);
    add_string(envelope, "seq_id", seq_id);
    add_string(envelope, "app_name", "dolk-windows");
    add_string(envelope, "message", body_text);
}

/* An upload failure of the module's own making (-100 and below) is worth a
 * warning; the upload module's transient states (-99 .. -1) only a debug
 * line. */
inline int upload_failure_level(int32_t result)
{
    return result <= -100 ? LOG_WARNING : LOG_DEBUG;
}

#endif
