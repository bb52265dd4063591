#!/usr/bin/python3
"""Checks how crossval.py splits the real training pairs: the folds cover
the FVC2002 training fingers in even runs and deal out the training persons
of the two shared sets, a person's fingers fold together on both sensors, a
fold's values train on no pair that touches one of its fingers or persons,
over the folds every pair is scored exactly once, and the system-level
records fold by the finger or person behind the record tool's number.
The folds of --by-set: each real set of the training part left out in turn,
no record of a pair or system-level run of the left-out set trains its
fold (the synthetic ones train every fold, the kept ones weighed as
staged.py weighs them), every real pair is scored exactly once over the
five folds, a real pair of no known set is refused, a stage's files are
read in staged.py's order, the scored attempts are those of every stage
once; --weights takes every group once, and without it the weights
compared are those the committed training log's walk reached.

    /usr/bin/python3 tests/decision/training/check_crossval.py

Exit 0 when every case behaves, 1 otherwise, 77 when numpy is missing
(CTest decision_crossval_folds).
"""
import argparse
import itertools
import os
import sys
import types

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from training_path import TRAINING  # noqa: E402
from check_support import check, finish, need_numpy  # noqa: E402

need_numpy()
import numpy as np  # noqa: E402

import budget  # noqa: E402
import crossval  # noqa: E402
import records  # noqa: E402
import staged  # noqa: E402


