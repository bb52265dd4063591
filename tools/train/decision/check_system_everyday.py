#!/usr/bin/python3
"""Checks staged.py's --system-everyday: every system-level record command
again with the everyday clock and a record file of its own, marked as a
system-level file for the fits, in the MANIFEST's command only when asked
for, refused without --system.

    /usr/bin/python3 tools/train/decision/check_system_everyday.py

Exit 0 when every case behaves, 1 otherwise, 77 when numpy is missing
(CTest decision_system_everyday).
"""
import argparse
import contextlib
import io
import os
import sys
import types

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_support import check, finish, need_numpy  # noqa: E402

need_numpy()
import numpy as np  # noqa: E402

import staged  # noqa: E402


def parse(argv):
    """staged.py's system-level options as its command line reads them;
    None where the line is refused."""
    ap = argparse.ArgumentParser(prog='staged.py')
    staged.system_options(ap)
    try:
        with contextlib.redirect_stderr(io.StringIO()):
            args = ap.parse_args(argv)
            staged.check_system_options(ap, args)
    except SystemExit:
        return None
    return args


def main():
    # The real sets' runs need the data; the synthetic ones show the rule.
    staged.system_window_commands = lambda *_: []
    plain = staged.system_commands('bin', 'work/stage2', shared=False)
    both = staged.system_commands('bin', 'work/stage2', shared=False, everyday=True)
    check('without the option the system-level runs are those of before', len(plain) == len(staged.SYSTEM_SYNTHETIC)
          and all(staged.EVERYDAY_CLOCK[0] not in c for c, _ in plain))
    check('with it every run comes twice, the first ones as before', len(both) == 2 * len(plain)
          and both[:len(plain)] == plain)
    everyday = both[len(plain):]
    check('the second run of each writes a file of its own, named with the suffix',
          [f for _, f in everyday] == [f[:-len('.csv')] + '_everyday.csv' for _, f in plain]
          and all(f in c and f not in p for (c, f), (p, _) in zip(everyday, plain)))
    check('and moves the clock as a user\'s days and presses do (48 h after enrollment, presses 60 s apart)',
          all(c[:len(p)] == [f if a == pf else a for a in p] and c[len(p):] == staged.EVERYDAY_CLOCK
              for (c, f), (p, pf) in zip(everyday, plain)))
    rs = types.SimpleNamespace(source=np.array([f for _, f in both] + ['work/stage2/synthetic_seed1.csv']))
    staged.mark_system(rs, list(rs.source), 0.25)
    check('the fits weigh the everyday files as system-level records', rs.system.tolist() == [True] * len(both) + [False])

    check('the committed command stays valid: off by default, nothing added to the MANIFEST\'s command',
          staged.system_rerun(parse([])) == '' and not parse([]).system_everyday)
    check('asked for, the MANIFEST\'s command says so',
          staged.system_rerun(parse(['--system-everyday'])) == ' --system-everyday')
    check('refused without --system', parse(['--no-system', '--system-everyday']) is None)

    rs.meta = {'mode_word': np.array([1, 1, 0, 0, 0, 0])}
    rs.system = np.array([True, True, True, True, False, False])
    check('a stage\'s summary counts the system-level records by mode word',
          staged.describe_mode_words(rs) == 'System-level records by the mode word they were collected under: 2 '
          'under mode word 0, 2 under mode word 1.')
    return finish()


if __name__ == '__main__':
    sys.exit(main())
