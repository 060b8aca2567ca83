#!/usr/bin/env bash
# Installs what is missing, builds and starts the station.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" build
if [[ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]]; then
  # The window is then invisible: the shell's debug line names the address it loads, which a
  # browser on this machine can open.
  echo "kestrav: no display; starting under xvfb-run" >&2
  export KESTRAV_LOG="${KESTRAV_LOG-info,kestrav::shell=debug}"
  exec xvfb-run -a -s "-screen 0 1920x1080x24" "$root/build/src/app/kestrav"
fi
exec "$root/build/src/app/kestrav"
