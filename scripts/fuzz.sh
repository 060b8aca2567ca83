#!/usr/bin/env bash
# Builds the fuzz programs (the sanitizer configuration build-asan: clang with libFuzzer,
# AddressSanitizer and UBSan) and runs each target for a fixed time, as many at once as there are
# processors:
#   fuzz.sh [SECONDS_PER_TARGET (default 600)] [TARGET...]   (targets: tests/fuzz/NAME_fuzz.cpp)
# Each target starts from its committed seeds (tests/fuzz/corpus/NAME), its kept findings
# (tests/fuzz/regressions/NAME) and the inputs it found in earlier runs (build-asan/fuzz/corpus/NAME).
# A finding stops its target, is written to build-asan/fuzz/findings/NAME/ and makes the script fail:
# fix the fault, then copy the file into tests/fuzz/regressions/NAME/, which ctest replays in the
# AddressSanitizer build. Logs with the execution counts go to build-asan/fuzz/logs/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
shift $(($# > 0 ? 1 : 0))
"$root/scripts/build.sh" build-asan -- --target fuzzers
build=$root/build-asan/fuzz

targets=("$@")
if ((${#targets[@]} == 0)); then
  for source in "$root"/tests/fuzz/*_fuzz.cpp; do
    name=$(basename "$source" _fuzz.cpp)
    targets+=("$name")
  done
fi

# The longest input of each target. Targets whose inputs are bodies reach past their limits: raw
# requests past the relay's 8 MiB body limit (and the 2 MiB one of the other routes), answers and
# request bodies of the COP server to 1 MiB. Lines, frames and small texts stay at 4 KiB.
max_len_of() {
  case $1 in
    http_request) echo $((9 * 1024 * 1024)) ;;
    route_body | server_message | account_answer | relay_answer | relay_outbox | tile_answer)
      echo $((1024 * 1024)) ;;
    *) echo 4096 ;;
  esac
}

# Targets run side by side, one per processor; each reports when it ends.
run_target() {
  local name=$1 corpus=$build/corpus/$1 findings=$build/findings/$1 log=$build/logs/$1.log runs
  mkdir -p "$corpus" "$findings"
  local inputs=("$corpus" "$root/tests/fuzz/corpus/$name")
  if [[ -d $root/tests/fuzz/regressions/$name ]]; then inputs+=("$root/tests/fuzz/regressions/$name"); fi
  if "$root/build-asan/tests/fuzz/${name}_fuzzer" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
    -max_len="$(max_len_of "$name")" -print_final_stats=1 -artifact_prefix="$findings/" "${inputs[@]}" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz $name: ${runs:-?} executions in ${seconds} s, no finding"
  else
    echo "fuzz $name: FINDING (see $log and $findings/)"
    tail -n 40 "$log"
    return 1
  fi
}

status=0
mkdir -p "$build/logs"
running=0
for name in "${targets[@]}"; do
  if ((running == $(nproc))); then
    wait -n || status=1
    running=$((running - 1))
  fi
  run_target "$name" &
  running=$((running + 1))
done
while ((running > 0)); do
  wait -n || status=1
  running=$((running - 1))
done
exit $status
