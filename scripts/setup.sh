#!/usr/bin/env bash
# Installs what the project needs on a Debian machine, only what is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libcjson-dev libssl-dev zlib1g-dev
  # sd_notify for the systemd unit (Type=notify, watchdog), and systemd
  # itself for systemd-analyze verify of the shipped unit.
  libsystemd-dev systemd
  libbpf-dev libelf-dev clang bpftool libc-ares-dev
  # The DNS server binary alone, for the live DNS tests, which start their
  # own on a loopback address; the dnsmasq package would also start a system
  # service that takes port 53 on every address.
  dnsmasq-base
  # ip, which live tests use inside network namespaces of their own.
  iproute2
  # The manual pages' source form, and their check.
  scdoc groff-base
  # The Windows build (the mingw preset) and Wine to run its tests;
  # googletest ships the sources that build compiles.
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  libz-mingw-w64-dev googletest wine64 dpkg-dev
  # boost::lockfree::spsc_queue, the event ring's reference in the benchmarks.
  libboost-dev
  # strace, with which bench/run counts the system calls of a report.
  strace
  # rsyslog with its TLS drivers, which the forwarder's tests start as their
  # own collector on a loopback port (never the system's service), and the
  # openssl command, which makes their throw-away certificates.
  rsyslog rsyslog-openssl rsyslog-gnutls openssl
  # The Debian package (scripts/package.sh) and its check.
  debhelper lintian
  # The Prometheus text parser the metrics tests read the agent's output with.
  python3-prometheus-client
  # libFuzzer and the sanitizer runtimes of clang 14, for the fuzz preset
  # (tests/fuzz/run).
  libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Third-party sources the Windows build compiles itself (cJSON).  Only the
# mingw preset needs them, so a failure here does not stop the Linux build.
"$(dirname "$0")/mingw-deps.sh" ||
  echo "setup: the Windows build's sources could not be fetched; the mingw preset will not configure" >&2
