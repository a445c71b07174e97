#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test, in stages that say what they do:
#   1. the whole suite built with g++;
#   2. the whole suite built with clang, AddressSanitizer and UndefinedBehaviorSanitizer, then a
#      short fixed-seed run of every fuzz target;
#   3. the job-runner, production-runner, command-line and end-to-end tests built with
#      ThreadSanitizer;
#   4. the Debian package from the g++ build, unpacked and run from a scratch folder.
set -euo pipefail
cd "$(dirname "$0")"
source tools/packages.sh
jobs=$(nproc 2>/dev/null || echo 2)
root=$(pwd)

stage() { echo; echo "=== $* ($(date +%T))"; }

stage "packages"
tools/ensure-packages.sh "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"

export QT_QPA_PLATFORM=offscreen
# Line tables are all a failing test's stack needs, and full debug information is a third of the
# build; -O1 is what the sanitizers are meant to run at and all the tests need (the benchmarks,
# which measure speed, are built as usual by run.sh and cmake alone).
testflags="-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
unity="-DKELBRI_UNITY=ON"

stage "build (g++)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo "$testflags" "$unity" -DKELBRI_WERROR=ON >/dev/null
cmake --build build -j"$jobs"

stage "tests (g++)"
ctest --test-dir build --output-on-failure -j"$jobs" --timeout 300

stage "build (clang, AddressSanitizer + UndefinedBehaviorSanitizer, fuzz targets)"
CC=clang CXX=clang++ cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo "$testflags" "$unity" -DKELBRI_WERROR=ON \
    -DKELBRI_SANITIZE=address,undefined -DKELBRI_BUILD_FUZZ=ON -DKELBRI_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan -j"$jobs"

stage "tests (AddressSanitizer + UndefinedBehaviorSanitizer)"
# Qt and fontconfig keep caches until exit on purpose; leaks in our own code are still reported.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
LSAN_OPTIONS="suppressions=$root/tools/lsan.supp:print_suppressions=0" \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -j"$jobs" --timeout 600

stage "fuzz smoke runs (fixed seed)"
LSAN_OPTIONS="suppressions=$root/tools/lsan.supp:print_suppressions=0" \
    tools/fuzz-smoke.sh build-asan/fuzz

stage "build (clang, ThreadSanitizer: job runner, production runner, command line, end-to-end)"
CC=clang CXX=clang++ cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo "$testflags" "$unity" -DKELBRI_WERROR=ON \
    -DKELBRI_SANITIZE=thread -DKELBRI_BUILD_BENCH=OFF "-DKELBRI_TEST_LAYERS=operations;app;production;cli" >/dev/null
# Only what these tests need.
cmake --build build-tsan -j"$jobs" --target operations_tests app_tests kelbri kelbri-vchip \
    production_runner_tests production_tests cli_tests kelbri-cli

stage "tests (ThreadSanitizer)"
# The fault campaign forks a child per cell; it has run above, with the other sanitizers.
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tools/tsan.supp" \
    ctest --test-dir build-tsan --output-on-failure -j"$jobs" --timeout 600 -E 'FaultCampaign'

stage "Debian package (cpack, unpacked with dpkg-deb -x, its programs run from there)"
tools/check-package.sh build

stage "all tests passed"
