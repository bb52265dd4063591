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
echo "demo: building the matcher library and the demonstration in build/rel..."
cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/rel -j "$jobs" -t kivrel_demo >/dev/null
exec build/rel/bin/kivrel_demo "$@"
