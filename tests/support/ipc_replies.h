/*
 * ipc_replies.h - replies of the IPC channel as clt-netctl splits them
 * (ctl_format.h), for the tests of what it makes of them.
 */
#ifndef CLT_TESTS_IPC_REPLIES_H
#define CLT_TESTS_IPC_REPLIES_H

#include <string>

#include "agent/host/ctl_format.h"

/* A handler's answer with BODY and "result: 0 recv_succ". */
inline ipc_reply answered(const std::string &body)
{
    ipc_reply r;
    r.body = body;
    r.result = "result: 0 recv_succ";
    r.code = 0;
    return r;
}

/* What an agent without the handler set answers. */
inline ipc_reply unknown_handler()
{
    ipc_reply r;
    r.result = "result: 1 unknown handler";
    r.code = 1;
    return r;
}

#endif
