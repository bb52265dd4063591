#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test; then builds the
# concurrency suites with ThreadSanitizer in a tree of their own (the two
# sanitizers cannot share one) and runs them again there. After each run it
# names every test that did not run, with the reason the test gave.
# KIVREL_JOBS limits the parallel jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=${KIVREL_JOBS:-$(nproc)}

# Every test that did not run in the last ctest run of build folder $1 (its
# console output in $2), with the last line its own output gave: a check
# that cannot run says why before it stops.
explain_skipped() {
    local names
    names=$(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (\(Skipped\|Not Run\|Disabled\))$/\1/p' "$2")
    if [ -z "$names" ]; then
        echo "test.sh: every test of $1 ran; none was skipped"
        return
    fi
    echo "test.sh: $(echo "$names" | wc -l) test(s) of $1 did not run:"
    while read -r name; do
        local why
        why=$(awk -v test="$name" '
            $0 == "Test: " test || $0 ~ ("^[0-9]+/[0-9]+ Test: " test "$") { inside = 1; next }
            inside && /^<end of output>/ { print last; exit }
            inside && NF && !/^\[  SKIPPED \]/ && !/^-+$/ && !/^Output:/ { last = $0 }' \
            "$1/Testing/Temporary/LastTest.log")
        echo "  $name: ${why:-no reason given}"
    done <<<"$names"
}

# ctest in build folder $1 with the further arguments; its status.
run_tests() {
    local dir=$1
    shift
    local status=0
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@" | tee "$dir/ctest-output.txt" || status=$?
    explain_skipped "$dir" "$dir/ctest-output.txt"
    return "$status"
}

cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVREL_SANITIZE=ON >/dev/null
cmake --build build/test -j "$jobs"
run_tests build/test "$@"

cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVREL_TSAN=ON >/dev/null
cmake --build build/tsan -j "$jobs" -t kivrel_concurrency_suites
TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" run_tests build/tsan -L concurrency "$@"
