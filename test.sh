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
# Ninja starts a target's compiles before the targets it links with are done; make waits. A tree
# made earlier (run.sh makes build/ with make) keeps the generator it has.
generator() { [ -f "$1/CMakeCache.txt" ] || echo "-GNinja"; }
# Few cores: one unit a target is the least work. Many: smaller units shorten the longest chain.
batch="-DKELBRI_UNITY_BATCH=0"
[ "$jobs" -ge 8 ] && batch="-DKELBRI_UNITY_BATCH=4"

stage "build (g++, with the two clang trees building alongside)"
cmake $(generator build) -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo "$testflags" "$unity" "$batch" -DKELBRI_WERROR=ON >/dev/null
CC=clang CXX=clang++ cmake $(generator build-asan) -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo "$testflags" "$unity" "$batch" -DKELBRI_WERROR=ON \
    -DKELBRI_SANITIZE=address,undefined -DKELBRI_BUILD_FUZZ=ON -DKELBRI_BUILD_BENCH=OFF >/dev/null
CC=clang CXX=clang++ cmake $(generator build-tsan) -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo "$testflags" "$unity" "$batch" -DKELBRI_WERROR=ON \
    -DKELBRI_SANITIZE=thread -DKELBRI_BUILD_BENCH=OFF "-DKELBRI_TEST_LAYERS=operations;app;production;cli" >/dev/null
# One tree alone leaves most cores idle in its link steps and its largest units, so the three build
# at once; a load limit keeps them from crowding the machine. The clang trees' output goes to
# a log that is shown when they fail.
trap 'kill $(jobs -p) 2>/dev/null || true' EXIT
build_quietly() { local dir=$1; shift; cmake --build "$dir" -j"$jobs" "$@" -- -l"$jobs" >"$dir/build.log" 2>&1; }
build_quietly build-asan & asan_build=$!
# The ThreadSanitizer tree builds only what its tests need.
build_quietly build-tsan --target operations_tests app_tests kelbri kelbri-vchip \
    production_runner_tests production_tests production_store_tests cli_tests kelbri-cli & tsan_build=$!
cmake --build build -j"$jobs"
await_build() {
    if ! wait "$2"; then
        tail -n 100 "$1/build.log"
        echo "the build in $1 failed (whole output: $1/build.log)"
        exit 1
    fi
}

stage "build (clang, AddressSanitizer + UndefinedBehaviorSanitizer, fuzz targets; ThreadSanitizer)"
# The tests wait for every build: a test that runs beside a build is a test on a loaded machine.
await_build build-asan "$asan_build"
await_build build-tsan "$tsan_build"

stage "tests (g++)"
ctest --test-dir build --output-on-failure -j"$jobs" --timeout 300

stage "tests (AddressSanitizer + UndefinedBehaviorSanitizer)"
# Qt and fontconfig keep caches until exit on purpose; leaks in our own code are still reported.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
LSAN_OPTIONS="suppressions=$root/tools/lsan.supp:print_suppressions=0" \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -j"$jobs" --timeout 600

stage "fuzz smoke runs (fixed seed)"
LSAN_OPTIONS="suppressions=$root/tools/lsan.supp:print_suppressions=0" \
    tools/fuzz-smoke.sh build-asan/fuzz

stage "tests (ThreadSanitizer)"
# The fault campaign forks a child per cell; it has run above, with the other sanitizers.
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tools/tsan.supp" \
    ctest --test-dir build-tsan --output-on-failure -j"$jobs" --timeout 600 -E 'FaultCampaign'

stage "Debian package (cpack, unpacked with dpkg-deb -x, its programs run from there)"
tools/check-package.sh build

stage "all tests passed"
