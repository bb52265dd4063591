#!/usr/bin/env bash
# The main command's refusals of wrong use: each is said with a message that
# names the option or the folder, exits with 2, and comes before anything is
# installed, built or deleted. --help prints the usage and succeeds.
#   demo_refusals.sh PATH/TO/scripts/demo.sh
set -uo pipefail
demo=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0
failed=0

# expect STATUS TEXT [ENV=VALUE...] -- ARGS...: runs the script and checks
# its exit status and that its output holds TEXT.
expect() {
    local status=$1 text=$2 env=()
    shift 2
    while [ "$1" != "--" ]; do
        env+=("$1")
        shift
    done
    shift
    local output got=0
    output=$(env "${env[@]}" bash "$demo" "$@" 2>&1) || got=$?
    if [ "$got" -eq "$status" ] && [[ $output == *"$text"* ]]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAILED: demo.sh $* (${env[*]}): status $got, wanted $status with \"$text\"; output:"
        echo "$output"
    fi
}

expect 2 "demo: --seed takes a value" -- --seed
expect 2 "demo: --seed takes a value" -- --strict --seed
expect 2 "demo: --seed takes a whole number from 0 to 9999999999999999999, not 'abc'" -- --seed abc
expect 2 "not '-1'" -- --seed -1
expect 2 "not '12345678901234567890'" -- --seed 12345678901234567890
expect 2 "demo: unknown option '--sed'" -- --sed 4
expect 2 "demo: unknown option 'seed'" -- seed 4
expect 2 "demo: --images works only with --matcher" -- --images "$work" --dpi 500
expect 2 "demo: --fingers works only with --matcher" -- --fingers 3
expect 2 "demo: --images takes a folder, and '$work/none' is none" -- --matcher --images "$work/none" --dpi 500
expect 2 "demo: --images needs --dpi N, the images' resolution" -- --images "$work" --matcher
expect 2 "demo: --dpi takes a resolution above 0 in dots per inch, not '0'" -- --matcher --images "$work" --dpi 0
expect 2 "demo: --dpi goes with --images DIR" -- --dpi 500 --matcher
expect 2 "demo: --fingers takes a number from 1 to 50, not '51'" -- --matcher --fingers 51
expect 2 "demo: --unknown takes a number from 0 to 50, not 'x'" -- --unknown x --matcher
expect 2 "demo: scripts/demo.sh --help shows the usage" -- --seed
expect 0 "usage: scripts/demo.sh [--seed S] [--strict]" -- --seed 3 --help
expect 0 "Options may come in any order" -- -h

# The machine folder: never one that the script did not make, unless it is
# new or empty; what lies there stays.
mkdir "$work/full"
echo keep >"$work/full/precious"
expect 2 "demo: the machine folder $work/full is not empty and this script did not make it (no .kivrel-demo-machine in it)" \
    KIVREL_DEMO_ROOT="$work/full" -- --seed 2
touch "$work/file"
expect 2 "demo: the machine folder $work/file is not a folder" KIVREL_DEMO_ROOT="$work/file" --
# A marker that is a link proves nothing.
mkdir "$work/linked"
ln -s "$work/full/precious" "$work/linked/.kivrel-demo-machine"
expect 2 "demo: the machine folder $work/linked is not empty" KIVREL_DEMO_ROOT="$work/linked" --
if [ "$(cat "$work/full/precious")" = keep ]; then
    passed=$((passed + 1))
else
    failed=$((failed + 1))
    echo "FAILED: a file in a refused folder was touched"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
