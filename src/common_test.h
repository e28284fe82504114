/*
 * common_test.h - what tests reach of common.cpp beyond its interface.
 * Production code never includes this header.
 */
#ifndef CLT_COMMON_TEST_H
#define CLT_COMMON_TEST_H

#include "src/common.h"

/* The manager address as dotted text (16 bytes or more); 0 or -1. */
int read_mgr_ip(char *out);

#endif
