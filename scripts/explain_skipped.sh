#!/usr/bin/env bash
# Names every test that did not run in the last ctest run of a build folder,
# with the reason the test gave:
#   scripts/explain_skipped.sh BUILD_DIR CTEST_OUTPUT
# BUILD_DIR holds that run's Testing/Temporary/LastTest.log (every test's
# output); CTEST_OUTPUT is its console output, whose closing list names the
# tests that did not run. A GoogleTest skip's reason is the skip's own
# message: the lines between "FILE:LINE: Skipped" and "[  SKIPPED ] NAME".
# Any other test's is the last line of its output: a check that exits with
# the skip code says why before it stops. scripts/test.sh runs this after
# each of its runs.
set -euo pipefail
dir=$1
output=$2

names=$(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (\(Skipped\|Not Run\|Disabled\))$/\1/p' "$output")
if [ -z "$names" ]; then
    echo "test.sh: every test of $dir ran; none was skipped"
    exit 0
fi
echo "test.sh: $(echo "$names" | wc -l) test(s) of $dir did not run:"
while read -r name; do
    # A test's output in LastTest.log runs from its "N/M Test: NAME" line to
    # "<end of output>"; the name is compared as text (names hold dots and
    # slashes).
    why=$(awk -v test="$name" '
        !inside {
            header = $0
            sub(/^[0-9]+\/[0-9]+ /, "", header)
            if (header == "Test: " test)
                inside = 1
            next
        }
        /^<end of output>/ { exit }
        skipping && /^\[  SKIPPED \]/ { skipping = 0; skipped = 1; next }
        skipping { if (NF) message = message (message == "" ? "" : " ") $0; next }
        !skipped && /:[0-9]+: Skipped$/ { skipping = 1; next }
        NF && !/^\[  SKIPPED \]/ && !/^-+$/ && !/^Output:/ { last = $0 }
        END { print (skipped ? message : last) }' "$dir/Testing/Temporary/LastTest.log")
    echo "  $name: ${why:-no reason given}"
done <<<"$names"
