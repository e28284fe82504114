/*
 * clt_net_impl_test.h - what tests reach of the configuration, the process
 * lists and the dumps (clt_net_impl.cpp) beyond their interface.
 * Production code never includes this header.
 */
#ifndef CLT_CLT_NET_IMPL_TEST_H
#define CLT_CLT_NET_IMPL_TEST_H

#include <stdint.h>

#include "src/clt_net_impl.h"

enum { FILTER_NAME_SIZE = 33, FILTER_MAX_ENTRIES = 100 };

struct filter_node {
    char name[FILTER_NAME_SIZE];
    filter_node *next;
    filter_node *prev;
};

/* Sentinel heads; zero at load, made empty by init_clt_net_impl. */
extern filter_node g_proc_black_list;
extern filter_node g_proc_white_list;

void read_hash_conf(ini_file *ini);

int proc_filter(filter_node *list, ini_file *ini, const char *section);
int init_proc_filter(ini_file *ini);
void free_proc_filter(void);
void print_proc_list(const filter_node *list);

/* The walk callbacks of the dumps. */
int dump_net_cnt_entry(const void *key, uint32_t key_len, void *value, void *context);
int dump_upl_time_entry(const void *key, uint32_t key_len, void *value, void *context);

#endif
