#!/usr/bin/env bash
# The whole stack as a new user runs it: installs what is missing, builds
# (Release, in build/rel), makes a fresh machine folder, writes the key file
# and starts the display-state relay service, plays a display change off and
# on that reaches the driver through the service's events, then runs the
# host that plays the biometric service on the driver with a simulated
# sensor: enrolls five synthetic fingers with their progress, identifies
# touches of each and of two fingers nobody enrolled, verifies one,
# secure-identifies one, lists the records, deletes one, and prints a
# summary with times. The service is stopped at the end.
#
#   scripts/demo.sh [--seed S]                 the whole stack
#   scripts/demo.sh --matcher [--seed S]       the matcher library alone (kivrel_demo)
#   scripts/demo.sh --matcher --images DIR --dpi N
#
# KIVREL_JOBS limits the parallel build jobs (default: every core).
# KIVREL_DEMO_ROOT chooses the machine folder (default: a fresh one under
# build/, replaced at every run).
set -euo pipefail
cd "$(dirname "$0")/.."
matcher=0
if [ "${1:-}" = "--matcher" ]; then
    matcher=1
    shift
fi
seed=1
if [ $matcher -eq 0 ]; then
    while [ $# -gt 0 ]; do
        case "$1" in
        --seed) seed=$2; shift 2 ;;
        *) echo "usage: scripts/demo.sh [--seed S] | --matcher [kivrel_demo options]" >&2; exit 2 ;;
        esac
    done
fi
scripts/setup.sh
jobs=${KIVREL_JOBS:-$(nproc)}
mkdir -p build
log=build/demo-build.log
targets=(kivrel_demo)
[ $matcher -eq 0 ] && targets=(kivrel_biohost_cli KivrelSrv kivrel_sc)
echo "demo: building ${targets[*]} in build/rel (the first time takes minutes; log: $log)..."
build_start=$(date +%s)
if ! { cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release &&
    cmake --build build/rel -j "$jobs" -t "${targets[@]}"; } >"$log" 2>&1; then
    tail -n 30 "$log" >&2
    echo "demo: the build failed (whole log: $log)" >&2
    exit 1
fi
echo "demo: built in $(( $(date +%s) - build_start )) s"
[ $matcher -eq 1 ] && exec build/rel/bin/kivrel_demo "$@"

bin=$PWD/build/rel/bin
export KIVREL_ROOT=${KIVREL_DEMO_ROOT:-$PWD/build/demo-machine}
rm -rf "$KIVREL_ROOT"
mkdir -p "$KIVREL_ROOT"
echo "demo: a fresh machine in $KIVREL_ROOT"

stop_service() { "$bin/kivrel_sc" stop KivrelSrv >/dev/null 2>&1 || true; }
trap stop_service EXIT
echo "demo: KivrelSrv install (writes the key file, registers the service)"
"$bin/KivrelSrv" install
echo "demo: kivrel_sc start KivrelSrv"
"$bin/kivrel_sc" start KivrelSrv

# Five people's fingers are enrolled; "mallory" and "trent" touch but were
# never enrolled. Every touch lays the finger anew (placement, rotation,
# pressure, distortion, noise) where a user puts it: enrollment touches on
# the enrollment screen's cells around the finger's centre (further out
# after a refused touch), touches to be recognised around the centre; the
# engine's retries are further frames of the same touch.
script=$KIVREL_ROOT/demo.steps
cat >"$script" <<'EOF'
display off
display on
enroll alice:1
enroll bob:2
enroll carol:3
enroll dave:6
enroll erin:7
identify alice:1
identify bob:2
identify carol:3
identify dave:6
identify erin:7
identify mallory:1
identify trent:4
verify bob:2
secure-identify carol:3
list
delete erin:7
list
EOF
echo "demo: kivrel_biohost --seed $seed --script $script"
start=$(date +%s%N)
status=0
"$bin/kivrel_biohost" --seed "$seed" --script "$script" || status=$?
echo "demo: the host ran for $(( ($(date +%s%N) - start) / 1000000 )) ms"
echo "demo: kivrel_sc stop KivrelSrv"
"$bin/kivrel_sc" stop KivrelSrv
trap - EXIT
exit $status
