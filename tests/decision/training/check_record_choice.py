#!/usr/bin/python3
"""Checks which records a logistic set learns from (train.choose_records):
its own records where they hold enough of both classes, a short class
borrowed alone from the first wider candidate that has enough of it, and,
for the sets after the dispatcher (scarce), never a record outside the
records the dispatcher accepted: a class short there is taken as it is,
and a class absent there leaves nothing to fit, so the set keeps its
values. That keeps a set from jumping when the accepted impostor records
fall from 5 to 4: it once learned every impostor record of the training
then, and rejected most genuine attempts.

    /usr/bin/python3 tests/decision/training/check_record_choice.py

Exit 0 when every case behaves, 1 otherwise, 77 when numpy is missing
(CTest decision_record_choice).
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import training_path  # noqa: E402,F401 - puts tools/train/decision on sys.path
from check_support import check, finish, need_numpy  # noqa: E402

need_numpy()
import numpy as np  # noqa: E402

import train  # noqa: E402


def mask_of(n, idx):
    m = np.zeros(n, dtype=bool)
    m[list(idx)] = True
    return m


def choice_cases():
    # 40 records: 0-19 genuine, 20-39 impostor. The set's own records hold
    # genuine 0-9 and the impostors named per case; the wider candidate is
    # 0-29 (impostors 20-29), the widest every record.
    y = np.array([True] * 20 + [False] * 20)
    n = len(y)
    wide = mask_of(n, range(30))
    every = np.ones(n, dtype=bool)

    own = mask_of(n, list(range(10)) + list(range(20, 26)))
    m, _ = train.choose_records([('own', own), ('wide', wide), ('every', every)], y)
    check('own records with enough of both classes are taken as they are', np.array_equal(m, own))

    own = mask_of(n, list(range(10)) + [20, 21])
    m, label = train.choose_records([('own', own), ('wide', wide), ('every', every)], y)
    check('a short impostor class is borrowed from the first candidate with enough, the genuine records kept',
          np.array_equal(m, mask_of(n, list(range(10)) + list(range(20, 30)))) and 'impostor records of wide' in label)

    # The wider candidates hold 3 impostor records (20-22), fewer than 5.
    accepted = mask_of(n, list(range(20)) + [20, 21, 22])
    own = mask_of(n, range(10))
    m, label = train.choose_records([('own', own), ('accepted', accepted)], y, scarce=True)
    check('after the dispatcher a short class is taken from the accepted records however few, none from outside',
          np.array_equal(m, mask_of(n, list(range(10)) + [20, 21, 22])) and 'the only 3 impostor' in label)
    m, label = train.choose_records([('own', own), ('accepted', mask_of(n, range(20)))], y, scarce=True)
    check('after the dispatcher no accepted impostor record leaves nothing to fit', m is None and 'no impostor' in label)
    few = np.array([True] * 20 + [False] * 3 + [True] * 17)
    m, _ = train.choose_records([('own', own), ('every', every)], few)
    check('before the dispatcher a class short everywhere falls back to every record', np.array_equal(m, every))


class Dispatch:
    """Stands in for the decision's simulation: every record takes the
    dispatcher's decision and the second stage's that the case gives."""
    decision = None

    def __init__(self, params, rs, paths, ic, g_td, stop='final'):
        self.dispatch = self.second = Dispatch.decision


class Records:
    """The fields the second stage's training reads."""

    def __init__(self, x, genuine):
        n = len(genuine)
        self.genuine = np.array(genuine, dtype=bool)
        self.pass_ = np.zeros(n, dtype=np.int64)
        self.alt_adopted = np.zeros(n, dtype=np.int64)
        self.records = {'phi': np.zeros(n, dtype=np.int64), 'mag': np.full(n, 512, dtype=np.int64), 'x': x}


def second_stage_cases():
    """The second-stage sets after a walk's step where the dispatcher lets
    3 impostor records through, then none: the sets learn those 3 against
    the genuine records, then keep what they hold; the impostor records the
    dispatcher rejected are never learned (they once made every set of the
    step learn the whole impostor population and reject most genuine
    attempts)."""
    rng = np.random.default_rng(7)
    genuine = [True] * 300 + [False] * 3000
    x = np.concatenate([rng.normal(1.0, 1.0, (300, 4)), rng.normal(0.0, 1.0, (3000, 4))]).astype(np.float32)
    rs = Records(x, genuine)
    real_simulation, real_inputs = train.Simulation, train.reference.logit_inputs
    train.Simulation = Dispatch
    train.reference.logit_inputs = lambda records: records['x']
    try:
        start = {'logit_ic1': {str(k): {'weight': [9.0] * 4} for k in train.PAIR_KEYS},
                 'aux': {'1': {'weight': [9.0] * 7}}}
        d = np.zeros(len(genuine), dtype=np.int64)
        d[:300] = 1
        d[300:303] = 1
        Dispatch.decision = d
        params = {k: dict(v) for k, v in start.items()}
        lines = []
        train.train_second_stage(params, rs, None, lines.append, ics=(1,), impostor_weight=40.0)
        s = params['logit_ic1']['100']
        mask = np.zeros(len(genuine), dtype=bool)
        mask[:303] = True
        want, _ = train.logit_set(x[mask], rs.genuine[mask], train.given.BIAS_IC1[100],
                                  train.weigh_impostors(None, rs.genuine[mask], 40.0))
        check('3 accepted impostor records: the set learns them against its genuine records, and no other',
              np.allclose(s['weight'], want['weight']) and any('the only 3 impostor records' in t for t in lines))

        d[300:303] = 0
        params = {k: dict(v) for k, v in start.items()}
        lines = []
        train.train_second_stage(params, rs, None, lines.append, ics=(1,), impostor_weight=40.0)
        check('no accepted impostor record: every second-stage set and the auxiliary set keep their values',
              params == start and sum('kept (no impostor record' in t for t in lines) == len(train.PAIR_KEYS) + 1)
    finally:
        train.Simulation, train.reference.logit_inputs = real_simulation, real_inputs


def main():
    choice_cases()
    second_stage_cases()
    return finish()


if __name__ == '__main__':
    sys.exit(main())
