/*
 * listening_upload.cpp - listening pipeline.  (Placeholder: filled by the
 * reporting work.)
 */
#include "src/listening_upload.h"

uint32_t g_listen_clean_time = 0;

void report_listening(uint32_t, const char *, uint16_t) {}
void upload_listening(const log_ctm_header *, const listen_info *) {}
int check_listen_port(const listen_info *) { return -1; }
int expire_listen_port(const void *, uint32_t, void *, void *) { return 0; }
char *format_listen_report(const log_ctm_header *, const listen_info *) { return nullptr; }
int build_listen_body(const log_ctm_header *, const listen_info *, cJSON *) { return -1; }
