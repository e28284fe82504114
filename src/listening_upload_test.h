/*
 * listening_upload_test.h - what tests reach of the listening pipeline
 * (listening_upload.cpp) beyond its entry: the event record, the repeat
 * check, the formatter and the seams where a test feeds tree records or
 * sees the pauses.  Production code never includes this header.
 */
#ifndef CLT_LISTENING_UPLOAD_TEST_H
#define CLT_LISTENING_UPLOAD_TEST_H

#include <stdint.h>

#include "clt_net/log_ctm_header.h"
#include "clt_net/proc_info.h"
#include "plugins/proc_tree.h"
#include "platform/win32.h"
#include "src/listening_upload.h"

enum { LISTEN_KEY_SIZE = 32, LISTEN_PORT_MAX = 1024, LISTEN_REPEAT_SECONDS = 600 };

struct listen_info {
    uint16_t src_port;              /* host byte order */
    char src_ip[LISTEN_ADDR_SIZE];  /* dotted text */
    proc_info *proc;
};

/* Owned by the worker thread: now of the latest clean walk of
 * g_listen_port (0: none yet). */
extern uint32_t g_listen_clean_time;

void upload_listening(const log_ctm_header *header, const listen_info *info);
int check_listen_port(const listen_info *info);
int expire_listen_port(const void *key, uint32_t key_len, void *value, void *context);

/* How the listening formatter fetches the next tree record: _pop_process_info
 * of this file's binding (the index is not used; the pipeline has already
 * popped the process itself).  Replaceable so that tests can feed records of
 * their own; restore it to listen_tree_pop afterwards. */
proc_info *listen_tree_pop(int index);
extern proc_tree_fetch g_listen_tree_fetch;
/* The pause after an upload whose result is not 0: Sleep.  Replaceable so
 * that tests can see the pauses without timing them. */
extern void (*g_listen_pause)(DWORD milliseconds);

char *format_listen_report(const log_ctm_header *header, const listen_info *info);
int build_listen_body(const log_ctm_header *header, const listen_info *info, cJSON *body);

#endif
