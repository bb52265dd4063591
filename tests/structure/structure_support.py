"""What the structure checks and their planted cases share: the closing
report of a check, and running a check on a copy of the tree with one
change planted in it."""
import contextlib
import os
import shutil
import subprocess
import sys


def report(faults, failed, passed):
    """Prints every fault and the closing line; the exit status."""
    for fault in faults:
        print('FAIL ' + fault)
    print(failed if faults else passed)
    return 1 if faults else 0


def copy_files(root, to, paths):
    """A fresh copy of `paths` (relative to root) under `to`."""
    shutil.rmtree(to, ignore_errors=True)
    for path in paths:
        os.makedirs(os.path.dirname(os.path.join(to, path)), exist_ok=True)
        shutil.copyfile(os.path.join(root, path), os.path.join(to, path))


def run_check(arguments):
    """Runs a check script with this interpreter: (exit status, output)."""
    done = subprocess.run([sys.executable] + arguments, capture_output=True, text=True)
    return done.returncode, done.stdout + done.stderr


@contextlib.contextmanager
def planted(path, old, new):
    """The file with `old` replaced by `new` (appended when `old` is None,
    removed when both are None) for the time of the block."""
    with open(path, encoding='utf-8') as f:
        original = f.read()
    if old is None and new is None:
        os.remove(path)
    elif old is None:
        with open(path, 'a', encoding='utf-8') as f:
            f.write('\n' + new)
    else:
        if old not in original:
            raise SystemExit(f'{path} no longer holds {old!r}: the planted case needs a new line to change')
        with open(path, 'w', encoding='utf-8') as f:
            f.write(original.replace(old, new, 1))
    try:
        yield
    finally:
        with open(path, 'w', encoding='utf-8') as f:
            f.write(original)


def expect_refused(name, result, text, expected, failures):
    """A planted case holds when the check failed and named every expected text."""
    missing = [e for e in expected if e not in text]
    if result == 0 or missing:
        failures.append(f'{name}: not refused as expected (missing {missing}):\n{text}')
    else:
        print(f'{name}: refused')
