#!/usr/bin/env bash
# The test command's account of the tests that a run did not run
# (scripts/explain_skipped.sh), over a recorded run: every GoogleTest skip is
# named with its own message, not the footer GoogleTest prints after it; a
# check that exits with the skip code, with the line it printed before it
# stopped. A run whose every test ran says so.
#   explain_skipped_check.sh PATH/TO/scripts/explain_skipped.sh RECORDED_RUN
# RECORDED_RUN holds a run's LastTest.log, its console output
# (ctest-output.txt) and the account expected of it (expected.txt, with
# BUILD for the build folder). skipped_run/ is a CTest run of the suite's
# tests that need root, run as the user nobody, one of them that does not,
# and the decision fit's check under a python without numpy (-S).
set -uo pipefail
script=$1
recorded=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

mkdir -p "$work/build/Testing/Temporary"
cp "$recorded/LastTest.log" "$work/build/Testing/Temporary/LastTest.log"

# expect NAME CTEST_OUTPUT EXPECTED: the script's account of the build folder
# with that console output is EXPECTED, line for line, and it exits with 0.
expect() {
    local name=$1 output=$2 expected=$3 got status=0
    got=$(bash "$script" "$work/build" "$output" 2>&1) || status=$?
    if [ "$status" -ne 0 ] || [ "$got" != "$expected" ]; then
        failed=$((failed + 1))
        echo "FAILED: $name (exit status $status); the differences, expected first:"
        diff <(echo "$expected") <(echo "$got")
    else
        echo "ok    $name"
    fi
}

expect "each skipped test with its own reason" "$recorded/ctest-output.txt" \
    "$(sed "s|BUILD|$work/build|" "$recorded/expected.txt")"

# The same run's console output up to the list of the tests that did not
# run: as a run whose every test ran shows it.
sed '/^The following tests did not run:/,$d' "$recorded/ctest-output.txt" >"$work/all-ran.txt"
expect "a run whose every test ran" "$work/all-ran.txt" \
    "test.sh: every test of $work/build ran; none was skipped"

if [ "$failed" -ne 0 ]; then
    echo "$failed failed"
    exit 1
fi
echo "all checks passed"
