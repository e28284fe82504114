/*
 * dns_names.h - the names of a DNS message as text for the resolver cache
 * and the module's reports (dns_listener.cpp).
 *
 * A label is bytes.  The text keeps what reads as itself: printable ASCII
 * and whole, valid UTF-8 characters (an internationalised name written in
 * UTF-8 stays as it was sent, not \195\169).  Every other byte (controls,
 * blanks, DEL, C1 controls, bytes of broken UTF-8) is written \DDD, and a
 * dot or backslash inside a label \. and \\, as DNS master files write
 * them: so the text has no byte that could split a line or a field of the
 * cache file, or hide in a report, and two different names never give
 * the same text.
 */
#ifndef CLT_PLATFORM_LINUX_DNS_NAMES_H
#define CLT_PLATFORM_LINUX_DNS_NAMES_H

#include <stddef.h>
#include <stdint.h>

#include <string>

/* The bytes of the one question of message DNS (LEN bytes): its name,
 * uncompressed as a question is sent, and its type and class; 0 when the
 * message has no single readable question. */
size_t dns_question_length(const uint8_t *dns, size_t len);

/* The name of a question (QLEN from dns_question_length) as text; "" for
 * the root. */
std::string dns_question_text(const uint8_t *question, size_t qlen);

/* The record type of a question. */
uint16_t dns_question_type(const uint8_t *question, size_t qlen);

/* A name as c-ares writes it (bytes outside printable ASCII as \DDD, a dot
 * or backslash of a label escaped) as the text above. */
std::string dns_text_of_cares_name(const char *name);

#endif
