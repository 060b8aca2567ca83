#!/usr/bin/env bash
# Installs what is missing, builds the plain and the AddressSanitizer/UBSan configurations and runs every
# test in both, then the back-end's tests (client and integration) in a ThreadSanitizer build, then
# each fuzz target for 30 seconds (clang with libFuzzer).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" build -DWARNINGS_AS_ERRORS=ON
"$root/scripts/build.sh" build-asan -DWARNINGS_AS_ERRORS=ON -DSANITIZE=ON -DKESTRAV_BENCH=OFF
"$root/scripts/build.sh" build-tsan -DWARNINGS_AS_ERRORS=ON -DTSAN=ON -DKESTRAV_BENCH=OFF -DKESTRAV_APP=OFF
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
status=0
(cd "$root/build" && ctest --output-on-failure -j "$(nproc)") || status=1
(cd "$root/build-asan" && ctest --output-on-failure -j "$(nproc)") || status=1
(cd "$root/build-tsan" && ctest --output-on-failure -j "$(nproc)") || status=1
"$root/scripts/fuzz.sh" 30 || status=1
exit $status
