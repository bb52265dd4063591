#!/usr/bin/env bash
# The whole stack as a new user runs it: installs what is missing, builds
# (Release, in build/rel, with its progress and a log kept per run), makes a
# fresh machine folder, writes the key file and starts the display-state
# relay service, plays a display change off and on that reaches the driver
# through the service's events, then runs the host that plays the biometric
# service on the driver with a simulated sensor: enrolls five synthetic
# fingers with their progress, identifies touches of each and of two
# fingers nobody enrolled, verifies one, secure-identifies one, lists the
# records, deletes one, and closes with a verdict. The service is stopped at
# the end.
#
#   scripts/demo.sh [--seed S] [--strict]                the whole stack
#   scripts/demo.sh --matcher [--seed S] [--strict]      the matcher library alone (kivrel_demo)
#   scripts/demo.sh --matcher --images DIR --dpi N
#   scripts/demo.sh --help
#
# Exit status: 0 when the stack ran without a failure, whatever its match
# decisions; 1 on a failure of the stack; 2 on wrong use; 3 with --strict
# when a match decision came out wrong.
#
# KIVREL_JOBS limits the parallel build jobs (default: every core).
# KIVREL_DEMO_ROOT chooses the machine folder (default: build/demo-machine).
# The script empties it at every run, but only a folder that it made (it
# carries the marker file .kivrel-demo-machine); any other folder must be
# new or empty.
set -euo pipefail
start_dir=$PWD
cd "$(dirname "$0")/.."

marker=.kivrel-demo-machine
kept_logs=20

usage() {
    cat <<'EOF'
usage: scripts/demo.sh [--seed S] [--strict]
       scripts/demo.sh --matcher [--seed S] [--fingers N] [--unknown K] [--strict]
       scripts/demo.sh --matcher --images DIR --dpi N [--seed S] [--fingers N] [--unknown K] [--strict]
The whole stack (the service, the driver with a simulated sensor, the plug-in,
the matcher and the storage) or, with --matcher, the matcher library alone.
Options may come in any order:
  --seed S      which synthetic fingers: a whole number (default 1)
  --strict      a wrong match decision fails the run too (exit status 3)
  --matcher     the matcher library alone (kivrel_demo)
  --images DIR  with --matcher: a folder of FINGER_IMPRESSION.pgm images
  --dpi N       with --images: their resolution in dots per inch
  --fingers N   with --matcher: fingers to enroll, 1 to 50 (default 5)
  --unknown K   with --matcher: fingers nobody enrolls, 0 to 50 (default 2)
  --help        this text
Exit status: 0 when the stack ran without a failure, whatever its match
decisions; 1 on a failure of the stack (the build, a crash, an error result of
a slot, the driver, the service or the storage, a step that could not run);
2 on wrong use; 3 with --strict when a match decision came out wrong.
Environment: KIVREL_JOBS, the parallel build jobs (default: every core);
KIVREL_DEMO_ROOT, the machine folder (default build/demo-machine): the script
empties it at every run, so it takes only a new or empty folder or one that it
made itself (marked by the file .kivrel-demo-machine).
EOF
}

refuse() {
    echo "demo: $*" >&2
    echo "demo: scripts/demo.sh --help shows the usage" >&2
    exit 2
}

for arg in "$@"; do
    case "$arg" in
    --help | -h)
        usage
        exit 0
        ;;
    esac
done

