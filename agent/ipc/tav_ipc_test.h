/*
 * tav_ipc_test.h - test-only settings of libtavipc's server: the idle
 * time-out and the ration of the diagnostic commands' time, so that tests
 * need not wait for the shipped values.  The host and the module never
 * include this.
 */
#ifndef TAV_IPC_TEST_H
#define TAV_IPC_TEST_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A field of 0 keeps its shipped value. */
typedef struct tav_ipc_limits {
    uint32_t idle_timeout_ms;   /* a client that moved no byte for this long is closed */
    uint32_t cmd_budget_ms;     /* cmd handler time that may be spent in one go */
    uint32_t cmd_min_cost_ms;   /* what each cmd request costs at least */
    uint32_t cmd_share_percent; /* the budget refills at this share of real time (1..100) */
} tav_ipc_limits;

/* Takes effect from the server's next round; null restores every value. */
void tav_ipc_test_set_limits(const tav_ipc_limits *limits);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TAV_IPC_TEST_H */
