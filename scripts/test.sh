#!/usr/bin/env bash
# Installs what is missing, then builds and tests three configurations:
#   build       GCC -O2 with -Werror: every test, the page's tests in headless Chromium, the window's
#   build-asan  clang with AddressSanitizer and UBSan: every test but the browser's, then each fuzz
#               target for 30 seconds from the same build
#   build-tsan  GCC with ThreadSanitizer: the back-end's client and integration tests
# Each stage prints its wall and CPU time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

# CPU time (user + system, in seconds) of the children that have ended so far, into the variable
# named. `times` runs in this shell: in a command substitution it would see only the subshell's.
times_file=$(mktemp)
trap 'rm -f "$times_file"' EXIT
children_cpu() {
  times >"$times_file"
  printf -v "$1" '%s' "$(awk 'NR == 2 { t = 0; for (i = 1; i <= 2; i++) { split($i, p, /[ms]/); t += p[1] * 60 + p[2] }
                                        printf "%d", t + 0.5 }' "$times_file")"
}
status=0
stage() {
  local name=$1 start before after rc=0
  shift
  start=$SECONDS
  children_cpu before
  "$@" || rc=$?
  children_cpu after
  echo "stage $name: $((SECONDS - start)) s wall, $((after - before)) s CPU$( ((rc == 0)) || echo ", FAILED")"
  ((rc == 0)) || status=1
  return $rc
}

stage setup "$root/scripts/setup.sh"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

if stage build "$root/scripts/build.sh" build -DWARNINGS_AS_ERRORS=ON; then
  stage test ctest --test-dir "$root/build" --output-on-failure -j "$jobs" || true
fi
if stage build-asan "$root/scripts/build.sh" build-asan -DWARNINGS_AS_ERRORS=ON; then
  stage test-asan ctest --test-dir "$root/build-asan" --output-on-failure -j "$jobs" -E '^page_browser[.]' || true
  stage fuzz "$root/scripts/fuzz.sh" 30 || true
fi
if stage build-tsan "$root/scripts/build.sh" build-tsan -DWARNINGS_AS_ERRORS=ON; then
  stage test-tsan ctest --test-dir "$root/build-tsan" --output-on-failure -j "$jobs" || true
fi
exit $status
