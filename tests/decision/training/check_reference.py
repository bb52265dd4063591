#!/usr/bin/python3
"""Checks that the Python reference of the match decision (reference.py,
path_tree.py) agrees with the matcher on random records: 100,000 per
evaluator, bit for bit.

  check_reference.py --probe build/rel/bin/kivrel_decision_probe [--count 100000] [--seed 1]

Evaluators and what is compared per record:
  models      path_logit_ic1, path_logit_ic2, aux_logit_model, path3_logit_check,
              logit_check_34, path200_mlp_ic1, path200_mlp_ic2
  lists       reject lists B and A, the post-reject list, the path-200 rule list
  far         check_far_tables, and IsFitFARCondition of every table of the IC type
  dispatcher  reject_classifier_160x36_624 in sequence (the save-rotate state carries
              from record to record): decision, thresholds, save-rotate flags, the
              shifted fields
  pair        second_stage_check, aux_model_check, check34_gate, second_stage_threshold
  tree        match_path_tree
Half of the records of each evaluator lie on or next to the bounds of its
boxes (both sides of every bound, the nearest floats around every decimal
constant), the others spread over and beyond the ranges the matcher produces.

Exit 0 when everything agrees, 1 when something differs, 77 when numpy is
missing (the test is then skipped).
"""
import argparse
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from training_path import TRAINING  # noqa: E402
from check_support import need_numpy, program  # noqa: E402

need_numpy()
import numpy as np  # noqa: E402

import given  # noqa: E402
import path_tree  # noqa: E402
import records  # noqa: E402
import reference  # noqa: E402

F32 = np.float32
ITEM = np.dtype([('v', records.RECORD_DTYPE), ('a', '<i4', (16,))])
assert ITEM.itemsize == 252
RESULTS = 40
GRID = np.array([k / 100 for k in range(0, 101)])


def probe(tool, evaluator, items):
    data = np.uint32(len(items)).tobytes() + items.tobytes()
    out = subprocess.run([tool, evaluator], input=data, capture_output=True, check=True).stdout
    return np.frombuffer(out, dtype='<i4').reshape(len(items), RESULTS)


def f32_bits(values):
    return np.asarray(values, dtype=F32).view('<i4')


# ---- random records ------------------------------------------------------------------------

def near_float(rng, n, centres):
    """Floats on and next to decimal constants: the nearest float32 and up to
    two steps either side."""
    c = np.asarray(centres, dtype=np.float64)[rng.integers(0, len(centres), n)].astype(F32)
    steps = rng.choice([-2, -1, 0, 0, 0, 1, 2], n)
    out = c.copy()
    for k in range(n):
        for _ in range(abs(int(steps[k]))):
            out[k] = np.nextafter(out[k], F32(np.inf if steps[k] > 0 else -np.inf), dtype=F32)
    return out


def base_records(rng, n, wide=True):
    r = np.zeros(n, dtype=records.RECORD_DTYPE)
    ints = {'num1': (0, 65), 'numRe': (0, 65), 'pnoverlp': (0, 260), 'src': (-110, 300), 'blk': (-12, 258),
            'en': (-110, 300), 'Wi': (0, 160), 'Lhs': (-12, 258), 'rot': (-1, 91), 'mag': (380, 650),
            'phi': (-1, 65537), 'simin': (0, 400), 'simre': (0, 400), 'fs': (0, 256), 'ft': (0, 256),
            'match_count': (0, 60), 'rematch_count': (0, 60), 'ridge_probe': (0, 200), 'ridge_enrolled': (0, 200),
            'ridge_diff': (0, 200), 'valley_probe': (0, 200), 'valley_enrolled': (0, 200),
            'valley_diff': (0, 200), 'ori_fold_sd': (0, 60)}
    for name, (lo, hi) in ints.items():
        r[name] = rng.integers(lo, hi, n)
    r['score'] = rng.uniform(0.0, 0.55, n).astype(F32)
    r['overlap'] = rng.uniform(0.0, 1.0, n).astype(F32)
    r['shared_ratio'] = rng.uniform(0.0, 1.0, n).astype(F32)
    for name in ('ori_sd_probe', 'ori_sd_enrolled', 'ori_sd_diff'):
        r[name] = rng.uniform(0, 60, n).astype(F32)
    for name in ('ori_entropy_probe', 'ori_entropy_enrolled', 'ori_entropy_diff'):
        r[name] = rng.uniform(0, 4.2, n).astype(F32)
    for name in ('class_ratio_probe', 'class_ratio_enrolled', 'class_ratio_diff'):
        r[name] = rng.uniform(0, 3, n).astype(F32)
    # decimal constants, on the float nearest to them and next to it
    k = rng.random(n) < 0.3
    r['score'][k] = near_float(rng, int(k.sum()), GRID[:50])
    k = rng.random(n) < 0.3
    r['overlap'][k] = near_float(rng, int(k.sum()), GRID)
    if wide:
        # values beyond what the matcher produces
        k = rng.random(n) < 0.02
        r['mag'][k] = rng.integers(-2**31, 2**31 - 1, int(k.sum()))
        k = rng.random(n) < 0.02
        r['phi'][k] = rng.integers(-2**31, 2**31 - 1, int(k.sum()))
        k = rng.random(n) < 0.01
        r['score'][k] = F32(np.nan)
        k = rng.random(n) < 0.01
        r['num1'][k] = rng.integers(-2**31, 2**31 - 1, int(k.sum()))
        k = rng.random(n) < 0.005
        r['overlap'][k] = F32(np.nan)
    return r


