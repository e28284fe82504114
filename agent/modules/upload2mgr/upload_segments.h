/*
 * upload_segments.h - the names of the spool's files, for the upload
 * stand-in that writes them and for whatever else reads or mends them.
 *
 * The reports of kind K are appended to K.jsonl, the active segment.
 * Rotation renames it to K.jsonl.NNNNNNNNNN (ten digits, zero padded; one
 * past the highest number present, so numbers only grow) and starts a new
 * K.jsonl.  Oldest first: every numbered segment in ascending number, then
 * K.jsonl.  Room is made by removing the lowest number first; the active
 * segment is never removed, it rotates first.
 */
#ifndef CLT_AGENT_UPLOAD_SEGMENTS_H
#define CLT_AGENT_UPLOAD_SEGMENTS_H

#include <stdint.h>
#include <stdio.h>
#include <string.h>

enum { kSegmentDigits = 10 };
/* The highest number a segment can have. */
static const uint64_t kSegmentMaxNumber = 9999999999ull;

struct segment_name {
    int32_t kind = 0;
    uint64_t number = 0; /* 0: the active segment */
};

/* Whether NAME is a segment's file name ("3.jsonl", "3.jsonl.0000000012"),
 * and which. */
inline bool parse_segment_name(const char *name, segment_name *out)
{
    const char *p = name;
    bool negative = *p == '-';
    if (negative)
        p++;
    if (*p < '0' || *p > '9')
        return false;
    int64_t kind = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        kind = kind * 10 + (*p - '0');
        if (kind > INT32_MAX)
            return false;
    }
    if (strncmp(p, ".jsonl", 6) != 0)
        return false;
    p += 6;
    out->kind = (int32_t)(negative ? -kind : kind);
    out->number = 0;
    if (*p == '\0')
        return true;
    if (*p++ != '.' || strlen(p) != kSegmentDigits)
        return false;
    uint64_t n = 0;
    for (; *p; p++) {
        if (*p < '0' || *p > '9')
            return false;
        n = n * 10 + (uint64_t)(*p - '0');
    }
    out->number = n;
    return n > 0;
}

/* NAME of kind KIND, numbered (NUMBER > 0) or active (0). */
inline void format_segment_name(int32_t kind, uint64_t number, char *out, size_t size)
{
    if (number)
        snprintf(out, size, "%d.jsonl.%010llu", (int)kind, (unsigned long long)number);
    else
        snprintf(out, size, "%d.jsonl", (int)kind);
}

#endif
