"""What the training tools' self-checks share: the skip (exit 77, which
CTest reads as skipped) where /usr/bin/python3 has no numpy, and the
ok / FAIL line of each case with the exit status at the end; the check of
a built program named on the command line."""
import argparse
import contextlib
import io
import os
import sys

FAILURES = []


def need_numpy():
    try:
        import numpy  # noqa: F401
    except ImportError:
        print('numpy is not installed for this python: skipped')
        sys.exit(77)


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
