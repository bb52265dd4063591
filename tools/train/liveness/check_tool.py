#!/usr/bin/python3
"""Checks how train.py meets a --tool program it cannot use: missing, not
executable, a folder, failing or killed. Each ends the run with one line on
the standard error that names the program and the option, a non-zero exit
status and no Python traceback; a program that is not there or cannot be
run also gets the command that builds it. Needs neither the data, nor a
training run, nor torch (the tool is checked before torch is loaded).

    /usr/bin/python3 tools/train/liveness/check_tool.py

Exit 0 when every case behaves, 1 otherwise, 77 when numpy is missing
(CTest liveness_training_tool_refusal).
"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', '..', '..', 'tests', 'decision', 'training'))
from check_support import check, finish, need_numpy  # noqa: E402

need_numpy()

# How a case reaches the tool: the whole command line (the program is
# checked before any data is read), or one run of the program as the
# training's data stage makes it.
THROUGH_MAIN = 'main'
THROUGH_RUN = 'run'
RUN_ONE = ('import sys; sys.path.insert(0, sys.argv[1]); import train; '
           'train.run_tool(sys.argv[2], ["synthetic", 101, 1, 1, sys.argv[3]])')


def make(folder, kind):
    """The --tool path of a case, made in `folder`."""
    path = os.path.join(folder, 'tool')
    scripts = {'fails': 'exit 3', 'killed': 'kill -KILL $$'}
    if kind == 'folder':
        os.mkdir(path)
    elif kind in ('not_executable', 'fails', 'killed'):
        with open(path, 'w') as f:
            f.write('#!/bin/sh\n' + scripts.get(kind, 'exit 0') + '\n')
        os.chmod(path, 0o755 if kind in scripts else 0o644)
    return path


def run_case(folder, tool, through):
    if through == THROUGH_MAIN:
        cmd = [sys.executable, os.path.join(HERE, 'train.py'), '--tool', tool, '--data', folder,
               '--work', os.path.join(folder, 'work')]
    else:
        cmd = [sys.executable, '-c', RUN_ONE, HERE, tool, os.path.join(folder, 'frames.bin')]
    return subprocess.run(cmd, capture_output=True, text=True, timeout=50)


# The command that builds the program, named where there is none to run.
BUILD = 'build it: cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release && ' \
        'cmake --build build/rel --target kivrel_liveness_frames'

# (what, kind of --tool, how it is reached, what the line says, whether it
# names the build command)
CASES = [
    ('a program that does not exist', 'missing', THROUGH_MAIN, 'no such program', True),
    ('a file without execute permission', 'not_executable', THROUGH_MAIN, 'is not an executable program', True),
    ('a folder', 'folder', THROUGH_MAIN, 'is not an executable program', True),
    ('a program gone by the time it runs', 'missing', THROUGH_RUN, 'cannot be run', True),
    ('a program that exits with status 3', 'fails', THROUGH_RUN, 'synthetic failed (exit status 3)', False),
    ('a program killed by a signal', 'killed', THROUGH_RUN, 'synthetic failed (signal 9)', False),
]


def main():
    for what, kind, through, says, builds in CASES:
        with tempfile.TemporaryDirectory() as folder:
            tool = make(folder, kind)
            r = run_case(folder, tool, through)
        lines = r.stderr.strip().split('\n')
        ok = (r.returncode != 0 and len(lines) == 1 and 'Traceback' not in r.stderr
              and lines[0].startswith(f'train.py: --tool {tool}') and says in lines[0]
              and (BUILD in lines[0]) == builds)
        named = ' and the command that builds it' if builds else ''
        check(f'{what}: one line naming it and --tool{named}, exit {r.returncode}', ok)
        if not ok:
            print(r.stderr)
    return finish()


if __name__ == '__main__':
    sys.exit(main())
