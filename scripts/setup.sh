#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing the station need (as root).
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libboost-url1.81-dev libssl-dev libcurl4-openssl-dev
  libsqlite3-dev libsqlitecpp-dev libfmt-dev libserialport-dev libwebkit2gtk-4.1-dev
  libgtest-dev libgmock-dev libbenchmark-dev libglib2.0-dev rapidjson-dev libbluetooth3 libusb-1.0-0
  clang libclang-rt-14-dev lld
  xvfb xauth librsvg2-bin chromium webkit2gtk-driver
  fonts-noto-color-emoji
  python3 openssl
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# GPSD's gpsdecode, the yardstick of the AIS intake benchmark. Its package gpsd-clients pulls in
# python3-matplotlib and through it Boost 1.74, which cannot sit beside Boost 1.81: the program
# alone is taken out of the package (it needs only libbluetooth3 and libusb-1.0-0, above).
if ! command -v gpsdecode >/dev/null; then
  scratch=$(mktemp -d)
  (cd "$scratch" && apt-get download gpsd-clients >/dev/null 2>&1 ||
    { apt-get update -q && apt-get download gpsd-clients; })
  dpkg-deb -x "$scratch"/gpsd-clients_*.deb "$scratch/root"
  install -m 0755 "$scratch/root/usr/bin/gpsdecode" /usr/local/bin/gpsdecode
  rm -rf "$scratch"
fi

# Node and npm run the build-time generators and fetch the pinned npm packages of package-lock.json.
# The machine may carry a node build that bundles npm; Debian's own packages otherwise.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends nodejs npm
fi
root=$(cd "$(dirname "$0")/.." && pwd)
if [[ ! -f "$root/node_modules/.package-lock.json" || "$root/package-lock.json" -nt "$root/node_modules/.package-lock.json" ]]; then
  (cd "$root" && npm ci --no-audit --no-fund)
fi
