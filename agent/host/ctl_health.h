/*
 * ctl_health.h - the health that clt-netctl status states first: ok,
 * degraded or failed, with every reason, judged from the replies of the
 * agent (agent_hdl status), the capture module (etw_hdl stats), the
 * network module (clt_hdl stats) and the upload module (upl_hdl stats).
 * Functions of texts only.
 */
#ifndef CLT_CTL_HEALTH_H
#define CLT_CTL_HEALTH_H

#include <string>
#include <vector>

#include "agent/host/ctl_format.h"

struct health_view {
    std::string state;                /* "ok", "degraded" or "failed" */
    std::vector<std::string> reasons; /* empty when ok */
};

/* The replies as status asks for them, the agent's answered with result 0;
 * another reply that is absent or not result 0 counts as "no statistics"
 * (upl_hdl's absence alone says nothing: older upload modules serve none). */
struct health_input {
    ipc_reply agent, capture, module_stats, upload;
};

health_view judge_health(const health_input &in);

/* The value of "KEY: VALUE" in BODY; empty when there is none. */
std::string body_value(const std::string &body, const std::string &key);

#endif
