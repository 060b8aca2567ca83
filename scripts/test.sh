#!/usr/bin/env bash
# Installs what is missing, builds the plain and the sanitizer configurations and runs every test in both.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" build -DWARNINGS_AS_ERRORS=ON
"$root/scripts/build.sh" build-asan -DWARNINGS_AS_ERRORS=ON -DSANITIZE=ON -DKESTRAV_BENCH=OFF
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
(cd "$root/build" && ctest --output-on-failure -j "$(nproc)") || status=1
(cd "$root/build-asan" && ctest --output-on-failure -j "$(nproc)") || status=1
exit $status
