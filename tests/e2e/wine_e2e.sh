#!/bin/sh
# The Windows end-to-end run: the staged clt-net-agent.exe under Wine plays
# tests/e2e/replay.txt in an installation of its own, with the events of
# two sleeping Windows processes; clt-netctl.exe asks it for its
# statistics; Ctrl-C (SIGINT, which Wine hands to the console's handler)
# stops it, with status 0; and its reports must be tests/e2e/reports.jsonl
# (clt_e2e_compare.exe), which the Linux agent gives too; clt-netctl.exe
# tail -f shows each of them once while it follows the spool; and without
# cl_ev.dll the agent names the DLL the module needs.  Run by ctest
# (the "wine_e2e" test) in the build tree's Wine prefix.
#
#   wine_e2e.sh WINE64 SOURCE_DIR STAGED_AGENT TEST_PROGRAMS WORK_DIR
set -eu
wine=$1 src=$2 staged=$3 programs=$4 work=$5

# Bounds of the waits, in tenths of a second.
start_bound=300   # the spool filled
stop_bound=150    # the agent gone after Ctrl-C

fail() {
    echo "wine_e2e: $*" >&2
    [ -f "$work/agent.out" ] && sed 's/^/  agent: /' "$work/agent.out" >&2
    [ -f "$work/var/log/agent/clt_net/clt_net.log" ] &&
        tail -n 30 "$work/var/log/agent/clt_net/clt_net.log" | sed 's/^/  log: /' >&2
    exit 1
}

lines() { [ -f "$1" ] && grep -c . "$1" || echo 0; }

rm -rf "$work"
mkdir -p "$work/bin" "$work/config" "$work/var/cache" "$work/var/spool/upload2mgr" "$work/var/run" \
    "$work/var/log/agent/clt_net"
cp -p "$staged/bin/"* "$work/bin/"
cp "$src/conf/"*.ini "$work/config/"
cp "$src/tests/e2e/config/"*.ini "$work/config/"
cp "$src/tests/e2e/dns_cache.txt" "$work/var/cache/dns_cache.txt"

pids=""
cleanup() {
    for p in $pids; do kill "$p" 2>/dev/null || true; done
}
trap cleanup EXIT

# Two sleepers, each the child of a parent of its own that says the
# child's Windows pid: a process started from outside Windows has no
# parent there, and its reports would have no process tree.
for who in a b; do
    "$wine" "$programs/clt_parent.exe" 120000 --child "Z:$work/$who.pid" >/dev/null 2>&1 &
    pids="$pids $!"
done
n=0
while [ ! -s "$work/a.pid" ] || [ ! -s "$work/b.pid" ]; do
    n=$((n + 1)); [ $n -le 100 ] || fail "the sleepers did not start"
    sleep 0.1
done
pid_a=$(tr -d '\r\n' < "$work/a.pid") pid_b=$(tr -d '\r\n' < "$work/b.pid")
sed -e "s/{A}/$pid_a/g" -e "s/{B}/$pid_b/g" "$src/tests/e2e/replay.txt" > "$work/var/cache/replay.txt"

"$wine" "$work/bin/clt-net-agent.exe" --home "Z:$work" > "$work/agent.out" 2>&1 &
agent=$!
pids="$pids $agent"
n=0
while [ "$(lines "$work/var/spool/upload2mgr/3.jsonl")" -lt 4 ] || [ "$(lines "$work/var/spool/upload2mgr/5.jsonl")" -lt 1 ]; do
    n=$((n + 1)); [ $n -le $start_bound ] || fail "the reports did not come"
    kill -0 "$agent" 2>/dev/null || fail "the agent ended"
    sleep 0.1
done

stats=$("$wine" "$work/bin/clt-netctl.exe" --home "Z:$work" stats) || fail "clt-netctl stats failed: $stats"
echo "$stats" | grep -q "^upload_count: 5" || fail "clt-netctl stats: $stats"
echo "$stats" | grep -q "^default_filter: 2" || fail "clt-netctl stats: $stats"

# tail follows the spool for a while: every report once, and no file taken
# for replaced while nothing changes (the C runtime's fstat gives no file
# identity, which once made it print the same reports again and again).
"$wine" "$work/bin/clt-netctl.exe" --home "Z:$work" tail -n 10 -f > "$work/tail.out" 2> "$work/tail.err" &
tail_pid=$!
pids="$pids $tail_pid"
sleep 3
kill "$tail_pid" 2>/dev/null || true
wait "$tail_pid" 2>/dev/null || true
[ "$(lines "$work/tail.out")" -eq 5 ] || fail "clt-netctl tail: $(cat "$work/tail.out" "$work/tail.err")"
[ -z "$(sort "$work/tail.out" | uniq -d)" ] || fail "clt-netctl tail repeated reports: $(cat "$work/tail.out")"
grep -q "NETWORK_CONNECTION" "$work/tail.out" || fail "clt-netctl tail: $(cat "$work/tail.out")"
! grep -q "was replaced" "$work/tail.err" || fail "clt-netctl tail: $(cat "$work/tail.err")"

kill -INT "$agent"
n=0
while kill -0 "$agent" 2>/dev/null; do
    n=$((n + 1)); [ $n -le $stop_bound ] || fail "the agent did not stop on Ctrl-C"
    sleep 0.1
done
status=0
wait "$agent" || status=$?
[ "$status" -eq 0 ] || fail "the agent ended with status $status"
grep -q "Ctrl-C: agent pid" "$work/agent.out" || fail "no closing line"

"$wine" "$programs/clt_e2e_compare.exe" "Z:$src/tests/e2e/reports.jsonl" "Z:$work" \
    "$pid_a" clt_sleeper.exe "$pid_b" clt_sleeper.exe || fail "the reports differ from the Linux build's"
# A DLL the module needs is missing: the agent names it, beside the
# loader's "Module not found".
rm -rf "$work/nodll"
mkdir -p "$work/nodll/bin" "$work/nodll/config"
cp -p "$work/bin/"* "$work/nodll/bin/"
cp "$work/config/"*.ini "$work/nodll/config/"
rm -f "$work/nodll/bin/cl_ev.dll"
status=0
# Not on the search path either (the test runs put the staged bin/ there);
# bounded, as an agent that does start would run on.
WINEPATH= timeout 60 "$wine" "$work/nodll/bin/clt-net-agent.exe" --home "Z:$work/nodll" > "$work/nodll.out" 2>&1 ||
    status=$?
[ "$status" -eq 1 ] || fail "without cl_ev.dll the agent ended with $status: $(cat "$work/nodll.out")"
grep -q "zel_clt_net.35.dll: .*(126); it needs cl_ev.dll, which is neither beside it nor on the search path" \
    "$work/nodll.out" || fail "without cl_ev.dll: $(cat "$work/nodll.out")"

echo "wine_e2e: the reports are the expected ones"