def set_sum_diff(r, k, total, diff):
    """fs and ft with fs + ft = total and fs - ft = diff (or diff - 1 when
    the parities differ)."""
    fs = (total + diff) // 2
    r['fs'][k] = fs
    r['ft'][k] = total - fs


def int_value(rng, op, bound, where):
    """An integer that passes the test (where 'in'), or one on the bound or
    one step past it (where 'edge')."""
    step = int(rng.integers(0, 2))
    if op == '<=':
        return bound - step if where == 'in' else bound + step
    if op == '<':
        return bound - 1 - step if where == 'in' else bound - 1 + step
    if op == '>':
        return bound + 1 + step if where == 'in' else bound + step
    return bound + step if where == 'in' else bound - 1 + step  # '>='


def float_value(rng, op, bound, where):
    """A float32 clearly inside the test, or within two steps of the float
    nearest to the decimal bound."""
    if where == 'edge':
        return near_float(rng, 1, [bound])[0]
    margin = float(rng.uniform(0.001, 0.02))
    return F32(bound - margin if op in ('<=', '<') else bound + margin)


def place(rng, r, k, tests, setters):
    """Puts record k inside every test, then moves one test (most of the
    time) onto its bound or one step past it. tests: (name, op, bound);
    setters: name -> function(record index, value)."""
    edge = int(rng.integers(0, len(tests))) if rng.random() < 0.8 else -1
    for t, (name, op, bound) in enumerate(tests):
        where = 'edge' if t == edge else 'in'
        value = float_value(rng, op, bound, where) if isinstance(bound, float) else int_value(rng, op, bound, where)
        setters.get(name, lambda kk, v, n=name: r[n].__setitem__(kk, v))(k, value)


def record_setters(r, rng):
    """Setters of the derived terms; fs + ft and |fs - ft| go through fs and ft,
    |mag - 512| through mag, blk + Wi through Wi."""
    state = {}

    def set_sum(k, v):
        state['sum'] = v
        set_sum_diff(r, k, v, state.get('diff', int(rng.integers(0, 12))))

    def set_diff(k, v):
        state['diff'] = max(v, 0)
        set_sum_diff(r, k, state.get('sum', int(r['fs'][k]) + int(r['ft'][k])), state['diff'])

    def set_magdev(k, v):
        r['mag'][k] = 512 + (1 if rng.random() < 0.5 else -1) * v

    def set_blk_wi(k, v):
        r['Wi'][k] = v - int(r['blk'][k])

    return {'sum': set_sum, 'diff': set_diff, 'magdev': set_magdev, 'blk_wi': set_blk_wi}


LIST_OPS = {'num1': '<=', 'numRe': '<=', 'score': '>', 'src': '<=', 'blk': '<=', 'en': '<=', 'Lhs': '<=',
            'magdev': '>', 'phi': '>', 'simre': '<=', 'sum': '>', 'diff': '<='}


