#!/usr/bin/env bash
# Sets the machine up, builds and stages the agent, and runs it in the
# foreground on this host.  Stop it with Ctrl-C.  A staged config file you
# edited (build/default/agent/config/*.ini) is kept across builds; a newer
# default then goes beside it as NAME.ini.dist, which this script names.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh default
agent=build/default/agent
for dist in "$agent"/config/*.ini.dist; do
  [ -e "$dist" ] || continue
  echo "config:  ${dist%.dist} is your edited copy; a newer default is beside it: $dist"
done
ctl="$agent/bin/clt-netctl --home $agent"
echo "agent:   $agent/bin/clt-net-agent"
echo "log:     $agent/var/log/agent/clt_net/"
echo "reports: $agent/var/spool/upload2mgr/ (3.jsonl connections and listening, 5.jsonl DNS queries)"
echo "watch:   $ctl tail        (one line per report; --json for the decoded report)"
echo "status:  $ctl status      (or stats, capture, cmd N; --help lists them)"
echo "config:  edit $agent/config/*.ini, then: $ctl reload   (or kill -HUP the agent)"
echo "capture: config/etw.ini source = auto: eBPF where the kernel lets it load, else"
echo "         polling the socket table (sees connections that stay open a poll, 200 ms);"
echo "         the line \"etw: capture source ...\" below says which one runs."
echo "         Run as root to see every process's sockets and the DNS answers the host gets."
exec "$agent/bin/clt-net-agent" "$@"
