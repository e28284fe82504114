/*
 * tavipc_internal.h - what the transports of libtavipc (tavipc_posix.cpp:
 * an AF_UNIX socket; tavipc_win32.cpp: a named pipe) share with its
 * system-independent part (tavipc.cpp): the limits, the state the server
 * thread keeps for each client, and the steps that read and change it.
 *
 * A transport owns the connections and moves bytes: it appends what a
 * client sent to `in`, sends what `out` holds, and then lets the core
 * serve the requests buffered (ipc_serve_buffered).  All of it runs on the
 * server thread.
 */
#ifndef TAV_IPC_INTERNAL_H
#define TAV_IPC_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <string>
#include <vector>

/* Limits; the head of tavipc.cpp says what each bounds. */
constexpr size_t IPC_MAX_CLIENTS = 64;
constexpr size_t IPC_MAX_LINE = 4096;
constexpr size_t IPC_MAX_REPLY = 1024 * 1024;
/* A client whose unsent replies exceed this is not read from until it
 * drains them: its requests wait, nobody else's do. */
constexpr size_t IPC_MAX_PENDING_OUT = 2 * IPC_MAX_REPLY;
/* A client whose unserved input exceeds this is not read from until its
 * requests are served. */
constexpr size_t IPC_MAX_PENDING_IN = 4 * IPC_MAX_LINE;

struct ipc_client {
    intptr_t conn;          /* the transport's: a socket, or a pipe instance */
    uint64_t id;
    std::string in;
    std::string out;
    int64_t active_us;      /* when a byte last moved, or a request was served */
    bool refused = false;   /* permission denied or an overlong line: close once sent */
    bool peer_done = false; /* the peer shut its side: serve what it sent, then close */
    bool waiting = false;   /* its next request is a cmd waiting for the budget */
};

/* The cmd ration (in microseconds of handler time) and who waits for it. */
struct cmd_ration {
    int64_t balance_us;
    int64_t refilled_at_us;
    std::deque<uint64_t> waiting; /* client ids, first come first */
};

/* Everything the server thread keeps; it lives on that thread's stack. */
struct ipc_server {
    std::vector<ipc_client> clients;
    uint64_t next_id = 1;
    uint32_t request_id = 0;
    cmd_ration ration;
    /* This round's limits. */
    int64_t idle_us, budget_us, min_cost_us, share_percent;
};

/* Monotonic microseconds. */
int64_t ipc_monotonic_us(void);

/* A fresh server: this round's limits, a full ration. */
void ipc_server_init(ipc_server &s);
/* The limits a test may have changed, for the round that begins. */
void ipc_load_limits(ipc_server &s);

/* "result: 1 WHAT\n", the reply to a request no handler answered. */
std::string ipc_error_result(const char *what);

/* Takes a client that is going away out of the ration's queue. */
void ipc_forget_waiting(ipc_server &s, const ipc_client &c);

/* The client idle longest among those that are owed nothing and wait for
 * nothing, or -1: whom a new client replaces when every slot is taken.  A
 * client accepted at NOW, in this very batch, has not had its chance to
 * send yet and is never chosen: a burst of new clients does not push out
 * its own members. */
long ipc_eviction_victim(const ipc_server &s, int64_t now);

/* Answers every request buffered for the client, in order, while its unsent
 * replies stay under the bound and the cmd ration lets it; an overlong line
 * is refused. */
void ipc_serve_buffered(ipc_server &s, ipc_client &c);

/* Whether the client has nothing more to do here. */
bool ipc_client_finished(const ipc_client &c);
/* Whether the client is to be read from now: it may send more, and what it
 * sent and is owed stays under the bounds. */
bool ipc_client_wants_input(const ipc_client &c);
/* Whether the client has moved no byte for the idle time-out (a client
 * waiting for the ration is never idle). */
bool ipc_client_idle_expired(const ipc_server &s, const ipc_client &c, int64_t now);

/* Microseconds the server may sleep: until the first idle deadline, or
 * until the ration lets the first waiting client go on; -1 for ever. */
int64_t ipc_wait_us(ipc_server &s, int64_t now);

#endif
