/*
 * clt_net_test.h - what tests reach of the life cycle (clt_net.cpp) beyond
 * its exports.  Production code never includes this header.
 */
#ifndef CLT_CLT_NET_TEST_H
#define CLT_CLT_NET_TEST_H

#include <atomic>
#include <stdint.h>

#include "src/clt_net.h"
#include "src/flags.h"
#include "src/stats.h"

/* 0: no worker thread; 1: a worker thread was started and has not ended.
 * Written by the initialiser (1) and the worker thread (0, as its last step). */
extern std::atomic<int32_t> g_module_state;
/* The ETW switch value for which capture was last enabled, or 0.  Written
 * by the worker thread only; reset to 0 by its tear-down. */
extern std::atomic<int32_t> g_etw_state;

enum switch_id { SWITCH_NETINFO, SWITCH_DNS, SWITCH_ETW };
/* The switch's 16-bit value, or 1 when the block is not valid or not bound. */
int16_t read_switch(switch_id which);
/* Makes BLOCK the switch block (null forgets the binding, so the next read
 * binds the module-switch module again). */
void set_switch_block_for_test(unsigned char *block);

/* One main-loop step: compares the ETW switch with the ETW state, enables
 * or disables capture and updates the state. */
void follow_etw_switch(void);
int register_ipc_handlers(void);

#endif
