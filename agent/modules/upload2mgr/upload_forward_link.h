/*
 * upload_forward_link.h - the forwarder's connection to its collector: TCP,
 * optionally TLS through OpenSSL with the collector's certificate checked
 * against a CA file and its name (upload_forward_link.cpp).  Every call is
 * bounded in time; nothing is sent on a TLS link before its handshake and
 * its checks succeeded.  One thread uses a link.
 */
#ifndef CLT_AGENT_UPLOAD_FORWARD_LINK_H
#define CLT_AGENT_UPLOAD_FORWARD_LINK_H

#include <stddef.h>
#include <stdint.h>

#include <string>

struct link_config {
    std::string address; /* a name or an address */
    std::string port;
    bool tls = false;
    std::string ca_file;     /* empty: the system's CAs */
    std::string server_name; /* the name (or address) the certificate must carry */
};

struct forward_link;

/* Connects, within TIMEOUT_MS; null with *why. */
forward_link *link_open(const link_config &cfg, int timeout_ms, std::string *why);
/* Sends all of DATA within TIMEOUT_MS; false with *why (the link is then
 * of no more use). */
bool link_send(forward_link *link, const char *data, size_t length, int timeout_ms, std::string *why);
/* Whether the collector closed its end or the link broke (looked at without
 * waiting); *why says how. */
bool link_broken(forward_link *link, std::string *why);
/* Bytes given to link_send that the collector's system has not yet
 * acknowledged, counted on the plain-text side (TLS adds its own, so this
 * is never less than the truth); -1 when unknown. */
int64_t link_unacknowledged(forward_link *link);
void link_close(forward_link *link);

#endif
