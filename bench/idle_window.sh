#!/usr/bin/env bash
# The idle cost of the station's window: starts the program under a private Xvfb server (1920×1080,
# the window at its first size, 1600×950) with a fresh data folder, so the simulated GPS and AIS
# sources of the default configuration feed it, lets the page settle, then reports the CPU time
# of the program and of each of its WebKit processes over the measuring span, in cores (1.00 = one
# core busy the whole span).
#
#   bash bench/idle_window.sh [PROGRAM] [SECONDS]     (defaults: build/src/app/kestrav, 60)
#
# Run it under `taskset` like the other benchmarks; the machine's other load shows in the figures.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
program=$(realpath "${1:-$root/build/src/app/kestrav}")
span=${2:-60}
settle=${KESTRAV_BENCH_SETTLE:-15}

if [[ -z "${KESTRAV_BENCH_IN_XVFB:-}" ]]; then
  exec env KESTRAV_BENCH_IN_XVFB=1 NO_AT_BRIDGE=1 \
    xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" bash "$0" "$program" "$span"
fi

scratch=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$scratch"' EXIT
XDG_DATA_HOME=$scratch/data KESTRAV_LOG=info,kestrav::shell=debug NO_COLOR=1 \
  "$program" >"$scratch/out.txt" 2>&1 &
pid=$!

# The page has loaded once the shell says so.
for _ in $(seq 600); do
  grep -q "page chargée" "$scratch/out.txt" && break
  kill -0 "$pid" 2>/dev/null || { cat "$scratch/out.txt"; exit 1; }
  sleep 0.1
done
grep -q "page chargée" "$scratch/out.txt" || { echo "the page did not load" >&2; exit 1; }
sleep "$settle"

# The program and every process below it, with their names.
family() {
  local queue=("$pid") p
  while ((${#queue[@]})); do
    p=${queue[0]}
    queue=("${queue[@]:1}")
    echo "$p"
    queue+=($(cat /proc/"$p"/task/*/children 2>/dev/null || true))
  done
}
# user + system clock ticks of one process, all its threads included.
ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' /proc/"$1"/stat 2>/dev/null || echo 0; }
name() { cat /proc/"$1"/comm 2>/dev/null || echo "?"; }

declare -A start
members=$(family)
for p in $members; do start[$p]=$(ticks "$p"); done
sleep "$span"
hz=$(getconf CLK_TCK)
total=0
printf '%-20s %8s %8s\n' process pid cores
for p in $members; do
  used=$(($(ticks "$p") - ${start[$p]}))
  total=$((total + used))
  printf '%-20s %8s %8.3f\n' "$(name "$p")" "$p" "$(awk -v t="$used" -v h="$hz" -v s="$span" 'BEGIN { print t / h / s }')"
done
printf '%-20s %8s %8.3f\n' "all" "" "$(awk -v t="$total" -v h="$hz" -v s="$span" 'BEGIN { print t / h / s }')"
