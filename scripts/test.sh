#!/usr/bin/env bash
# Sets the machine up, builds, and runs every test.  Exits non-zero on any
# failure.  Usage: scripts/test.sh [default|asan|tsan|mingw]
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
scripts/setup.sh
scripts/build.sh "$preset"
label=()
# ThreadSanitizer runs the programs that exercise threads.
[ "$preset" = tsan ] && label=(-L tsan)
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
export ASAN_OPTIONS="detect_leaks=1 abort_on_error=1 ${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1 ${UBSAN_OPTIONS:-}"
ctest --preset "$preset" -j "$(nproc)" "${label[@]}"
