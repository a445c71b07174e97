#!/usr/bin/env bash
# Installs what is missing, builds, starts a virtual chip in the background, and starts KELBRI.
# The virtual chip announces its port, so the port list offers it even without hardware; it is
# stopped when KELBRI exits. Arguments go to KELBRI.
set -euo pipefail
cd "$(dirname "$0")"
source tools/packages.sh
tools/ensure-packages.sh "${BUILD_PACKAGES[@]}" "${RUN_PACKAGES[@]}"
# The captions are Chinese: bring a CJK font when the machine has none.
if [ -z "$(fc-list :lang=zh 2>/dev/null || true)" ]; then
  tools/ensure-packages.sh fonts-wqy-microhei
fi
# A Release build of the two programs in a folder of its own, as a user would build them: the
# test trees (build*, made by test.sh) keep their own flags.
cmake -S . -B build-run -DCMAKE_BUILD_TYPE=Release -DKELBRI_BUILD_TESTS=OFF -DKELBRI_BUILD_BENCH=OFF >/dev/null
cmake --build build-run -j"$(nproc 2>/dev/null || echo 2)" --target kelbri kelbri-vchip

echo "Starting the virtual chip (kelbri-vchip), so that KELBRI has a chip to talk to without hardware."
build-run/vchip/kelbri-vchip > build-run/vchip.out 2>&1 &
vchip=$!
trap 'kill "$vchip" 2>/dev/null || true; wait "$vchip" 2>/dev/null || true' EXIT
for _ in $(seq 50); do [ -s build-run/vchip.out ] && break; sleep 0.1; done
if ! kill -0 "$vchip" 2>/dev/null; then
  echo "The virtual chip did not start:"; cat build-run/vchip.out; exit 1
fi
echo "Virtual chip on $(head -n 1 build-run/vchip.out)"
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "No display found (DISPLAY and WAYLAND_DISPLAY are empty); KELBRI needs one to show its window."
fi
# Not exec: the trap must stop the chip once the window is closed.
build-run/src/app/kelbri "$@"
