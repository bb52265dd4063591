#!/usr/bin/python3
"""Checks how crossval.py splits the real training pairs: the folds cover
the FVC2002 training fingers in even runs and deal out the training persons
of the two shared sets, a person's fingers fold together on both sensors, a
fold's values train on no pair that touches one of its fingers or persons,
over the folds every pair is scored exactly once, and the system-level
records fold by the finger or person behind the record tool's number.

    /usr/bin/python3 tools/train/decision/check_crossval.py

Exit 0 when every case behaves, 1 otherwise, 77 when numpy is missing
(CTest decision_crossval_folds).
"""
import itertools
import os
import sys
import types

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_support import check, finish, need_numpy  # noqa: E402

need_numpy()
import numpy as np  # noqa: E402

import crossval  # noqa: E402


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


if __name__ == '__main__':
    sys.exit(main())
