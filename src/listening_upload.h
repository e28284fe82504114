/*
 * listening_upload.h - the listening pipeline: what the router hands one
 * listen event to.  Behind it: the repeat suppression of (port,
 * executable) pairs and the formatter of listening reports.
 */
#ifndef CLT_LISTENING_UPLOAD_H
#define CLT_LISTENING_UPLOAD_H

#include <stdint.h>

/* The field in which the router hands the local address over, as dotted
 * text. */
enum { LISTEN_ADDR_SIZE = 50 };

/* At most one report for one listen event; PORT in host byte order. */
void report_listening(uint32_t pid, const char *addr, uint16_t port);

#endif
