/*
 * tavbase_test.h - test-only controls of the base library: a settable clock
 * and a sink that sees every log line.  The module never includes this.
 */
#ifndef TAVBASE_TEST_H
#define TAVBASE_TEST_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* From now on timer_ticks2ms(timer_get_ticks()) reads MS, until cleared. */
void tavbase_test_set_clock_ms(uint64_t ms);
void tavbase_test_clear_clock(void);

/* Overrides the level threshold of config/log.ini; -1 goes back to it. */
void tavbase_test_set_log_level(int level);

/* Every line that passes the threshold is handed to the sink as well, with
 * its formatted text (without a trailing newline).  Null removes the sink.
 * The sink may be called from any thread; calls are serialised, and once
 * the sink is removed no call of it is still running.  A sink must not log
 * or set the sink itself.  Setting a sink first writes the counts of lines
 * collapsed so far (to the old sink) and then starts the collapse afresh,
 * so a test sees its own lines from their first; autolog_init does the
 * same for a new log file. */
typedef void (*tavbase_log_sink)(int level, const char *file, int line, const char *text,
                                 void *context);
void tavbase_test_set_log_sink(tavbase_log_sink sink, void *context);

/* The size at which the log file rotates (8 MiB unless set); 0 restores it. */
void tavbase_test_set_log_rotate_bytes(uint64_t bytes);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TAVBASE_TEST_H */
