#!/usr/bin/env bash
# Sets the machine up, builds and stages the agent, and runs it in the
# foreground on this host.  Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh default
agent=build/default/agent
echo "agent:   $agent/bin/clt-net-agent"
echo "log:     $agent/var/log/agent/clt_net/"
echo "reports: $agent/var/spool/upload2mgr/ (3.jsonl connections and listening, 5.jsonl DNS queries)"
echo "status:  $agent/bin/clt-netctl --home $agent/bin stats"
exec "$agent/bin/clt-net-agent" "$@"
