/*
 * tav_ipc.h - the agent's IPC libraries.  libipc_handler keeps the plug-ins'
 * request handlers by name; libtavipc serves them on var/run/ipc.sock and
 * carries the replies.
 *
 * Protocol: one request a line, "NAME status", "NAME stats" or "NAME cmd N".
 * The reply is what the handler wrote with status_output, then one line
 * "result: CODE TEXT".
 */
#ifndef TAV_IPC_H
#define TAV_IPC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The three values every handler receives and hands on to its reply. */
typedef int (*ipc_request_fn)(void *conn, void *request, uint32_t request_id);
typedef int (*ipc_command_fn)(void *conn, void *request, uint32_t request_id, int32_t command);

typedef struct ipc_handler_set {
    ipc_request_fn status;
    ipc_request_fn stats;
    ipc_command_fn command;
    void *reserved; /* null */
} ipc_handler_set;

/* libipc_handler.  The set is copied.  0 on success, non-zero when the name
 * is taken or an argument is missing. */
int reg_ipc_handler(const char *name, const ipc_handler_set *set);
/* Removes the sets that the calling module registered; returns only when
 * none of their handlers is running any more. */
int unreg_ipc_handler(void);

/* libtavipc: replies and status, called from inside a handler. */
int tav_ipc_response(void *conn, void *request, uint32_t request_id, int code, const char *text,
                     uint32_t length);
int get_tav_status(void *conn, void *request, uint32_t request_id);
void set_tav_status(int status);
/* Appends formatted text (error_output's dialect) to the reply being built
 * on this thread; 0 on success. */
int status_output(const char *module, const char *format, ...);

/* libtavipc: the host's server.  Listens on PATH (mode 0600), serves each
 * client on its own, refuses peers of another user (root aside). */
int tav_ipc_server_start(const char *path);
void tav_ipc_server_stop(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TAV_IPC_H */
