"""What the training tools' self-checks share: the skip (exit 77, which
CTest reads as skipped) where /usr/bin/python3 has no numpy (or torch, for
the checks that need it), and the ok / FAIL line of each case with the exit
status at the end; the check of a built program named on the command line;
calibration record files written as the system-level runs write them."""
import argparse
import contextlib
import io
import json
import os
import sys

FAILURES = []


def need_module(name):
    try:
        __import__(name)
    except ImportError:
        print(f'{name} is not installed for this python: skipped')
        sys.exit(77)


def need_numpy():
    need_module('numpy')


def need_torch():
    need_module('torch')


def program(target):
    """An argparse type for the path of a program of the build: refused at
    once, with the command that builds it, when no such program is there."""
    def built(path):
        if not (os.path.isfile(path) and os.access(path, os.X_OK)):
            raise argparse.ArgumentTypeError(
                f'no program {path} (build it: cmake --build build/rel -t {target}, or run scripts/demo.sh)')
        return path
    return built


def check(what, ok):
    print(('ok    ' if ok else 'FAIL  ') + what)
    if not ok:
        FAILURES.append(what)


def finish():
    """The closing line and the exit status: 0 when every case behaved."""
    print(f'{len(FAILURES)} failed' if FAILURES else 'all checks passed')
    return 1 if FAILURES else 0


def staged_system_options(staged, argv, extra=()):
    """staged.py's system-level options as its command line reads them,
    with the further options `extra` (names, each taking a value); None
    where the line is refused."""
    ap = argparse.ArgumentParser(prog='staged.py')
    staged.system_options(ap)
    for name in extra:
        ap.add_argument(name)
    try:
        with contextlib.redirect_stderr(io.StringIO()):
            args = ap.parse_args(argv)
            staged.check_system_options(ap, args)
    except SystemExit:
        return None
    return args


def write_file(folder, name, rows, attempts):
    """A calibration record file as kivrel_system_records writes it, with its
    attempt counts (genuine, impostor). rows: dicts of the columns that
    matter; every other column is 0."""
    import budget
    import records
    fields = [n for n, *_ in records.RECORD_FIELDS if not n.startswith('reserved')]
    header = ['set', 'db', 'probe_finger', 'probe_impression', 'enrolled_finger', 'enrolled_impression', 'genuine',
              'stop', 'alt_adopted', 'pair', 'final_decision', 'attempt_level', 'mode_word', 'identify_pass',
              'policy_mode', 'pass', 'path_id', 'decision', 'site'] + fields
    path = os.path.join(folder, name)
    with open(path, 'w') as f:
        f.write(','.join(header) + '\n')
        for r in rows:
            row = {h: 0 for h in header}
            row.update({'set': 'synthetic', 'db': '-', 'stop': 'filled', 'enrolled_impression': -1, 'path_id': -1})
            row.update(r)
            f.write(','.join(str(row[h]) for h in header) + '\n')
    with open(budget.attempts_file(path), 'w') as f:
        json.dump({'genuine_attempts': attempts[0], 'impostor_attempts': attempts[1]}, f)
    return path
