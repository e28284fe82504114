/*
 * agent_hdl.h - the host's own IPC handler set, as clt-netctl speaks to it.
 *
 *   agent_hdl status   "key: value" lines of what the host knows (pid,
 *                      start, uptime, paths, module state, switches,
 *                      init_interval, log_level, module_restarts)
 *   agent_hdl cmd 1    reload the configuration, as SIGHUP does; the
 *                      reply's text says what changed
 *   agent_hdl cmd 2    restart the module's worker
 *
 * Replies end in "result: 0 recv_succ" or "result: 1 TEXT" like the
 * module's; any other command number gets "result: 1 error cmd".
 */
#ifndef CLT_AGENT_HDL_H
#define CLT_AGENT_HDL_H

#define AGENT_HDL_NAME "agent_hdl"

enum { AGENT_CMD_RELOAD = 1, AGENT_CMD_RESTART_MODULE = 2, AGENT_CMD_CONFIG = 3 };

/* The longest a reload or a restart may keep a request waiting: the
 * restart's own bounds (stop 15 s, start 10 s) and some slack. */
enum { AGENT_CMD_MAX_WAIT_MS = 40000 };

#endif
