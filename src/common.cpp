/*
 * common.cpp - shared helpers.  (Placeholder: filled by the configuration work.)
 */
#include "src/common.h"

uint32_t now_seconds(void) { return 0; }
int read_ini_long(ini_file *, const char *, const char *, int32_t *) { return -1; }
int get_mgr_ip(char *) { return -1; }
int read_mgr_ip(char *) { return -1; }
int fix_src_ip(conn_info *, const char *) { return -1; }
