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
echo "status:  $agent/bin/clt-netctl --home $agent/bin stats   (or status, cmd N)"
echo "capture: config/etw.ini source = auto: eBPF where the kernel lets it load, else"
echo "         polling the socket table (sees connections that stay open a poll, 200 ms);"
echo "         the line \"etw: capture source ...\" below says which one runs."
echo "         Run as root to see every process's sockets and the DNS answers the host gets."
exec "$agent/bin/clt-net-agent" "$@"