matcher=0
strict=0
seed=1
images=""
dpi=""
fingers=""
unknown=""
while [ $# -gt 0 ]; do
    option=$1
    shift
    case "$option" in
    --matcher) matcher=1 ;;
    --strict) strict=1 ;;
    --seed | --images | --dpi | --fingers | --unknown)
        [ $# -gt 0 ] || refuse "$option takes a value"
        value=$1
        shift
        case "$option" in
        --seed)
            [[ $value =~ ^[0-9]{1,19}$ ]] ||
                refuse "--seed takes a whole number from 0 to 9999999999999999999, not '$value'"
            seed=$value
            ;;
        --images)
            [ -d "$value" ] || refuse "--images takes a folder, and '$value' is none"
            case "$value" in /*) images=$value ;; *) images=$start_dir/$value ;; esac
            ;;
        --dpi)
            [[ $value =~ ^[0-9]{1,5}(\.[0-9]+)?$ && ! $value =~ ^0+(\.0*)?$ ]] ||
                refuse "--dpi takes a resolution above 0 in dots per inch, not '$value'"
            dpi=$value
            ;;
        --fingers)
            [[ $value =~ ^[0-9]{1,2}$ ]] && [ "$((10#$value))" -ge 1 ] && [ "$((10#$value))" -le 50 ] ||
                refuse "--fingers takes a number from 1 to 50, not '$value'"
            fingers=$((10#$value))
            ;;
        --unknown)
            [[ $value =~ ^[0-9]{1,2}$ ]] && [ "$((10#$value))" -le 50 ] ||
                refuse "--unknown takes a number from 0 to 50, not '$value'"
            unknown=$((10#$value))
            ;;
        esac
        ;;
    *) refuse "unknown option '$option'" ;;
    esac
done
if [ $matcher -eq 0 ]; then
    for pair in "--images:$images" "--dpi:$dpi" "--fingers:$fingers" "--unknown:$unknown"; do
        [ -z "${pair#*:}" ] || refuse "${pair%%:*} works only with --matcher"
    done
fi
[ -z "$images" ] || [ -n "$dpi" ] || refuse "--images needs --dpi N, the images' resolution"
[ -z "$dpi" ] || [ -n "$images" ] || refuse "--dpi goes with --images DIR"

# The machine folder: the script deletes what is in it, so it takes only a
# folder that it made (the marker says so), a new one or an empty one.
if [ -n "${KIVREL_DEMO_ROOT:-}" ]; then
    root=$KIVREL_DEMO_ROOT
    case "$root" in /*) ;; *) root=$start_dir/$root ;; esac
else
    root=$PWD/build/demo-machine
fi
# Says why the folder may not be used; nothing when it may.
machine_folder_refusal() {
    local entries
    if [ -e "$root" ] && [ ! -d "$root" ]; then
        echo "the machine folder $root is not a folder"
    elif [ -d "$root" ] && ! { [ -f "$root/$marker" ] && [ ! -L "$root/$marker" ]; }; then
        if ! entries=$(ls -A -- "$root" 2>/dev/null); then
            echo "the machine folder $root cannot be read"
        elif [ -n "$entries" ]; then
            echo "the machine folder $root is not empty and this script did not make it (no $marker in it);" \
                "it empties only the folders it made. Choose a new or empty folder with KIVREL_DEMO_ROOT," \
                "or empty this one yourself"
        fi
    fi
}
if [ $matcher -eq 0 ]; then
    refusal=$(machine_folder_refusal)
    [ -z "$refusal" ] || refuse "$refusal"
fi

scripts/setup.sh
jobs=${KIVREL_JOBS:-$(nproc)}

# The build's whole output goes to a log of this run; the terminal shows its
# progress (ninja's step count) at every tenth.
mkdir -p build/demo-logs
log=build/demo-logs/build-$(date +%Y%m%d-%H%M%S)-$$.log
# The names sort by time; the oldest go, so that this run's makes the count.
shopt -s nullglob
old_logs=(build/demo-logs/build-*.log)
shopt -u nullglob
[ ${#old_logs[@]} -lt $kept_logs ] || rm -f -- "${old_logs[@]:0:${#old_logs[@]}-kept_logs+1}"
show_progress() {
    local line tenth=-1 step total percent
    while IFS= read -r line; do
        printf '%s\n' "$line" >>"$log"
        if [[ $line =~ ^\[([0-9]+)/([0-9]+)\] ]]; then
            step=${BASH_REMATCH[1]}
            total=${BASH_REMATCH[2]}
            percent=$((step * 100 / total))
            if [ $((percent / 10)) -gt $tenth ]; then
                tenth=$((percent / 10))
                echo "demo: building: $step of $total steps ($percent %) after $(($(date +%s) - build_start)) s"
            fi
        fi
    done
}
# Every program and tool of the stack (the README's paths are build/rel/bin).
targets=(kivrel_tools)
echo "demo: building ${targets[*]} in build/rel (the first time takes minutes; log: $log)"
build_start=$(date +%s)
export NINJA_STATUS="[%f/%t] "
if ! { cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release &&
    cmake --build build/rel -j "$jobs" -t "${targets[@]}"; } 2>&1 | show_progress; then
    tail -n 30 "$log" >&2
    echo "demo: the stack FAILED: the build failed (whole log: $log); exit status 1" >&2
    exit 1
fi
echo "demo: built in $(($(date +%s) - build_start)) s"

# The closing line after a program's own verdict: its exit status, or a
# crash or another failure (the third argument) said in words.
finish() {
    local program=$1 status=$2 failure=${3:-}
    if [ "$status" -gt 128 ]; then
        echo "demo: the stack FAILED: $program crashed (signal $((status - 128))); exit status 1"
        exit 1
    fi
    if [ -n "$failure" ]; then
        echo "demo: the stack FAILED: $failure; exit status 1"
        exit 1
    fi
    case "$status" in
    0) echo "demo: the stack ran without a failure; exit status 0 (the verdict above names every wrong decision)" ;;
    3) echo "demo: the stack ran without a failure, and --strict fails the run on the wrong decisions above; exit status 3" ;;
    *)
        echo "demo: the stack FAILED (see the verdict above); exit status 1"
        status=1
        ;;
    esac
    exit "$status"
}

if [ $matcher -eq 1 ]; then
    args=(--seed "$seed")
    [ -z "$images" ] || args+=(--images "$images" --dpi "$dpi")
    [ -z "$fingers" ] || args+=(--fingers "$fingers")
    [ -z "$unknown" ] || args+=(--unknown "$unknown")
    [ $strict -eq 0 ] || args+=(--strict)
    status=0
    build/rel/bin/kivrel_demo "${args[@]}" || status=$?
    finish kivrel_demo "$status"
fi

bin=$PWD/build/rel/bin
refusal=$(machine_folder_refusal)
[ -z "$refusal" ] || refuse "$refusal"
mkdir -p "$root"
find -H "$root" -mindepth 1 -maxdepth 1 -exec rm -rf -- {} +
echo "made by scripts/demo.sh: its stand-in machine, emptied at its next run" >"$root/$marker"
export KIVREL_ROOT=$root
echo "demo: a fresh machine in $KIVREL_ROOT"

stop_service() { "$bin/kivrel_sc" stop KivrelSrv >/dev/null 2>&1 || true; }
trap stop_service EXIT
echo "demo: KivrelSrv install (writes the key file, registers the service)"
"$bin/KivrelSrv" install
echo "demo: kivrel_sc start KivrelSrv"
if ! "$bin/kivrel_sc" start KivrelSrv; then
    echo "demo: the stack FAILED: KivrelSrv did not start, so nothing else ran; exit status 1"
    exit 1
fi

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
host_args=(--seed "$seed" --script "$script")
[ $strict -eq 0 ] || host_args+=(--strict)
echo "demo: kivrel_biohost ${host_args[*]}"
start=$(date +%s%N)
status=0
"$bin/kivrel_biohost" "${host_args[@]}" || status=$?
echo "demo: the host ran for $((($(date +%s%N) - start) / 1000000)) ms"
echo "demo: kivrel_sc stop KivrelSrv"
trap - EXIT
stop_failure=""
"$bin/kivrel_sc" stop KivrelSrv || stop_failure="KivrelSrv did not stop"
finish kivrel_biohost "$status" "$stop_failure"
