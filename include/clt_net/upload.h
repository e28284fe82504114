/*
 * upload.h - the upload module's one function.
 */
#ifndef CLT_UPLOAD_H
#define CLT_UPLOAD_H

#include <stdint.h>

enum { UPLOAD_KIND_NETWORK = 3, UPLOAD_KIND_DNS = 5 };

extern "C" {
/* _upload2mgr(kind, text, length without terminator, 1): 0 or more accepted,
 * negative a failure code. */
typedef int32_t (*upload2mgr_fn)(int32_t kind, const char *text, uint32_t length, int32_t flag);
}

#endif
