#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test, in stages that say what they do:
#   1. the whole suite built with g++;
#   2. the whole suite built with clang, AddressSanitizer and UndefinedBehaviorSanitizer, then a
#      short fixed-seed run of every fuzz target;
#   3. the job-runner, production-runner, production-pane, command-line and end-to-end tests
#      built with ThreadSanitizer;
#   4. the Debian package from the g++ build, unpacked and run from a scratch folder.
# The three trees build at once, and then their tests run side by side.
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
    -DKELBRI_SANITIZE=thread -DKELBRI_BUILD_BENCH=OFF "-DKELBRI_TEST_LAYERS=operations;app;production;cli;lineview" \
    -DKELBRI_APP_TESTS=pane >/dev/null
# One tree alone leaves most cores idle in its link steps and its largest units, so the three build
# at once; a load limit keeps them from crowding the machine. The clang trees' output goes to
# a log that is shown when they fail.
trap 'kill $(jobs -p) 2>/dev/null || true' EXIT
build_quietly() { local dir=$1; shift; cmake --build "$dir" -j"$jobs" "$@" -- -l"$jobs" >"$dir/build.log" 2>&1; }
build_quietly build-asan & asan_build=$!
# The ThreadSanitizer tree holds only the layers whose tests have threads of their own (and of the
# window, only the production pane's tests); it builds all that it holds.
build_quietly build-tsan & tsan_build=$!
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

# The tests wait on pseudo-terminals far more than they use cores, so the three trees' tests and
# the fuzz runs go side by side. A fresh tree has no timings of its own: the recorded ones start
# the long cases first.
for tree in build build-asan build-tsan; do
    mkdir -p "$tree/Testing/Temporary"
    [ -f "$tree/Testing/Temporary/CTestCostData.txt" ] ||
        cp tests/ctest-costs.txt "$tree/Testing/Temporary/CTestCostData.txt"
done
stage "tests: g++, AddressSanitizer + UndefinedBehaviorSanitizer, fuzz smoke runs (fixed seed), ThreadSanitizer"
ctest --test-dir build --output-on-failure -j"$jobs" --timeout 300 >build/tests.log 2>&1 & gxx_tests=$!
# Qt and fontconfig keep caches until exit on purpose; leaks in our own code are still reported.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
LSAN_OPTIONS="suppressions=$root/tools/lsan.supp:print_suppressions=0" \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -j"$jobs" --timeout 600 >build-asan/tests.log 2>&1 & asan_tests=$!
LSAN_OPTIONS="suppressions=$root/tools/lsan.supp:print_suppressions=0" \
    tools/fuzz-smoke.sh build-asan/fuzz >build-asan/fuzz.log 2>&1 & fuzz_runs=$!
# The fault campaign forks a child per cell; it runs above, with the other sanitizers.
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tools/tsan.supp" \
    ctest --test-dir build-tsan --output-on-failure -j"$jobs" --timeout 600 -E 'FaultCampaign' \
    >build-tsan/tests.log 2>&1 & tsan_tests=$!
failed=0
await_tests() {
    local name=$1 log=$2 pid=$3
    if wait "$pid"; then
        echo "$name: $(grep -E 'tests passed' "$log" || echo "$(grep -c '^-- ' "$log") targets ran")"
    else
        failed=1
        # Every failing case with its output; the passing ones are one line each in the log.
        grep -v -E '^ *Start +[0-9]+:|Test +#[0-9]+: .* Passed' "$log" | tail -n 400
        echo "$name FAILED (whole output: $log)"
    fi
}
await_tests "g++" build/tests.log "$gxx_tests"
await_tests "AddressSanitizer + UndefinedBehaviorSanitizer" build-asan/tests.log "$asan_tests"
await_tests "fuzz smoke runs" build-asan/fuzz.log "$fuzz_runs"
await_tests "ThreadSanitizer" build-tsan/tests.log "$tsan_tests"
[ "$failed" = 0 ] || exit 1

stage "Debian package (cpack, unpacked with dpkg-deb -x, its programs run from there)"
tools/check-package.sh build

stage "all tests passed"
