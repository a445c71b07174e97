#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test, in stages that say what they do.
set -euo pipefail
cd "$(dirname "$0")"
source tools/packages.sh
jobs=$(nproc 2>/dev/null || echo 2)

stage() { echo; echo "=== $* ($(date +%T))"; }

stage "packages"
tools/ensure-packages.sh "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"

stage "build (g++)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"

stage "tests"
QT_QPA_PLATFORM=offscreen ctest --test-dir build --output-on-failure -j"$jobs" --timeout 300

if ls fuzz/*.cmake >/dev/null 2>&1; then
  stage "fuzz smoke runs (clang, AddressSanitizer + UndefinedBehaviorSanitizer)"
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DKELBRI_BUILD_FUZZ=ON -DKELBRI_BUILD_APP=OFF -DKELBRI_BUILD_TESTS=OFF \
      -DKELBRI_BUILD_BENCH=OFF >/dev/null
  cmake --build build-fuzz -j"$jobs"
  tools/fuzz-smoke.sh build-fuzz/fuzz
fi

stage "all tests passed"
