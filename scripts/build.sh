#!/usr/bin/env bash
# Configures and builds one build folder: build.sh DIR [cmake options...] [-- build options...]
# Two folders are the test command's sanitizer configurations and take their options first:
#   build-asan  clang, -O1: AddressSanitizer and UBSan, with libFuzzer's coverage so that the same
#               build also makes the fuzz programs (scripts/fuzz.sh)
#   build-tsan  GCC, -O1: ThreadSanitizer, the back-end's tests only
# Every folder keeps line tables only (-g1): enough for backtraces and sanitizer reports, and far
# cheaper to build than full debug information.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
shift
options=()
while (($#)) && [[ $1 != -- ]]; do
  options+=("$1")
  shift
done
shift $(($# > 0 ? 1 : 0))
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")
case $dir in
  build-asan)
    export CC=clang CXX=clang++
    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
           -DSANITIZE=ON -DKESTRAV_FUZZ=ON -DKESTRAV_BENCH=OFF) ;;
  build-tsan)
    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
           -DTSAN=ON -DKESTRAV_BENCH=OFF -DKESTRAV_APP=OFF) ;;
esac
cmake -S "$root" -B "$root/$dir" -G Ninja "${flags[@]}" "${options[@]}" >/dev/null
cmake --build "$root/$dir" -j "$(nproc)" "$@"