def near_list_rows(rng, r, k, rows, pnoverlp_op):
    """Records on and next to the bounds of random rows of a reject list."""
    for kk, i in zip(k, rng.integers(0, len(rows), len(k))):
        tests = []
        for name, bound in zip(given.LIST_COLUMNS, rows[i]):
            if bound is not None:
                op = pnoverlp_op if name == 'pnoverlp' else LIST_OPS[name]
                tests.append((name, op, float(bound) if name == 'score' else int(bound)))
        tests.sort(key=lambda t: t[0] == 'diff')  # the sum first: the difference keeps it
        place(rng, r, kk, tests, record_setters(r, rng))


def near_post_reject(rng, r, k):
    for kk, i in zip(k, rng.integers(0, len(given.POST_REJECT_BOXES), len(k))):
        tests = [(name, op, bound) for (name, op), bound in zip(reference.POST_REJECT_TESTS, given.POST_REJECT_BOXES[i])
                 if bound is not None]
        # blk before blk + Wi (which sets Wi), the sum before the difference
        order = {'blk': 0, 'blk_wi': 1, 'sum': 2, 'diff': 3}
        tests.sort(key=lambda t: order.get(t[0], -1))
        place(rng, r, kk, tests, record_setters(r, rng))


def near_path200_rules(rng, r, k):
    for kk, i in zip(k, rng.integers(0, len(given.PATH200_RULE_BOXES), len(k))):
        tests = []
        for name, op, bound in given.PATH200_RULE_BOXES[i]:
            if op == 'outside':
                lo, hi = bound
                tests.append(('mag', '<', lo) if rng.random() < 0.5 else ('mag', '>', hi))
            else:
                tests.append((name, op, bound))
        place(rng, r, kk, tests, record_setters(r, rng))


FAR_NAMES = ['num1', 'numRe', 'score', 'overlap', 'pnoverlp', 'src', 'blk', 'en', 'Wi', 'Lhs', 'rot', 'phi', 'simin',
             'simre', 'magdev', 'blk_wi', 'sum', 'diff']


def near_far_rows(rng, r, k, rows):
    """Records whose false-accept features lie on and next to the bounds of
    random table rows."""
    for kk, i in zip(k, rng.integers(0, len(rows), len(k))):
        tests = []
        for c, bound in enumerate(rows[i]):
            if bound == -1:
                continue
            op = '>=' if c in reference.FAR_LOWER_COLUMNS else '<' if c == 3 else '<='
            tests.append((FAR_NAMES[c], op, int(bound)))
        order = {'blk': 0, 'blk_wi': 1, 'sum': 2, 'diff': 3}
        tests.sort(key=lambda t: order.get(t[0], -1))
        setters = record_setters(r, rng)
        # score and overlap enter as thousandths, truncated
        setters['score'] = lambda kk2, v: r['score'].__setitem__(kk2, F32((v + float(rng.uniform(0, 1))) / 1000))
        setters['overlap'] = lambda kk2, v: r['overlap'].__setitem__(kk2, F32((v + float(rng.uniform(0, 1))) / 1000))
        place(rng, r, kk, tests, setters)


def items_for(r, rng):
    items = np.zeros(len(r), dtype=ITEM)
    items['v'] = r
    return items


# ---- evaluators ----------------------------------------------------------------------------------

def check_models(tool, params, rng, n):
    r = base_records(rng, n)
    items = items_for(r, rng)
    keys = np.array([1, 2, 3, 4, 6, 21, 22, 100, 101, 110, 111, 200, 201, 210, 211, 5, 7, 0])
    a = items['a']
    a[:, 0] = rng.choice([1, 2, 3], n, p=[0.45, 0.45, 0.1])
    a[:, 1] = keys[rng.integers(0, len(keys), n)]
    a[:, 2] = rng.choice([0, 1, 2], n)
    a[:, 3] = rng.choice([0, 1, 2], n)
    a[:, 4] = rng.integers(0, 2, n)
    a[:, 5] = rng.integers(0, 2, n)
    a[:, 6] = rng.choice([200, 199, 0], n, p=[0.9, 0.05, 0.05])
    out = probe(tool, 'models', items)
    exp = np.zeros((n, 7), dtype=np.int64)
    for key in np.unique(a[:, 1]):
        sel = a[:, 1] == key
        exp[sel, 0] = f32_bits(reference.path_logit_ic1(params, r[sel], int(key)))
        for flag in np.unique(a[sel, 2]):
            s2 = sel & (a[:, 2] == flag)
            exp[s2, 1] = f32_bits(reference.path_logit_ic2(params, r[s2], int(key), int(flag)))
    for ic in (1, 2, 3):
        for dd in (0, 1, 2):
            sel = (a[:, 0] == ic) & (a[:, 3] == dd)
            exp[sel, 2] = f32_bits(reference.aux_logit_model(params, r[sel], ic, dd, a[sel, 4], a[sel, 5]))
    exp[:, 3] = reference.path3_logit_check(r, a[:, 3])
    exp[:, 4] = reference.logit_check_34(r)
    for key in np.unique(a[:, 6]):
        sel = a[:, 6] == key
        exp[sel, 5] = f32_bits(reference.path200_mlp(params, r[sel], 1, int(key), 0))
        for flag in (0, 1, 2):
            s2 = sel & (a[:, 2] == flag)
            exp[s2, 6] = f32_bits(reference.path200_mlp(params, r[s2], 2, int(key), flag))
    return compare('models', out[:, :7], exp, ['path_logit_ic1', 'path_logit_ic2', 'aux_logit_model',
                                                 'path3_logit_check', 'logit_check_34', 'path200_mlp_ic1',
                                                 'path200_mlp_ic2'])


