#!/usr/bin/python3
"""Checks staged.py's --system-everyday: every system-level record command
again with the everyday clock and a record file of its own, marked as a
system-level file for the fits, in the MANIFEST's command only when asked
for, refused without --system; the held-out system-level runs in both modes;
crossval.py and evaluate.py reading the record files such a run writes.

    /usr/bin/python3 tests/decision/training/check_system_everyday.py

Exit 0 when every case behaves, 1 otherwise, 77 when numpy is missing
(CTest decision_system_everyday).
"""
import contextlib
import io
import os
import sys
import tempfile
import types

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import training_path  # noqa: E402,F401 - puts tools/train/decision on sys.path
from check_support import check, finish, need_numpy, staged_system_options  # noqa: E402

need_numpy()
import numpy as np  # noqa: E402

import crossval  # noqa: E402
import evaluate  # noqa: E402
import staged  # noqa: E402


def refused(parse_args, argv):
    """Whether a tool's command line refuses argv (argparse's usage error)."""
    try:
        with contextlib.redirect_stderr(io.StringIO()):
            parse_args(argv)
    except SystemExit:
        return True
    return False


def readers(work):
    """crossval.py and evaluate.py: the record files each reads with and without
    --system-everyday, against those staged.py's stage 4 writes."""
    real_lists = [os.path.join(work, 'lists', n) for n in staged.REAL_TRAINING_FILES]
    tool = os.path.join('bin', 'kivrel_pair_records')
    wrote = {e: staged.training_records(tool, work, 4, real_lists, system=True, run_jobs=False, system_everyday=e)
             for e in (False, True)}
    check('with the option staged.py\'s stage 4 writes the everyday files besides the others',
          set(wrote[True][1]) - set(wrote[False][1]) == {f for f in wrote[True][1] if f.endswith('_everyday.csv')}
          and any(f.endswith('_everyday.csv') for f in wrote[True][1]))
    boxes = {e: crossval.box_records(tool, work, real_lists, e) for e in (False, True)}
    check('crossval.py --boxes reads the commands and files of stage 4 as the run of its option wrote them',
          all(boxes[e] == wrote[e] for e in (False, True)))
    names = ['system_DB1_B_everyday.csv', 'system_uareu_sample_cut_everyday.csv', 'system_seed1_everyday.csv',
             'system_DB1_B.csv', 'system_uareu_sample_cut.csv', 'system_seed1.csv']
    check('crossval.py folds the everyday files of the real sets by finger and person as the others, '
          'the synthetic ones never',
          crossval.real_record_files([os.path.join(work, n) for n in names]) == [n for n in names if 'seed' not in n])
    check('crossval.py takes --system-everyday with --boxes, refuses it without',
          crossval.parse_args(['--boxes', '0', '--system-everyday']).system_everyday
          and not crossval.parse_args(['--boxes', '0']).system_everyday
          and refused(crossval.parse_args, ['--system-everyday']))
    pairs = {(ic, e): evaluate.threshold_records(tool, work, real_lists, ic, e) for ic in (1, 2) for e in (False, True)}
    check('evaluate.py\'s thresholds read the pair records such a run collects, the same with the option or without',
          all(pairs[ic, True] == pairs[ic, False] for ic in (1, 2))
          and not any(os.path.basename(f).startswith('system_') for ic in (1, 2) for f in pairs[ic, True][1])
          and [os.path.basename(f) for f in pairs[1, True][1]]
          == [os.path.basename(f) for f in wrote[True][1] if not os.path.basename(f).startswith('system_')])
    check('evaluate.py takes --system-everyday, off unless asked for',
          evaluate.parse_args(['--system-everyday']).system_everyday and not evaluate.parse_args([]).system_everyday)


def parse(argv):
    """staged.py's system-level options as its command line reads them;
    None where the line is refused."""
    return staged_system_options(staged, argv)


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

    held = staged.heldout_system_commands('bin', 'work/heldout')
    held_both = staged.heldout_system_commands('bin', 'work/heldout', everyday=True)
    check('the held-out system-level runs come again in the everyday mode only when asked for',
          all(staged.EVERYDAY_CLOCK[0] not in c for c, _ in held)
          and held_both == held + staged.everyday_commands(held))

    with tempfile.TemporaryDirectory() as work:
        readers(work)

    rs.meta = {'mode_word': np.array([1, 1, 0, 0, 0, 0])}
    rs.system = np.array([True, True, True, True, False, False])
    check('a stage\'s summary counts the system-level records by mode word',
          staged.describe_mode_words(rs) == 'System-level records by the mode word they were collected under: 2 '
          'under mode word 0, 2 under mode word 1.')
    return finish()


if __name__ == '__main__':
    sys.exit(main())
