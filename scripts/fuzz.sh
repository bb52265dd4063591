#!/usr/bin/env bash
# Builds every target of the fuzz configuration with clang (libFuzzer,
# AddressSanitizer, UndefinedBehaviorSanitizer) and runs each fuzzer, or the
# ones named, over a copy of its seed corpus and kept crash seeds for a
# bounded time:
#   scripts/fuzz.sh [seconds per fuzzer, default 120] [fuzzer...]
# The build lists the fuzzers with their seed folders and longest input in
# build/fuzz/fuzz_targets.txt. A crashing input is left in
# build/fuzz/work/<fuzzer>/findings; keep it as a regression seed in the
# crashes/ folder beside the fuzzer's corpus, named after the fault. Before
# any fuzzer runs, the configuration's host must bring up a unit.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-120}
[ $# -gt 0 ] && shift
scripts/setup.sh --fuzz
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DKIVREL_SANITIZE=ON -DKIVREL_FUZZ=ON >/dev/null
cmake --build build/fuzz -j4
# The host of this configuration must bring a unit up: clang's
# UndefinedBehaviorSanitizer stops it at any call through a pointer of another
# function type, which the GCC test build does not check.
bringup_root=$(mktemp -d)
if ! KIVREL_ROOT=$bringup_root build/fuzz/bin/KivrelSrv >/dev/null 2>&1 ||
    ! KIVREL_ROOT=$bringup_root build/fuzz/bin/kivrel_biohost status >"$bringup_root.log" 2>&1; then
    echo "fuzz: the host of the fuzz configuration failed its bring-up:" >&2
    tail -5 "$bringup_root.log" >&2
    rm -rf "$bringup_root" "$bringup_root.log"
    exit 1
fi
rm -rf "$bringup_root" "$bringup_root.log"
# Some fuzzers store every input as a file in a temporary machine root; on
# tmpfs they run about ten times faster than on disk.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
    export TMPDIR=/dev/shm
fi

status=0
while read -r program seeds max_len; do
    if [ $# -gt 0 ] && ! printf '%s\n' "$@" | grep -qx "$program"; then
        continue
    fi
    work=build/fuzz/work/$program
    rm -rf "$work" && mkdir -p "$work/corpus" "$work/findings"
    find "$seeds/corpus" "$seeds/crashes" -type f ! -name '*.md' -exec cp {} "$work/corpus/" \;
    echo "== $program ($seconds s)"
    if ! build/fuzz/bin/"$program" "$work/corpus" -max_total_time="$seconds" -max_len="$max_len" \
        -artifact_prefix="$work/findings/" -print_final_stats=1 >"$work/log" 2>&1; then
        status=1
        grep -E "ERROR|SUMMARY|fuzz:" "$work/log" | head -5 || true
        echo "   findings: $work/findings"
    fi
    grep -E "^stat::(number_of_executed_units|average_exec_per_sec|new_units_added)" "$work/log" | sed 's/^/   /'
done <build/fuzz/fuzz_targets.txt
exit $status
