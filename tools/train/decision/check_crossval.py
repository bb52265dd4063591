#!/usr/bin/python3
"""Checks how crossval.py splits the real training pairs: the folds cover
the training fingers in even runs, a fold's values train on no pair that
touches one of its fingers, and over the folds every pair is scored exactly
once.

    /usr/bin/python3 tools/train/decision/check_crossval.py

Exit 0 when every case behaves, 1 otherwise, 77 when numpy is missing
(CTest decision_crossval_folds).
"""
import itertools
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_support import check, finish, need_numpy  # noqa: E402

need_numpy()
import numpy as np  # noqa: E402

import crossval  # noqa: E402


def main():
    fingers = crossval.training_fingers()
    check(f'the split file\'s training fingers are 101-106 (read {fingers})', fingers == list(range(101, 107)))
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
    return finish()


if __name__ == '__main__':
    sys.exit(main())
