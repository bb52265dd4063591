#!/usr/bin/env bash
# Builds the template unpacker's fuzz target with clang (libFuzzer,
# AddressSanitizer, UndefinedBehaviorSanitizer) and runs it over a copy of
# its seed corpus for a bounded time: scripts/fuzz.sh [seconds, default 120].
# A crashing input is left in build/fuzz/findings; keep it as a regression
# seed in tests/features/fuzz/crashes/, named after the fault.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-120}
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DKIVREL_SANITIZE=ON -DKIVREL_FUZZ=ON >/dev/null
cmake --build build/fuzz -j4 --target template_unpack_fuzzer
rm -rf build/fuzz/corpus && mkdir -p build/fuzz/corpus build/fuzz/findings
cp tests/features/fuzz/corpus/* build/fuzz/corpus/
build/fuzz/bin/template_unpack_fuzzer build/fuzz/corpus \
    -max_total_time="$seconds" -max_len=65536 -artifact_prefix=build/fuzz/findings/ -print_final_stats=1
