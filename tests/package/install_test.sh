#!/usr/bin/env bash
# The package as an administrator meets it, in a throw-away root: this
# machine's own file system under an overlay whose writes go to a tmpfs, in
# a mount namespace of the test's own, so nothing it installs reaches the
# machine and another run beside it sees nothing of it.  Needs root.
#   tests/package/install_test.sh PACKAGE.deb
# Checks: dpkg -i installs the programs, the conffiles, the manual pages and
# the unit enabled the Debian way; the agent started from the installed files
# answers clt-netctl status; an edited conffile is kept across a reinstall,
# and across an upgrade whose default differs, which dpkg puts beside it as
# .dpkg-dist; dpkg -P leaves nothing of the package behind.  Every wait is bounded.
set -euo pipefail

deb=$(realpath "$1")
if [ "$(id -u)" != 0 ]; then
  echo "install_test: needs root (dpkg in a mount namespace)" >&2
  exit 1
fi

if [ "${CLT_IN_THROWAWAY_ROOT:-}" != 1 ]; then
  exec env CLT_IN_THROWAWAY_ROOT=1 unshare --mount --propagation private "$0" "$deb"
fi

base=$(mktemp -d /tmp/clt_pkg_XXXXXX)
# Ends whatever still runs inside the throw-away root, so that nothing of
# the test outlives it and its mounts can go.
end_root_processes() {
  local p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$base/root" ] && kill -KILL "${p#/proc/}" 2>/dev/null
  done
  return 0
}
cleanup() {
  [ -n "${agent_pid:-}" ] && kill "$agent_pid" 2>/dev/null || true
  end_root_processes
  umount -R "$base/root" 2>/dev/null || true
  umount "$base" 2>/dev/null || true
  rmdir "$base" 2>/dev/null || true
}
trap cleanup EXIT
mount -t tmpfs -o size=512m tmpfs "$base"
mkdir "$base/upper" "$base/work" "$base/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$base/upper,workdir=$base/work" "$base/root"
mount -t proc proc "$base/root/proc"
mount --rbind /dev "$base/root/dev"
mount -t tmpfs tmpfs "$base/root/run" # no systemd there: the package starts nothing
mount -t tmpfs tmpfs "$base/root/tmp"
cp "$deb" "$base/root/tmp/clt-net-agent.deb"
in_root() { chroot "$base/root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }
fail() {
  echo "install_test: FAILED: $*" >&2
  exit 1
}

if in_root dpkg -s clt-net-agent >/dev/null 2>&1; then
  fail "clt-net-agent is installed on this machine already; the test needs it absent"
fi

echo "install_test: dpkg -i"
in_root dpkg -i /tmp/clt-net-agent.deb >"$base/dpkg.log" 2>&1 || { cat "$base/dpkg.log"; fail "dpkg -i"; }
for f in /usr/lib/clt-net-agent/bin/clt-net-agent /usr/lib/clt-net-agent/bin/zel_clt_net.35.so \
         /var/lib/clt-net-agent/bin/clt-net-agent /etc/clt-net-agent/etw.ini /usr/sbin/clt-netctl \
         /usr/share/man/man8/clt-netctl.8.gz /usr/share/man/man5/clt-net.ini.5.gz \
         /lib/systemd/system/clt-net-agent.service /usr/share/doc/clt-net-agent/copyright; do
  in_root test -e "$f" || fail "$f is not installed"
done
[ -L "$base/root/etc/systemd/system/multi-user.target.wants/clt-net-agent.service" ] ||
  fail "the unit is not enabled"
in_root dpkg-query -W -f='${Conffiles}\n' clt-net-agent | grep -q ' /etc/clt-net-agent/agent.ini ' ||
  fail "/etc/clt-net-agent/agent.ini is no conffile"

# The administrator's edit: the capture replays a file instead of watching
# this host, which keeps the test to itself.
cat >>"$base/root/etc/clt-net-agent/etw.ini" <<'INI'
; edited by the administrator
[capture]
source = replay
replay_file = var/cache/replay.txt
INI
edited=$(md5sum <"$base/root/etc/clt-net-agent/etw.ini")

echo "install_test: the agent from the installed files"
# Not through in_root: a function run in the background is a subshell, whose
# pid is not the agent's.  chroot and env each exec the next, so $! is the
# agent itself.
chroot "$base/root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
  /usr/lib/clt-net-agent/bin/clt-net-agent --home /var/lib/clt-net-agent >"$base/agent.log" 2>&1 &
agent_pid=$!
answered=0
for _ in $(seq 1 100); do # 20 s
  if in_root clt-netctl status >"$base/status.txt" 2>&1; then
    answered=1
    break
  fi
  sleep 0.2
done
[ "$answered" = 1 ] || { cat "$base/agent.log" "$base/status.txt"; fail "clt-netctl status did not answer 0"; }
grep -q '^root: /var/lib/clt-net-agent$' "$base/status.txt" || { cat "$base/status.txt"; fail "status: root"; }
grep -q '^ *source: replay' "$base/status.txt" || { cat "$base/status.txt"; fail "status: the edited capture"; }
in_root test -f /var/log/clt-net-agent/clt_net.log || fail "/var/log/clt-net-agent does not lead to the log"
in_root test -d /var/spool/clt-net-agent/ || fail "/var/spool/clt-net-agent does not lead to the spool"
kill -TERM "$agent_pid"
for _ in $(seq 1 100); do
  kill -0 "$agent_pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$agent_pid" 2>/dev/null && fail "the agent did not stop on SIGTERM"
agent_pid=
for p in /proc/[0-9]*; do
  [ "$(readlink "$p/root" 2>/dev/null)" = "$base/root" ] && fail "a process still runs in the installed root after the agent stopped: $(tr '\0' ' ' <"$p/cmdline")"
done

echo "install_test: reinstall keeps the edited conffile"
in_root dpkg -i /tmp/clt-net-agent.deb >"$base/dpkg.log" 2>&1 || { cat "$base/dpkg.log"; fail "dpkg -i again"; }
[ "$(md5sum <"$base/root/etc/clt-net-agent/etw.ini")" = "$edited" ] || fail "the edit of etw.ini was lost"

echo "install_test: an upgrade with another default keeps the edit and puts the default beside it"
mkdir "$base/next"
dpkg-deb -R "$deb" "$base/next/tree"
sed -i 's/^Version: \(.*\)$/Version: \1+next/' "$base/next/tree/DEBIAN/control"
echo "; a new default of the next version" >>"$base/next/tree/etc/clt-net-agent/etw.ini"
sed -i "s|^[0-9a-f]*  etc/clt-net-agent/etw.ini$|$(cd "$base/next/tree" && md5sum etc/clt-net-agent/etw.ini)|" \
  "$base/next/tree/DEBIAN/md5sums"
dpkg-deb -b "$base/next/tree" "$base/root/tmp/clt-net-agent-next.deb" >/dev/null
# No terminal: dpkg takes the default answer, keeping the administrator's file.
in_root dpkg -i --force-confdef --force-confold /tmp/clt-net-agent-next.deb </dev/null >"$base/dpkg.log" 2>&1 ||
  { cat "$base/dpkg.log"; fail "dpkg -i of the next version"; }
[ "$(md5sum <"$base/root/etc/clt-net-agent/etw.ini")" = "$edited" ] || fail "the upgrade lost the edit of etw.ini"
grep -q "a new default of the next version" "$base/root/etc/clt-net-agent/etw.ini.dpkg-dist" ||
  fail "the new default is not beside the edited file as etw.ini.dpkg-dist"

echo "install_test: dpkg -P"
installed=$(cd "$base/upper" && find . -name '*clt-net*' | wc -l)
[ "$installed" -gt 0 ] || fail "the upper layer shows nothing of the package: the check below would prove nothing"
in_root dpkg -P clt-net-agent >"$base/dpkg.log" 2>&1 || { cat "$base/dpkg.log"; fail "dpkg -P"; }
# Whatever the package or its agent wrote lives in the overlay's upper
# layer; dpkg's own journal aside, nothing may be left there.
left=$(cd "$base/upper" && find . \( -name '*clt-net*' -o -name '*clt_net*' \) -print | grep -v '^./var/log/dpkg.log$' || true)
[ -z "$left" ] || fail "dpkg -P left: $left"
for d in /usr/lib/clt-net-agent /var/lib/clt-net-agent /etc/clt-net-agent; do
  ! in_root test -e "$d" || fail "dpkg -P left $d"
done
echo "install_test: 1 passed, 0 failed"
