/*
 * memory.h - allocation that ends the process when memory is exhausted.
 */
#ifndef CLT_BASE_MEMORY_H
#define CLT_BASE_MEMORY_H

#include <stdlib.h>

#include "agent/tavbase/tavbase.h"

/* Status with which the process ends when memory is exhausted: a
 * supervisor must not take it for a clean exit. */
#define OUT_OF_MEMORY_EXIT 3

/* malloc that never returns null: logs "Out of memory\n" and ends the
 * process instead. */
static inline void *xmalloc(size_t size)
{
    void *p = malloc(size);
    if (!p) {
        error_output(LOG_ERROR, __FILE_NAME__, __LINE__, "Out of memory\n");
        exit(OUT_OF_MEMORY_EXIT);
    }
    return p;
}

#endif
