#!/usr/bin/python3
"""Checks how evaluate.py compares the decision with the raw measurements:

- a pair whose match ended before the decision has no record fields: it
  ranks below every pair with a record whichever the direction of the
  measurement (its zeros must not look most alike to a measurement where
  lower is more alike), while the measurements taken before the match can
  end (consensus, coarse pairs) keep their values;
- a set's report scores its records under the set's own IC type, whatever
  the tables it prints on the way;
- a comparison where no more impostor pairs reach the decision than the FAR
  lets pass is reported as a forced tie;
- the table of what the lists and tables remove (train.removals, read by
  evaluate.py and system_report.py) is made for each ic_type and mode word.

    /usr/bin/python3 tests/decision/training/check_evaluate.py

Exit 0 when every case behaves, 1 otherwise, 77 when numpy is missing
(CTest decision_evaluation_checks).
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from training_path import TRAINING  # noqa: E402
from check_support import check, finish, need_numpy  # noqa: E402

need_numpy()
import numpy as np  # noqa: E402

import evaluate  # noqa: E402
import records  # noqa: E402
import train  # noqa: E402


def pair(key, genuine, reached, score, consensus):
    measures = {m: 0.0 for m in evaluate.MEASURES}
    if reached:
        measures.update(score=score, numRe=10.0)
    measures['consensus'] = consensus
    return {'key': key, 'genuine': genuine, 'final': 0, 'path': None, 'reached': reached, 'measures': measures}


def unreached_pairs_rank_last():
    # Reached genuine pairs are close (score 0.1), reached impostors far (0.3);
    # ten genuine pairs never reached the decision and carry zeros in their
    # record fields (a block dissimilarity above the limit ended them after a
    # consensus of 7).
    pairs = [pair(k, True, True, 0.1, 6) for k in range(10)]
    pairs += [pair(10 + k, True, False, 0.0, 7) for k in range(10)]
    pairs += [pair(20 + k, False, True, 0.3, 5) for k in range(10)]
    pairs += [pair(30 + k, False, False, 0.0, 2) for k in range(90)]
    _, ranked = evaluate.best_measure(pairs, 0.0)
    by_label = {label: frr for frr, label in ranked}
    check('-score accepts the ten close genuine pairs and none without a record', by_label['-score'] == 0.5)
    check('score (higher is alike) accepts no pair without a record either', by_label['score'] == 1.0)
    check('consensus ranks every pair by its own value', by_label['consensus'] == 0.0)
    v = evaluate.measure_values(pairs, 'score', -1)
    check('a pair without a record is below every pair with one', v[10:20].max() < v[20:30].min())


class FakeRecords:
    def __init__(self, keys, genuine):
        self.meta = {'pair': np.array(keys)}
        self.genuine = np.array(genuine)
        self.filled = np.ones(len(keys), dtype=bool)

    def subset(self, mask):
        return self


def report_uses_its_ic_type(ic, reached_impostors, far_allowed_note):
    """Runs report_set on a small set with the evaluators replaced by stubs
    that note the IC type they are given."""
    keys = list(range(8))
    genuine = [True] * 4 + [False] * 4
    rows = [{'pair': str(k), 'genuine': '1' if g else '0', 'final_decision': '0', 'decision': '0', 'path_id': '0',
             'stop': 'filled' if (g or k - 4 < reached_impostors) else 'few_inliers',
             **{m: '1' for m in evaluate.MEASURES}} for k, g in zip(keys, genuine)]
    seen = []
    saved = {name: getattr(evaluate, name) for name in ('decision_points', 'pair_scores')}
    saved_read = evaluate.records.read_csv, evaluate.records.read_rows
    saved_removals = evaluate.train.removals
    try:
        evaluate.records.read_rows = lambda path: rows
        evaluate.records.read_csv = lambda path: FakeRecords(keys, genuine)
        # The lists print a row per IC type and mode word, ending with ic_type 2.
        evaluate.train.removals = lambda rs, params, ic_own=1: ([[1, 0] + [0] * 8, [2, 1] + [0] * 8], 1.0)
        evaluate.decision_points = lambda pairs, rs, params, ic=1: seen.append(('points', ic)) or []
        evaluate.pair_scores = lambda pairs, rs, params, ic=1: (seen.append(('scores', ic)) or
                                                                np.array([5.0, 4.0, 0.0, 0.0, 1.5, 1.2, 0.0, 0.0]))
        md = []
        fixed = {far: (4.0, 0.0, 0.0) for far in evaluate.FAR_TARGETS}
        evaluate.report_set('set', 'records.csv', ['tool'], {}, fixed, md, ic)
    finally:
        for name, f in saved.items():
            setattr(evaluate, name, f)
        evaluate.records.read_csv, evaluate.records.read_rows = saved_read
        evaluate.train.removals = saved_removals
    check(f'ic_type {ic}: decision points and scores are taken under ic_type {ic}',
          seen and all(v == ic for _, v in seen))
    text = '\n'.join(md)
    check(f'ic_type {ic}, {reached_impostors} impostor pairs reached: forced tie '
          + ('reported' if far_allowed_note else 'not reported'), ('the tie is forced' in text) == far_allowed_note)


def removal_table():
    # Two genuine and two impostor records (all fields zero); the committed values.
    n = 4
    genuine = np.array([True, True, False, False])
    meta = {name: np.full(n, -1, dtype=np.int64) for name in records.META_INT}
    meta['decision'] = np.zeros(n, dtype=np.int64)
    rs = records.RecordSet(np.zeros(n, dtype=records.RECORD_DTYPE), genuine, np.zeros(n, dtype=np.int64),
                           np.zeros(n, dtype=np.int64), np.array(['r.csv'] * n, dtype=object), np.ones(n, dtype=bool),
                           meta)
    with open(os.path.join(TRAINING, 'trained_values.json')) as f:
        params = json.load(f)
    try:
        lines, agree = train.removals(rs, params)
    except Exception as e:  # noqa: BLE001 - the check reports any failure of the table
        check(f'the removal table is made ({type(e).__name__}: {e})', False)
        return
    check('the removal table has a row per ic_type and mode word, each with both classes\' counts',
          [row[:2] for row in lines] == [[1, 0], [1, 1], [2, 0], [2, 1]] and all(len(row) == 10 for row in lines))
    check('every count lies within its class\'s two records, and the agreement is a share',
          all(0 <= v <= 2 for row in lines for v in row[2:]) and 0.0 <= agree <= 1.0)


def main():
    unreached_pairs_rank_last()
    removal_table()
    # 4 impostor pairs: a FAR of 1 % lets none pass, so a tie is forced only
    # when no impostor pair reaches the decision.
    report_uses_its_ic_type(1, 0, True)
    report_uses_its_ic_type(1, 2, False)
    report_uses_its_ic_type(2, 2, False)
    return finish()


if __name__ == '__main__':
    sys.exit(main())
