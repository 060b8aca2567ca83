#!/usr/bin/env bash
# Builds the fuzz targets (clang with libFuzzer, AddressSanitizer and UBSan) in build-fuzz and runs
# each for a fixed time, one after the other:
#   fuzz.sh [SECONDS_PER_TARGET (default 600)] [TARGET...]   (targets: tests/fuzz/NAME_fuzz.cpp)
# Each target starts from its committed seeds (tests/fuzz/corpus/NAME), its kept findings
# (tests/fuzz/regressions/NAME) and the inputs it found in earlier runs (build-fuzz/corpus/NAME).
# A finding stops its target, is written to build-fuzz/findings/NAME/ and makes the script fail:
# fix the fault, then copy the file into tests/fuzz/regressions/NAME/, which ctest replays in every
# build. Logs with the execution counts go to build-fuzz/logs/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
shift $(($# > 0 ? 1 : 0))
build=$root/build-fuzz

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DKESTRAV_FUZZ=ON -DKESTRAV_APP=OFF \
  -DKESTRAV_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target fuzzers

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

status=0
mkdir -p "$build/logs"
for name in "${targets[@]}"; do
  corpus=$build/corpus/$name
  findings=$build/findings/$name
  mkdir -p "$corpus" "$findings"
  inputs=("$corpus" "$root/tests/fuzz/corpus/$name")
  if [[ -d $root/tests/fuzz/regressions/$name ]]; then inputs+=("$root/tests/fuzz/regressions/$name"); fi
  log=$build/logs/$name.log
  if "$build/tests/fuzz/${name}_fuzzer" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
    -max_len="$(max_len_of "$name")" -print_final_stats=1 -artifact_prefix="$findings/" "${inputs[@]}" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz $name: ${runs:-?} executions in ${seconds} s, no finding"
  else
    echo "fuzz $name: FINDING (see $log and $findings/)"
    tail -n 40 "$log"
    status=1
  fi
done
exit $status
