#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test; then builds the
# concurrency suites with ThreadSanitizer in a tree of their own (the two
# sanitizers cannot share one) and runs them again there. After each run it
# names every test that did not run, with the reason the test gave
# (scripts/explain_skipped.sh).
# KIVREL_JOBS limits the parallel jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=${KIVREL_JOBS:-$(nproc)}

# ctest in build folder $1 with the further arguments; its status.
run_tests() {
    local dir=$1
    shift
    local status=0
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@" | tee "$dir/ctest-output.txt" || status=$?
    scripts/explain_skipped.sh "$dir" "$dir/ctest-output.txt"
    return "$status"
}

cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVREL_SANITIZE=ON >/dev/null
cmake --build build/test -j "$jobs"
run_tests build/test "$@"

cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVREL_TSAN=ON >/dev/null
cmake --build build/tsan -j "$jobs" -t kivrel_concurrency_suites
TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" run_tests build/tsan -L concurrency "$@"
