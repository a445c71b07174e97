#!/usr/bin/env bash
# Installs what is missing, builds, starts a virtual chip in the background, and starts KELBRI.
# The virtual chip announces its port, so the port list offers it even without hardware; it is
# stopped when KELBRI exits. Arguments go to KELBRI.
set -euo pipefail
cd "$(dirname "$0")"
source tools/packages.sh
tools/ensure-packages.sh "${BUILD_PACKAGES[@]}" "${RUN_PACKAGES[@]}"
# The captions are Chinese: bring a CJK font when the machine has none.
if ! fc-list :lang=zh 2>/dev/null | grep -q .; then
  tools/ensure-packages.sh fonts-wqy-microhei
fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc 2>/dev/null || echo 2)" --target kelbri kelbri-vchip

echo "Starting the virtual chip (kelbri-vchip), so that KELBRI has a chip to talk to without hardware."
build/vchip/kelbri-vchip > build/vchip.out 2>&1 &
vchip=$!
trap 'kill "$vchip" 2>/dev/null || true; wait "$vchip" 2>/dev/null || true' EXIT
for _ in $(seq 50); do [ -s build/vchip.out ] && break; sleep 0.1; done
if ! kill -0 "$vchip" 2>/dev/null; then
  echo "The virtual chip did not start:"; cat build/vchip.out; exit 1
fi
echo "Virtual chip on $(head -n 1 build/vchip.out)"
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "No display found (DISPLAY and WAYLAND_DISPLAY are empty); KELBRI needs one to show its window."
fi
# Not exec: the trap must stop the chip once the window is closed.
build/src/app/kelbri "$@"
