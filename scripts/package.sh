#!/usr/bin/env bash
# Builds the Debian package clt-net-agent from what scripts/build.sh built
# (the staged agent of build/PRESET, default "default"), with debhelper:
#   scripts/package.sh [PRESET]        -> build/package/clt-net-agent_VERSION_ARCH.deb
#   scripts/package.sh --check [PRESET]  the same, then lintian (no error
#                                      allowed) and tests/package/install_test.sh
# The tree's debian/ folder, the installed agent/bin, conf/, the built manual
# pages and the systemd unit (dist/, with the package's paths) are laid out in
# build/package/src, where dpkg-buildpackage runs; nothing is compiled again.
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
if [ "${1:-}" = "--check" ]; then
  check=1
  shift
fi
preset=${1:-default}
build=build/$preset
[ -x "$build/agent/bin/clt-net-agent" ] || scripts/build.sh "$preset"

out=build/package
src=$out/src
rm -rf "$out"
mkdir -p "$src/man"
cp -r debian "$src/"
# cmake --install gives the programs their installed run path ($ORIGIN)
# instead of the build folder's.
cmake --install "$build" --prefix "$PWD/$src/agent" >/dev/null
rm -rf "$src/agent/config" "$src/agent/var" "$src/agent/share"
cp -r conf "$src/"
cp "$build"/man/*.[58] "$src/man/"

# The unit of dist/ runs an installation under /opt; the package's root is
# /var/lib/clt-net-agent with the programs in /usr/lib/clt-net-agent.
sed -e '/^#/d' \
    -e 's|^ExecStart=/opt/clt-net-agent/bin/clt-net-agent --home /opt/clt-net-agent$|ExecStart=/usr/lib/clt-net-agent/bin/clt-net-agent --home /var/lib/clt-net-agent|' \
    -e 's|^ReadWritePaths=/opt/clt-net-agent/var$|ReadWritePaths=/var/lib/clt-net-agent/var|' \
    dist/clt-net-agent.service > "$src/debian/clt-net-agent.service"
if grep -q /opt "$src/debian/clt-net-agent.service"; then
  echo "package: dist/clt-net-agent.service has /opt paths this script does not know" >&2
  exit 1
fi
{
  echo "# The network-activity agent, as the Debian package installs it: its root"
  echo "# /var/lib/clt-net-agent, configuration /etc/clt-net-agent (systemctl reload"
  echo "# clt-net-agent after an edit), log /var/log/clt-net-agent, reports"
  echo "# /var/spool/clt-net-agent; clt-netctl status asks it."
  cat "$src/debian/clt-net-agent.service"
} > "$src/debian/clt-net-agent.service.new"
mv "$src/debian/clt-net-agent.service.new" "$src/debian/clt-net-agent.service"

# -d: the build dependencies were for the build already made; -b: binary only.
(cd "$src" && dpkg-buildpackage -b -d -us -uc --no-sign >../build.log 2>&1) || {
  tail -40 "$out/build.log" >&2
  exit 1
}
deb=$(ls "$out"/clt-net-agent_*.deb)
echo "package: $deb"

if [ "$check" = 1 ]; then
  echo "package: lintian"
  lintian --fail-on error --no-tag-display-limit "$deb" | tee "$out/lintian.txt"
  tests/package/install_test.sh "$deb"
fi
