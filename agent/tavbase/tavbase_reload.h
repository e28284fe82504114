/*
 * tavbase_reload.h - what the host calls into the base library when it
 * reloads its configuration (SIGHUP, clt-netctl reload).  Not for the
 * module: it re-reads nothing while it runs.
 */
#ifndef TAVBASE_RELOAD_H
#define TAVBASE_RELOAD_H

#ifdef __cplusplus
extern "C" {
#endif

/* Re-reads [log] level of config/log.ini (2 when the file, the key or the
 * value is missing or bad) and makes it the threshold of error_output from
 * now on.  Returns the new threshold; *previous (when not null) gets the
 * one it replaced.  Safe from any thread. */
int tavbase_reload_log_level(int *previous);

#ifdef __cplusplus
}
#endif

#endif