def main():
    fingers, persons = crossval.training_units()
    check(f'the split file\'s FVC2002 training fingers are 101-106 (read {fingers})', fingers == list(range(101, 107)))
    check(f'the split file\'s training persons are all but 57 and 76 (read {persons})',
          persons == [12, 13, 17, 22, 27, 45, 47])
    dealt = crossval.person_fold_of(persons)
    check('the persons are dealt out in turn', dealt == {12: 0, 13: 1, 17: 2, 22: 0, 27: 1, 45: 2, 47: 0})
    shared = crossval.SHARED_FILES[0]
    check('a shared set\'s fingers fold by person, the same finger on either sensor alike',
          list(crossval.units(shared, [1203, 1210, 4707])) == [12, 12, 47])
    check('an FVC2002 file\'s fingers fold by finger number',
          list(crossval.units('fvc2002_training.csv', [101, 106])) == [101, 106])
    everything = crossval.all_folds()
    check('every training finger and person has a fold', set(everything) == set(fingers) | set(persons))
    folds = crossval.fold_of(fingers)
    check('three folds of two fingers each, in finger order',
          folds == {101: 0, 102: 0, 103: 1, 104: 1, 105: 2, 106: 2})
    odd = crossval.fold_of([7, 3, 5, 1, 9, 11, 13])
    sizes = sorted(list(odd.values()).count(k) for k in range(crossval.FOLDS))
    check(f'seven fingers fall into folds of 2, 2 and 3 (got {sizes})', sizes == [2, 2, 3])

    # Every ordered pair of training fingers, genuine pairs included.
    probe, enrolled = map(np.array, zip(*itertools.product(fingers, repeat=2)))
    scored = np.zeros(len(probe), dtype=int)
    for k in range(crossval.FOLDS):
        training, validation = crossval.split(probe, enrolled, folds, k)
        mine = [f for f in fingers if folds[f] == k]
        touches = np.isin(probe, mine) | np.isin(enrolled, mine)
        check(f'fold {k + 1}: no training pair touches one of its fingers', not (training & touches).any())
        check(f'fold {k + 1}: every pair free of its fingers trains', bool(training[~touches].all()))
        check(f'fold {k + 1}: the pairs it scores are those whose probe finger is its own',
              np.array_equal(validation, np.isin(probe, mine)))
        scored += validation
    check('over the folds every pair is scored exactly once', bool((scored == 1).all()))

    # Pairs of the shared sets: fingers of every training person, by person.
    shared_fingers = [p * 100 + n for p in persons for n in (3, 8)]
    probe, enrolled = map(np.array, zip(*itertools.product(shared_fingers, repeat=2)))
    pu, eu = crossval.units(shared, probe), crossval.units(shared, enrolled)
    scored = np.zeros(len(probe), dtype=int)
    for k in range(crossval.FOLDS):
        training, validation = crossval.split(pu, eu, everything, k)
        mine = [p for p in persons if everything[p] == k]
        touches = np.isin(probe // 100, mine) | np.isin(enrolled // 100, mine)
        check(f'fold {k + 1}: no training pair touches a finger of one of its persons', not (training & touches).any())
        scored += validation
    check('over the folds every shared pair is scored exactly once', bool((scored == 1).all()))
    system_files_fold(everything)
    by_set_folds()
    stage_order()
    attempts_over_stages()
    weight_option()
    return finish()


def system_files_fold(folds):
    """System-level files number a set's training fingers from 0 in the order
    of their names: their records fold by the finger or person behind the
    number, as the pair files' records do."""
    names = ['system_DB2_B_everyday.csv', 'system_uareu_sample_cut.csv', 'system_crossmatch_sample.csv',
             'fvc2002_training.csv', 'system_seed1_everyday.csv']
    # (file, probe finger, enrolled finger) as the tools write them
    rows = [(names[0], 0, 5), (names[1], 0, 2), (names[2], 1, 0), (names[3], 103, 104), (names[4], 0, 1)]
    rs = types.SimpleNamespace(source=np.array([f'work/stage4/{n}' for n, _, _ in rows], dtype=object),
                               meta={'probe_finger': np.array([p for _, p, _ in rows]),
                                     'enrolled_finger': np.array([e for _, _, e in rows])})
    real, probe, enrolled = crossval.record_units(rs, crossval.real_record_files(names))
    check('system-level records of the real sets fold by the finger or person behind the tool\'s number '
          '(DB2_B 0 and 5: fingers 101 and 106; uareu_sample 0 and 2: person 12; crossmatch_sample 1 and 0: person '
          '12); pair records by their own numbers; synthetic ones never',
          real.tolist() == [True, True, True, True, False] and probe.tolist() == [101, 12, 12, 103, -1]
          and enrolled.tolist() == [106, 12, 12, 104, -1] and all(int(u) in folds for u in probe[real]))


def by_set_folds():
    """--by-set: records of every kind of file a stage folder holds, folded by
    their set; the pairs of the real pair files scored once over the folds."""
    real_pairs = crossval.real_windows.real_pairs
    sets_in_split = {db for db, _ in real_pairs.read_manifest(staged.SPLIT, 'training', crossval.PAIR_SETS)}
    check(f'--by-set leaves out every real set of the pair records\' training part, each once '
          f'({crossval.LEFT_OUT_SETS})',
          set(crossval.LEFT_OUT_SETS) == sets_in_split and len(set(crossval.LEFT_OUT_SETS)) == 5)
    # (file, db column, its set) as a stage folder holds them
    rows = [('synthetic_seed1.csv', '', ''), ('system_seed3_everyday.csv', '', ''),
            ('fvc2002_training.csv', 'DB1_B', 'DB1_B'), ('fvc2002_training.csv', 'DB2_B', 'DB2_B'),
            ('fvc2002_training.csv', 'DB3_B', 'DB3_B'),
            ('shared_training_mapped.csv', 'uareu_sample', 'uareu_sample'),
            ('shared_training_mapped.csv', 'crossmatch_sample', 'crossmatch_sample'),
            ('shared_training_cut.csv', 'crossmatch_sample', 'crossmatch_sample'),
            ('shared_training_cut.csv', 'uareu_sample', 'uareu_sample'),
            ('system_DB2_B.csv', 'DB2_B', 'DB2_B'), ('system_DB3_B_everyday.csv', 'DB3_B', 'DB3_B'),
            ('system_uareu_sample_cut.csv', 'uareu_sample', 'uareu_sample'),
            ('system_crossmatch_sample_everyday.csv', 'crossmatch_sample', 'crossmatch_sample')]
    source = np.array([f'work/stage2/{f}' for f, _, _ in rows], dtype=object)
    sets = crossval.record_sets(source, [db for _, db, _ in rows])
    check('every record takes its set: a pair file\'s by its db column, a system-level file\'s by its name, a '
          'synthetic one none', list(sets) == [s for _, _, s in rows])
    try:
        crossval.record_sets(np.array(['work/stage2/fvc2002_training.csv'], dtype=object), [''])
        refused = False
    except SystemExit:
        refused = True
    check('a real pair record of no known set is refused (it would train every fold)', refused)
    # Weighed as staged.py weighs a stage's records: real impostors of FVC2002
    # at their weight, system-level records marked.
    n = len(rows)
    genuine = np.arange(n) % 2 == 0
    rs = records.RecordSet(np.zeros(n, dtype=records.RECORD_DTYPE), genuine, np.zeros(n, dtype=np.int64),
                           np.zeros(n, dtype=np.int64), source, np.ones(n, dtype=bool))
    files = sorted(set(source))
    scored = np.zeros(n, dtype=int)
    for left in crossval.LEFT_OUT_SETS:
        training, validation = crossval.set_split(sets, left)
        kept = crossval.fold_records(rs, sets, files, left)
        mine = sets == left
        check(f'{left} left out: no record of its pairs or runs trains the fold, every other record does',
              list(kept.source) == list(source[~mine]) and not (training & mine).any())
        fvc_impostor = np.array([os.path.basename(s) == 'fvc2002_training.csv' for s in kept.source]) & ~kept.genuine
        check(f'{left} left out: the kept records weighed as staged.py weighs them',
              np.allclose(kept.base_weight, np.where(fvc_impostor, staged.REAL_IMPOSTOR_WEIGHT, 1.0))
              and list(kept.system) == [os.path.basename(s).startswith('system_') for s in kept.source]
              and kept.system_weight == staged.SYSTEM_DEFAULTS['system_weight'])
        scored += validation
    real_pair = np.isin([f for f, _, _ in rows], staged.REAL_TRAINING_FILES)
    check('over the five folds every real pair is scored exactly once, no synthetic one ever',
          bool((scored[real_pair] == 1).all()) and not scored[~np.array([s != '' for s in sets])].any())


def stage_order():
    """--by-set reads a stage's files in the order staged.py collects and loads
    them (some fits move with the order of their records), and refuses a
    file staged.py does not write."""
    import tempfile
    images = staged.part_images
    staged.part_images = lambda work, name, part: os.path.join(work, 'images', f'{name}_{part}')
    try:
        with tempfile.TemporaryDirectory() as work:
            for shared, everyday in itertools.product((False, True), repeat=2):
                _, files = staged.training_records(os.path.join(work, 'bin', staged.TOOL), work, 1,
                                                   ['list'] * len(staged.REAL_TRAINING_FILES), system=True,
                                                   run_jobs=False, shared_system=shared, system_everyday=everyday)
                names = [os.path.basename(f) for f in files]
                check(f'--by-set reads the files of a stage as staged.py loads them (shared persons\' runs {shared}, '
                      f'everyday {everyday})', crossval.staged_order(sorted(names)) == names)
    finally:
        staged.part_images = images
    try:
        crossval.staged_order(['synthetic_seed1.csv', 'system_DB4_B.csv'])
        refused = False
    except SystemExit:
        refused = True
    check('a record file staged.py does not write is refused', refused)


def attempts_over_stages():
    """--by-set scores every attempt the stages' pair files hold, each once:
    the rematch that only a later stage's values started joins the pair, an
    attempt held twice counts once, an attempt whose records differ between
    stages is refused."""
    import csv
    import tempfile
    header = ['pair', 'pass', 'db', 'genuine', 'stop', 'final_decision', 'decision', 'path_id', 'probe_finger',
              'enrolled_finger'] + [m for m in crossval.evaluate.MEASURES if m not in ('consensus', 'coarse_pairs')]
    header += ['consensus', 'coarse_pairs']

    def row(pair, pass_, score, db='DB1_B', stop='filled'):
        r = {name: 0 for name in header}
        r.update({'pair': pair, 'pass': pass_, 'db': db, 'genuine': 1, 'stop': stop, 'score': score,
                  'probe_finger': 101, 'enrolled_finger': 101})
        return r

    def write(folder, rows):
        os.makedirs(folder)
        with open(os.path.join(folder, 'fvc2002_training.csv'), 'w', newline='') as f:
            w = csv.DictWriter(f, header)
            w.writeheader()
            w.writerows(rows)

    with tempfile.TemporaryDirectory() as work:
        folders = [os.path.join(work, f'stage{s}') for s in (1, 2, 3)]
        write(folders[0], [row(0, 0, 0.5), row(1, 0, 0.25), row(2, 0, 0.0, stop='consensus')])
        write(folders[1], [row(0, 0, 0.5), row(1, 0, 0.25), row(1, 1, 0.125), row(2, 0, 0.0, stop='consensus')])
        r = crossval.read_attempts('fvc2002_training.csv', folders[:2] + [folders[2]])
        got = sorted(zip(r['records'].meta['pair'].tolist(), r['records'].pass_.tolist()))
        check('the stages\' pair files together: every attempt once, the later stage\'s rematch joining its pair '
              f'(got {got})', got == [(0, 0), (1, 0), (1, 1), (2, 0)] and r['keys'].tolist() == [0, 1, 2]
              and r['sets'].tolist() == ['DB1_B'] * 3 and [p['reached'] for p in r['pairs']] == [True, True, False])
        write(folders[2], [row(0, 0, 0.75)])
        try:
            crossval.read_attempts('fvc2002_training.csv', folders)
            refused = False
        except SystemExit:
            refused = True
        check('an attempt whose records differ between stages is refused', refused)


def weight_option():
    """--weights: every group of budget.py once, each weight above 0; repeatable."""
    unmoved = {k: 0.0 for k in budget.SHIFT_GROUPS}
    good = crossval.parse_args(['--by-set', '--weights', 'primary=1,path200=8,second=1',
                                '--weights', 'second=2, primary=3,path200=40'])
    check('--weights is repeatable and takes the groups in any order',
          good.weights == [dict({'primary': 1.0, 'path200': 8.0, 'second': 1.0}, **unmoved),
                           dict({'primary': 3.0, 'path200': 40.0, 'second': 2.0}, **unmoved)])
    check('every shift may be given, 0 or more, and is 0 where left out',
          staged.impostor_weights('primary=1,path200=8,second=1,shift=12.5,shift4=5') == dict(
              {'primary': 1.0, 'path200': 8.0, 'second': 1.0}, **dict(unmoved, shift=12.5, shift4=5.0))
          and staged.impostor_weights('shift=0,primary=1,path200=8,second=1')['shift'] == 0.0)
    check('--by-set without --weights compares the committed values\' weights',
          crossval.parse_args(['--by-set']).weights is None)
    # The weights the committed values were fitted at are those the training
    # log's walk closed on; a training that moves them moves this constant.
    with open(os.path.join(TRAINING, 'TRAINING_LOG.md')) as f:
        closing = [line for line in f if 'steps (' in line and '; impostor weights ' in line]
    check('the committed weights are those the training log\'s walk reached',
          len(closing) == 1 and closing[0].rstrip().endswith(f'impostor weights {budget.fmt(crossval.COMMITTED_WEIGHTS)}.'))
    for text in ('primary=1,path200=8', 'primary=1,path200=8,second=1,second=2', 'primary=1,path200=0,second=1',
                 'primary=1,path200=nan,second=1', 'primary=1,path=8,second=1', 'primary,path200=8,second=1',
                 'primary=1,path200=8,second=1,shift=-1', 'primary=1,path200=8,second=1,shift=inf',
                 'primary=1,path200=8,second=1,shift2=-5'):
        try:
            staged.impostor_weights(text)
            refused = False
        except argparse.ArgumentTypeError:
            refused = True
        check(f'--weights {text} is refused', refused)


if __name__ == '__main__':
    sys.exit(main())