def check_lists(tool, params, rng, n):
    r = base_records(rng, n)
    quarter = n // 4
    order = rng.permutation(n)
    near_list_rows(rng, r, order[:quarter // 2], params['list_b'], '<=')
    near_list_rows(rng, r, order[quarter // 2:quarter], params['list_a'], '>')
    near_post_reject(rng, r, order[quarter:quarter + quarter // 2])
    near_path200_rules(rng, r, order[quarter + quarter // 2:2 * quarter])
    items = items_for(r, rng)
    a = items['a']
    a[:, 0] = rng.choice([0, 1, 2, -1, 2**31 - 1, -2**31], n, p=[0.1, 0.4, 0.4, 0.04, 0.03, 0.03])
    a[:, 1] = rng.choice([0, 1, 2, 0x101, 0x201, 0x10101, 0x0001 | (5 << 8), -1], n)
    out = probe(tool, 'lists', items)
    exp = np.stack([reference.reject_rule_list_b(params, r, a[:, 0]), reference.reject_rule_list_a(params, r, a[:, 0]),
                    reference.post_reject_rule_list(r, a[:, 0]), reference.path200_rule_list(r, a[:, 1])], axis=1)
    return compare('lists', out[:, :4], exp, ['reject_rule_list_b', 'reject_rule_list_a', 'post_reject_rule_list',
                                               'path200_rule_list'])


def check_far(tool, params, rng, n):
    ok = True
    for ic in (1, 2):
        r = base_records(rng, n, wide=False)
        tables = [rows for rows in params['far'][str(ic)].values() if rows]
        all_rows = [row for rows in tables for row in rows]
        k = rng.permutation(n)[:n // 2]
        if all_rows:
            near_far_rows(rng, r, k, all_rows)
        items = items_for(r, rng)
        a = items['a']
        a[:, 0] = ic
        a[:, 1] = rng.integers(0, 18, n)
        a[:, 2] = rng.choice([0, 1, 2], n, p=[0.45, 0.45, 0.1])
        a[:, 3] = rng.choice([0, 1, 2], n)
        out = probe(tool, 'far', items)
        exp = np.zeros((n, 1 + len(given.FAR_SLOTS)), dtype=np.int64)
        exp[:, 0] = reference.check_far_tables(params, r, ic, a[:, 1], a[:, 2], a[:, 3])
        features = reference.far_features(r)
        names = []
        for s, (name, *_) in enumerate(given.FAR_SLOTS):
            exp[:, 1 + s] = reference.far_table_hits(features, params['far'][str(ic)].get(name, []))
            names.append(f'IsFitFARCondition {name}')
        ok &= compare(f'far ic_type {ic}', out[:, :1 + len(given.FAR_SLOTS)], exp, ['check_far_tables'] + names)
    return ok


PATHS = [1, 2, 3, 4, 5, 6, 21, 22, 200, 7, 0]


def check_dispatcher(tool, params, rng, n):
    r = base_records(rng, n)
    order = rng.permutation(n)
    near_list_rows(rng, r, order[:n // 8], params['list_b'], '<=')
    near_list_rows(rng, r, order[n // 8:n // 4], params['list_a'], '>')
    near_path200_rules(rng, r, order[n // 4:3 * n // 8])
    path = np.array(PATHS)[rng.integers(0, len(PATHS), n)]
    level = np.array([reference_level(p) for p in path])
    wrong = rng.random(n) < 0.05
    level[wrong] = rng.integers(0, 3, int(wrong.sum()))
    r['path_word'] = (level.astype(np.uint32) << 16) | path.astype(np.uint32)
    r['rot'][rng.random(n) < 0.3] = 80
    items = items_for(r, rng)
    a = items['a']
    ic = rng.choice([1, 2, 3], n, p=[0.48, 0.48, 0.04])
    a[:, 0] = ic
    a[:, 1] = rng.choice([0, 1, 2, 0x101, 0x201, 0x10101, 3], n)
    a[:, 2] = rng.choice([85, 89, 90, 91, 92, 93, 200, -1], n)
    a[:, 3] = rng.choice([60, 74, 75, 96, 100, 101, -5], n)
    a[:, 4] = rng.choice([60, 80, 90, 100, 101, 105, 110, 120, 255], n)
    a[:, 5] = rng.choice([0, 1, 2, 3], n, p=[0.4, 0.25, 0.25, 0.1])
    a[:, 6] = (rng.random(n) < 0.05).astype(np.int32)
    a[:, 7] = rng.integers(0, 2, n)
    a[:, 8] = rng.integers(0, 9, n)
    a[:, 9] = (ic == 1).astype(np.int32)
    a[:, 10] = rng.integers(0, 30, n)
    a[:, 11] = rng.integers(0, 45, n)
    a[:, 12] = level
    a[:, 13] = rng.integers(0, 2, n)
    out = probe(tool, 'dispatcher', items)
    shifted = reference.feature_shift(r, a[:, 5])
    disp = reference.Dispatcher(params, shifted)
    st = reference.DispatcherState()
    exp = np.zeros((n, 11), dtype=np.int64)
    for k in range(n):
        st.ic_type, st.g_td, st.g_stage0_th = int(a[k, 0]), int(a[k, 1]), int(a[k, 2])
        if not st.g_rotate_lowered:
            st.g_stage1_th = int(a[k, 3])
        st.g_stage2_th, st.g_feature_adj = int(a[k, 4]), int(a[k, 5])
        st.g_enroll_verify_flag, st.g_water_flag, st.watsum = int(a[k, 6]), int(a[k, 7]), int(a[k, 8])
        st.g_save_rotate_enable, st.g_matched_sub_id, st.g_sub_tmp_total_cnt = int(a[k, 9]), int(a[k, 10]), int(a[k, 11])
        st.g_save_rotate_succ_flag = 0
        exp[k, 0] = disp.decide(st, k, int(a[k, 12]), int(a[k, 13]))
        exp[k, 1:5] = (st.g_stage0_th, st.g_stage1_th, st.g_rotate_lowered, st.g_save_rotate_succ_flag)
    for c, name in enumerate(('numRe', 'num1', 'blk', 'en', 'Lhs'), start=5):
        exp[:, c] = shifted[name]
    exp[:, 10] = f32_bits(shifted['score'])
    return compare('dispatcher', out[:, :11], exp, ['decision', 'g_stage0_th', 'g_stage1_th', 'g_rotate_lowered',
                                                     'g_save_rotate_succ_flag', 'numRe', 'num1', 'blk', 'en', 'Lhs',
                                                     'score'])


def reference_level(p):
    return {1: 1, 2: 1, 3: 1, 21: 2, 22: 2, 4: 2, 6: 2, 5: 2, 200: 0}.get(int(p), 1)


def check_pair(tool, params, rng, n):
    r = base_records(rng, n)
    items = items_for(r, rng)
    a = items['a']
    a[:, 0] = rng.choice([1, 2, 3], n, p=[0.45, 0.45, 0.1])
    a[:, 1] = rng.choice([50, 60, 80, 100, 101, 110, 120, 255], n)
    a[:, 2] = rng.choice([0, 1, 2, 3, -1], n, p=[0.2, 0.35, 0.35, 0.05, 0.05])
    a[:, 3] = rng.integers(0, 2, n)
    a[:, 4] = rng.integers(0, 2, n)
    a[:, 5] = rng.choice([0, 1, 2, 0x101], n)
    out = probe(tool, 'pair', items)
    exp = np.zeros((n, 4), dtype=np.int64)
    for ic in (1, 2, 3):
        for th in np.unique(a[:, 1]):
            for g_td in np.unique(a[:, 5]):
                sel = (a[:, 0] == ic) & (a[:, 1] == th) & (a[:, 5] == g_td)
                if not sel.any():
                    continue
                rs = r[sel]
                exp[sel, 0] = reference.second_stage_check(params, rs, ic, int(th), a[sel, 2], a[sel, 3], a[sel, 4])
                exp[sel, 1] = reference.aux_model_check(params, rs, ic, a[sel, 2], a[sel, 3], a[sel, 4])
                exp[sel, 2] = reference.check34_gate(rs, ic, int(th), int(g_td), a[sel, 2])
                keys = 100 * a[sel, 2] + 10 * (a[sel, 3] != 0) + (a[sel, 4] != 0)
                exp[sel, 3] = f32_bits([reference.second_stage_threshold(ic, int(k), int(th)) for k in keys])
    return compare('pair', out[:, :4], exp, ['second_stage_check', 'aux_model_check', 'check34_gate',
                                             'second_stage_threshold'])


def check_tree(tool, params, rng, n):
    items = np.zeros(n, dtype=ITEM)
    a = items['a']
    a[:, 0] = rng.integers(0, 40, n)
    a[:, 1] = rng.integers(0, 45, n)
    s = rng.uniform(0, 0.45, n).astype(F32)
    k = rng.random(n) < 0.5
    s[k] = near_float(rng, int(k.sum()), GRID[:46])
    ov = rng.uniform(0, 1, n).astype(F32)
    k = rng.random(n) < 0.5
    ov[k] = near_float(rng, int(k.sum()), [0.3, 0.4, 0.65, 0.7, 0.8, 0.9, 0.94, 0.95, 0.98])
    sr = rng.uniform(0, 1, n).astype(F32)
    k = rng.random(n) < 0.3
    sr[k] = near_float(rng, int(k.sum()), [0.25, 0.31, 0.61, 0.7, 0.81, 0.85])
    a[:, 2], a[:, 3], a[:, 4] = f32_bits(s), f32_bits(ov), f32_bits(sr)
    a[:, 5] = rng.integers(40, 100, n)
    a[:, 6] = rng.integers(40, 100, n)
    out = probe(tool, 'tree', items)
    exp = np.array([0 if p == path_tree.DIRECT else p for p in (
        path_tree.route(int(a[i, 0]), int(a[i, 1]), float(s[i]), float(ov[i]), float(sr[i]), int(a[i, 5]),
                        int(a[i, 6])) for i in range(n))])
    return compare('tree', out[:, :1], exp[:, None], ['match_path_tree'])


def compare(name, got, expected, columns):
    ok = True
    for c, column in enumerate(columns):
        bad = np.nonzero(got[:, c] != expected[:, c])[0]
        if len(bad):
            ok = False
            k = bad[0]
            print(f'{name}: {column} differs on {len(bad)} of {len(got)} records; first: record {k}, matcher '
                  f'{got[k, c]}, reference {expected[k, c]}')
    if ok:
        print(f'{name}: {len(got)} records agree ({", ".join(columns[:8])}{", ..." if len(columns) > 8 else ""})')
    return ok


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--probe', required=True, type=program('kivrel_decision_probe'),
                    help='the kivrel_decision_probe program (build/rel/bin/kivrel_decision_probe)')
    ap.add_argument('--count', type=int, default=100000, help='records per evaluator (default 100000)')
    ap.add_argument('--seed', type=int, default=1, help='seed of the random records (default 1)')
    ap.add_argument('--only', nargs='*', help='evaluators to check (default: all)')
    args = ap.parse_args()
    with open(os.path.join(TRAINING, 'trained_values.json')) as f:
        params = json.load(f)
    checks = {'models': check_models, 'lists': check_lists, 'far': check_far, 'dispatcher': check_dispatcher,
              'pair': check_pair, 'tree': check_tree}
    ok = True
    for name, check in checks.items():
        if args.only and name not in args.only:
            continue
        started = time.time()
        rng = np.random.default_rng([args.seed, len(name)])
        ok &= bool(check(args.probe, params, rng, args.count))
        print(f'  ({time.time() - started:.1f} s)')
    sys.exit(0 if ok else 1)


if __name__ == '__main__':
    main()
