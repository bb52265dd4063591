#!/usr/bin/env bash
# The main job of the system on the matcher library: installs what is
# missing, builds the library and the demonstration (Release, in build/rel),
# then enrolls a small gallery of fingers and identifies fresh touches of
# enrolled and unknown fingers, printing each decision and its time.
#
#   scripts/demo.sh [--seed S]                  synthetic fingers
#   scripts/demo.sh --images DIR --dpi N        FINGER_IMPRESSION images instead
#
# KIVREL_JOBS limits the parallel build jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=${KIVREL_JOBS:-$(nproc)}
mkdir -p build
log=build/demo-build.log
echo "demo: building the matcher library and the demonstration in build/rel (the first time takes minutes; log: $log)..."
if ! { cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release &&
    cmake --build build/rel -j "$jobs" -t kivrel_demo; } >"$log" 2>&1; then
    tail -n 30 "$log" >&2
    echo "demo: the build failed (whole log: $log)" >&2
    exit 1
fi
exec build/rel/bin/kivrel_demo "$@"
