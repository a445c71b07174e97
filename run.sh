#!/usr/bin/env bash
# Installs what is missing, builds, starts a virtual chip in the background, and starts KELBRI.
set -euo pipefail
cd "$(dirname "$0")"
source tools/packages.sh
tools/ensure-packages.sh "${BUILD_PACKAGES[@]}" "${RUN_PACKAGES[@]}"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc 2>/dev/null || echo 2)"

echo "Starting the virtual chip (kelbri-vchip) so that KELBRI has a chip to talk to without hardware."
build/vchip/kelbri-vchip > build/vchip.out 2>&1 &
vchip=$!
trap 'kill "$vchip" 2>/dev/null || true' EXIT
for _ in $(seq 50); do [ -s build/vchip.out ] && break; sleep 0.1; done
echo "Virtual chip on $(head -n 1 build/vchip.out)"
if [ -x build/src/app/kelbri ]; then
  build/src/app/kelbri "$@"
else
  echo "The window is not built yet; the virtual chip runs until you press Ctrl+C."
  wait "$vchip"
fi
