#!/usr/bin/python3
"""Trains the values of the match decision that the design leaves to us and
writes them as generated C++ sources (see README.md).

Order, as the decision depends on itself:
  1. the primary decision paths' logistic sets (records by path);
  2. the path-200 networks (records the tree sends to path 200 and records
     whose primary path rejected them);
  3. the second-stage sets (keys 100 d + 10 pass + alt_adopted) and the
     auxiliary model, on the records the dispatcher accepted;
  4. collect again through the whole decision: reject list B from the false
     accepts that reach the final lists, list A from those that list B lets
     pass, then the false-accept tables from the false accepts that reach
     each table.

Logistic sets: float32 means and deviations of the set's records, weights by
L2-regularised logistic regression with the given bias held fixed. Boxes:
grown around each false accept so that no genuine training record lies in
the box, snapped to the grids and ranges of the design, distinct and none
inside another, at most the design's count; where fewer useful boxes exist,
the log says so and no box is added to fill the count.
"""
import argparse
import hashlib
import json
import os
import platform
import subprocess
import sys
import time

import numpy as np

import boxes
import export
import given
import path_tree
import records
import reference
import table_properties

SEED = 20261215
TRAIN_RUN = {'seed': 1, 'fingers': 100, 'impostor-fingers': 20}
HELDOUT_RUN = {'seed': 2, 'fingers': 40, 'impostor-fingers': 10}
L2 = 1e-2            # regularisation of the logistic sets (mean loss + L2 / 2 |w|^2)
MIN_CLASS = 5        # records of each class a set needs before it stops borrowing records
DEV_FLOOR = 1e-6     # a deviation below this is a constant input: 1 is used
FIT_ITERATIONS = 100  # Newton steps of a logistic fit
FIT_SETTLED = 1e-10   # a step that moves no weight by this much ends the fit as settled
NETWORK_L2 = 1e-3    # regularisation of a path-200 network's free weights (mean loss + L2 |w|^2)
PRIMARY_IC1 = [1, 2, 4, 21, 22]          # key 3 is given in full
PRIMARY_IC2 = [1, 2, 3, 4, 6, 21, 22]
REMATCH_IC2 = [2, 3, 6, 21, 22]
PAIR_KEYS = [100, 101, 110, 111, 200, 201, 210, 211]
# Thresholds under which the lists and tables collect false accepts: the
# default, and 60, where every strong threshold of the paths is at its
# floor 0.9 and every weak one at 0.75 (the loosest the decision gets).
COLLECT_TH = (100, 60)
LEVEL = {1: 1, 2: 1, 3: 1, 21: 2, 22: 2, 4: 2, 6: 2, 5: 2, 200: 0}
F32 = np.float32


class Log:
    def __init__(self):
        self.lines = []

    def __call__(self, text=''):
        print(text, flush=True)
        # detail lines become list items of the Markdown log
        self.lines.append('- ' + text[2:] if text.startswith('  ') else text)


# ---- inputs -----------------------------------------------------------------------------

def sha256_file(path):
    h = hashlib.sha256()
    with open(path, 'rb') as f:
        for chunk in iter(lambda: f.read(1 << 20), b''):
            h.update(chunk)
    return h.hexdigest()


def bench_args(run):
    return ['--fingers', str(run['fingers']), '--impostor-fingers', str(run['impostor-fingers']),
            '--seed', str(run['seed'])]


def run_bench(bench, run, out):
    cmd = [bench] + bench_args(run) + ['--csv', out]
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    return 'kivrel_match_geometry_bench ' + ' '.join(bench_args(run))


def load(paths):
    sets = [records.read_csv(p) for p in paths]
    rs = records.concatenate(sets)
    return rs.subset(rs.filled)


# ---- logistic sets -------------------------------------------------------------------------

def standardisation(x):
    mean = x.astype(np.float64).mean(axis=0).astype(F32)
    dev = x.astype(np.float64).std(axis=0).astype(F32)
    constant = dev < DEV_FLOOR
    dev[constant] = F32(1.0)
    return mean, dev, int(constant.sum())


def fixed_bias_loss(xs, y, w, bias, lam, sample=None):
    """The objective fit_fixed_bias minimises: the mean log-loss (weighted by
    sample where given) plus lam / 2 |w|^2, computed without overflow."""
    z = xs @ w + bias
    loss = y * np.logaddexp(0.0, -z) + (1.0 - y) * np.logaddexp(0.0, z)
    mean = loss.mean() if sample is None else (sample * loss).sum() / sample.sum()
    return mean + 0.5 * lam * (w @ w)


def fit_fixed_bias(xs, y, bias, lam=L2, iterations=FIT_ITERATIONS, sample=None):
    """Weights of a logistic model with the bias held fixed: Newton steps on
    the mean log-loss (weighted by sample where given) plus lam / 2 |w|^2.
    Returns the weights and the largest change of the last step: below
    FIT_SETTLED the steps settled; above it the weights are the last of steps that
    still swing (a far given bias saturates the model at w = 0, where the
    full step overshoots), not a minimum, and the caller says so."""
    n, d = xs.shape
    w = np.zeros(d)
    moved = np.inf
    for _ in range(iterations):
        z = xs @ w + bias
        with np.errstate(over='ignore'):
            p = 1.0 / (1.0 + np.exp(-z))
        if sample is None:
            grad = xs.T @ (p - y) / n + lam * w
            hess = (xs * (p * (1 - p))[:, None]).T @ xs / n + lam * np.eye(d)
        else:
            total = sample.sum()
            grad = xs.T @ (sample * (p - y)) / total + lam * w
            hess = (xs * (sample * p * (1 - p))[:, None]).T @ xs / total + lam * np.eye(d)
        step = np.linalg.solve(hess, grad)
        w -= step
        moved = np.abs(step).max()
        if moved < FIT_SETTLED:
            break
    return w, moved


def logit_set(x, y, bias, sample=None):
    """A logistic set fitted to the records x, y with the given bias, and the
    remarks its log line carries: inputs taken as constant, and a fit whose
    steps did not settle (with its objective, so the log shows how far from
    a minimum it stands)."""
    mean, dev, constant = standardisation(x)
    xs = ((x - mean) / dev).astype(np.float64)
    yy = y.astype(np.float64)
    w, moved = fit_fixed_bias(xs, yy, float(F32(bias)), sample=sample)
    remarks = f'; {constant} constant inputs (deviation 1)' if constant else ''
    if moved >= FIT_SETTLED:
        remarks += (f'; NOT SETTLED: its Newton steps still move a weight by {moved:.3g} after {FIT_ITERATIONS} '
                    f'(objective {fixed_bias_loss(xs, yy, w, float(F32(bias)), L2, sample):.4g} at the last step)')
    return {'mean': [float(v) for v in mean], 'dev': [float(v) for v in dev],
            'weight': [float(v) for v in w.astype(F32)], 'bias': float(F32(bias))}, remarks


def enough(y):
    return int(y.sum()) >= MIN_CLASS and int((~y).sum()) >= MIN_CLASS


def choose_records(candidates, y_all, scarce=False):
    """The set's own records (the first candidate) where they hold enough of
    both classes. Where a class is short, only that class is borrowed: from
    the first later candidate with enough of it (the set keeps its own
    records of the other class, so that it learns its own genuine records
    against the impostors that reach the decision elsewhere). The label says
    what the set took.

    Where no candidate holds enough of a class, the set takes every record of
    the last candidate. With scarce, the last candidate is the whole
    population the set will ever judge, so a class short there is taken as
    it is, however few its records (records outside it would teach the set a
    population it never sees); where it holds none, the mask is None: there
    is nothing of that class to learn from."""
    own_label, own = candidates[0]
    if enough(y_all[own]):
        return own, own_label
    mask = own.copy()
    parts = []
    for cls, name in ((True, 'genuine'), (False, 'impostor')):
        have = int((y_all[own] == cls).sum())
        if have >= MIN_CLASS:
            continue
        for label, cand in candidates[1:]:
            if int((y_all[cand] == cls).sum()) >= MIN_CLASS:
                mask |= cand & (y_all == cls)
                parts.append(f'{name} records of {label}')
                break
        else:
            if scarce:
                last_label, last = candidates[-1]
                count = int((y_all[last] == cls).sum())
                if count == 0:
                    return None, f'no {name} record in {last_label}'
                mask |= last & (y_all == cls)
                parts.append(f'the only {count} {name} records of {last_label}')
    if not scarce and not enough(y_all[mask]):
        return candidates[-1][1], f'{candidates[-1][0]} (too few of its own: {describe(y_all[own])})'
    return mask, f'{own_label} with {" and ".join(parts)} (its own: {describe(y_all[own])})'


def sample_weights(rs, mask):
    """Fit weights of the records of mask, or None where every record counts
    once. A pair record weighs its rs.base_weight where the set carries one
    (weigh_real_impostors), else 1. A record set may carry system-level
    records (rs.system, a mask) with a weight of their own
    (rs.system_weight); each class is then scaled back to the weight its
    pair records have, so that the extra records shape the fit without
    moving the balance of the classes that the fixed biases were given for.
    A class with no pair record keeps its weights."""
    system = getattr(rs, 'system', None)
    base = getattr(rs, 'base_weight', None)
    if system is None and base is None:
        return None
    y = rs.genuine[mask]
    sys_ = np.zeros(len(y), dtype=bool) if system is None else system[mask]
    weight = float(getattr(rs, 'system_weight', 1.0))
    sample = np.where(sys_, weight, 1.0 if base is None else base[mask])
    for cls in (True, False):
        sel = y == cls
        pairs = float(sample[sel & ~sys_].sum())
        total = sample[sel].sum()
        if pairs and total > 0:
            sample[sel] *= pairs / total
    return sample


def weigh_real_impostors(rs, files, real_names, weight):
    """Gives every impostor record of the files of files named in real_names
    (the real window pairs; one name or a list) the fit weight `weight`: more
    impostor windows per probe than the cut's default show the fits more
    kinds of real impostor, and a weight of default / used keeps the class at
    the weight it had with the default."""
    names = [real_names] if isinstance(real_names, str) else list(real_names)
    real = [f for f in files if os.path.basename(f) in names]
    rs.base_weight = np.where(np.isin(rs.source, real) & ~rs.genuine, weight, 1.0)
    return rs


def describe(y):
    return f'{len(y)} records ({int(y.sum())} genuine, {int((~y).sum())} impostor)'


# ---- simulation of the decision ---------------------------------------------------------------

def first_far_types(r, d, pass_, alt):
    """The false-accept table type each accepted record meets first (-1:
    none) and which accepted records are of the rematch pass: pass 0 by
    (alt, d), pass 1 type 14 or 15 by num1 (then 4 to 11 after it)."""
    far_type = np.full(len(r), -1)
    first = np.where(alt == 1, np.where(d == 1, 0, 1), np.where(d == 1, 2, 3))
    far_type[(pass_ == 0) & (d > 0)] = first[(pass_ == 0) & (d > 0)]
    rematch = (pass_ != 0) & (d > 0)
    x = r['num1'].astype(np.int64)
    far_type[rematch] = np.where((x >= 5) & (x <= 7), 14, 15)[rematch]
    return far_type, rematch


class Simulation:
    """The decision of every record under one ic_type and mode word, as the
    pair match takes it: path tree, dispatcher (primary path, then path 200),
    second-stage model, post-reject list, auxiliary model, 34-input check and
    the false-accept tables. Records of the second pass take the rematch's
    table types."""

    def __init__(self, params, rs, paths, ic_type, g_td, th=100, stop='final'):
        """stop: 'primary' ends after the primary paths, 'second' after the
        second-stage model, 'final' runs everything."""
        self.rs, self.ic = rs, ic_type
        n = len(rs)
        r = rs.records
        disp = reference.Dispatcher(params, r)
        st = reference.DispatcherState(ic_type=ic_type, g_td=g_td, g_stage2_th=th,
                                       g_save_rotate_enable=1 if ic_type == 1 else 0)
        self.primary = np.zeros(n, dtype=np.int64)
        self.dispatch = np.zeros(n, dtype=np.int64)
        self.fell_to_200 = np.zeros(n, dtype=bool)
        self.list_input = np.zeros(n, dtype=np.int64)
        list_seen = []
        disp.list_inputs = list_seen
        for k in range(n):
            p, pass_ = paths[k], int(rs.pass_[k])
            if p == path_tree.DIRECT:
                d = 1
            else:
                d = 0
                if p != 200:
                    d = disp.decide(st, k, LEVEL[p], pass_, path=p)
                    self.primary[k] = d
                if d == 0:
                    self.fell_to_200[k] = True
                    if stop != 'primary':
                        d = disp.decide(st, k, 0, pass_, path=200)
            self.dispatch[k] = d
        if stop == 'primary':
            return
        for k, d_in in list_seen:
            self.list_input[k] = max(self.list_input[k], d_in)
        d = self.dispatch.copy()
        alt, pass_ = rs.alt_adopted, rs.pass_
        # second-stage model
        second = reference.second_stage_check(params, r, ic_type, th, d, pass_, alt)
        self.second = second
        if stop == 'second':
            return
        d = second.copy()
        if g_td & 0xFF == 1:
            post = reference.post_reject_rule_list(r, d)
            sel = (pass_ == 0) & (alt == 1)
            d[sel] = post[sel]
        self.post = d.copy()
        dev = np.abs(r['mag'].astype(np.int64) - 512)
        self.aux_input = (d > 0) & ((r['phi'] > 7999) | (dev > 24))
        d = reference.aux_model_check(params, r, ic_type, d, pass_, alt)
        d = reference.check34_gate(r, ic_type, th, g_td, d)
        self.before_far = d.copy()
        mode = g_td & 0xFF
        far_type, rematch = first_far_types(r, d, pass_, alt)
        self.far_type_first = far_type.copy()
        d = reference.check_far_tables(params, r, ic_type, far_type, np.full(n, mode), d)
        second_type = np.full(n, -1)
        base = np.where(far_type == 14, 4, 8)
        offset = np.where(alt == 1, np.where(d == 1, 0, 1), np.where(d == 1, 2, 3))
        sel = rematch & (d > 0)
        second_type[sel] = (base + offset)[sel]
        self.far_type_second = second_type
        self.far_input_second = d.copy()
        d = reference.check_far_tables(params, r, ic_type, second_type, np.full(n, mode), d)
        self.final = d


# ---- boxes ----------------------------------------------------------------------------------

def list_columns(name):
    ranges = given.LIST_B_RANGES if name == 'b' else given.LIST_A_RANGES
    score_grid = [round(k / 100, 2) for k in range(4, 40)]
    phi_grid = None if name == 'b' else [5 * k - 1 for k in range(0, 12183)]
    kinds = {'num1': 'le', 'numRe': 'le', 'score': 'gt', 'pnoverlp': 'le' if name == 'b' else 'gt', 'src': 'le',
             'blk': 'le', 'en': 'le', 'Lhs': 'le', 'magdev': 'gt', 'phi': 'gt', 'simre': 'le', 'sum': 'gt',
             'diff': 'le'}
    cols = []
    for c in given.LIST_COLUMNS:
        lo, hi = ranges[c]
        grid = score_grid if c == 'score' else phi_grid if c == 'phi' else None
        cols.append(boxes.Column(c, kinds[c], lo, hi, grid=grid, optional=(c == 'magdev')))
    return cols


def list_values(r):
    t = reference._terms(r)
    return np.stack([t[c].astype(np.float64) for c in given.LIST_COLUMNS], axis=1)


FAR_KINDS = ['le', 'le', 'ge', 'lt', 'le', 'le', 'le', 'le', 'le', 'le', 'ge', 'ge', 'le', 'le', 'ge', 'le', 'ge', 'le']


def far_columns():
    cols = []
    for c, kind in enumerate(FAR_KINDS):
        lo, hi = {'le': (0, 30999), 'lt': (1, 30999), 'ge': (-1, 32767)}[kind]
        cols.append(boxes.Column(str(c), kind, lo, hi, optional=True))
    return cols


def list_rows_from_boxes(found):
    rows = []
    for b in found:
        num1, numRe = b[0], b[1]
        if num1 > numRe:   # every row bounds num1 no higher than numRe
            b = list(b)
            b[0] = numRe
        rows.append(tuple(None if v is None else (float(v) if i == 2 else int(v)) for i, v in enumerate(b)))
    return rows


def shrink_to_seeds(cols, row, seeds):
    """The row tightened, column by column, to the false accepts it holds; None
    when it holds none or a bound cannot be written."""
    held = seeds[boxes.holds(cols, seeds, list(row))]
    if len(held) == 0:
        return None
    box = []
    for c, (col, bound) in enumerate(zip(cols, row)):
        if bound is None:
            box.append(None)
            continue
        tight = col.tightest(float(held[:, c].max() if col.kind in ('le', 'lt') else held[:, c].min()))
        if isinstance(tight, str):
            return None
        box.append(tight)
    return list_rows_from_boxes([box])[0]


def keep_stated(name, cols, head, tail, candidates, seeds):
    """The candidate rows, in order, that the list takes without breaking a
    property the design states of it (table_properties.py): a row that would
    break one is shrunk to the false accepts it holds, and left out when that
    does not mend it. Returns (rows, shrunk, left out)."""
    kept, shrunk, left_out = [], 0, 0
    for row in candidates:
        if not table_properties.list_breaks(name, head + kept + [row] + tail):
            kept.append(row)
            continue
        tight = shrink_to_seeds(cols, row, seeds)
        if tight is not None and not table_properties.list_breaks(name, head + kept + [tight] + tail):
            kept.append(tight)
            shrunk += 1
        else:
            left_out += 1
    return kept, shrunk, left_out


def grow_list(name, seeds, genuine_values, rng, limit, log, head, tail, budget=0):
    cols = list_columns(name)
    found, cover, unboxable = boxes.grow_boxes(cols, seeds, genuine_values, rng, limit=limit, budget=budget)
    useful = []
    for b in list_rows_from_boxes(found):
        vals = [None if v is None else v for v in b]
        if boxes.holds(cols, seeds, vals).any():
            useful.append(b)
    rows, shrunk, left_out = keep_stated(name, cols, head, tail, useful, seeds)
    held = 'a genuine record' if not budget else f'more than {budget} genuine records'
    log(f'  {len(seeds)} false accepts: {unboxable[0]} outside the ranges of the list\'s bounds, {unboxable[1]} '
        f'where even the tightest box holds {held}; {len(useful)} useful boxes (the list has room for '
        f'{limit} trained rows), of which {shrunk} shrunk to the false accepts they hold and {left_out} left out '
        f'to keep what the design states of the list (counts per value and kind, ranges, containment); '
        f'{len(rows)} rows kept')
    return rows


def grow_far(seeds, genuine_features, rng, limit, budget=0):
    cols = far_columns()
    found, cover, unboxable = boxes.grow_boxes(cols, seeds.astype(np.float64), genuine_features, rng, limit=limit,
                                               budget=budget)
    rows = []
    for b in found:
        # -1 reads as "no bound": an upper bound of exactly -1 cannot be written.
        if any(FAR_KINDS[c] == 'le' and v == -1 for c, v in enumerate(b)):
            continue
        rows.append([-1 if v is None else int(v) for v in b])
    return rows, unboxable


# ---- the run ----------------------------------------------------------------------------------

def routes(rs):
    """The path of every record: the one the pair match took where the record
    file says (path_id, 0 for the direct accept), else the path tree's."""
    ids = rs.meta['path_id']
    return [path_tree.route_record(v) if ids[k] < 0 else path_tree.DIRECT if ids[k] == 0 else int(ids[k])
            for k, v in enumerate(rs.records)]


def removals(rs, params, ic_own=1):
    """What the lists and tables remove in the Python reference, rows of the
    records, per ic_type and mode word (g_stage2_th 100)."""
    lines = []
    paths = routes(rs)
    agree = None
    for ic in (1, 2):
        for g_td in (0, 1):
            sim = Simulation(params, rs, paths, ic, g_td)
            row = [ic, g_td]
            for cls in (True, False):
                sel = rs.genuine == cls
                lists = int(((sim.list_input > 0) & (sim.dispatch == 0) & sel).sum())
                far_reject = int(((sim.before_far > 0) & (sim.final == 0) & sel).sum())
                far_demote = int(((sim.before_far == 1) & (sim.final == 2) & sel).sum())
                accepted = int(((sim.final > 0) & sel).sum())
                row += [accepted, lists, far_reject, far_demote]
            lines.append(row)
            if ic == ic_own and g_td == 0:
                agree = float((sim.final == rs.meta['decision']).mean()) if len(rs) else 1.0
    return lines, agree


def empty_params():
    return {'logit_ic1': {}, 'logit_ic2_path': {}, 'logit_ic2_rematch': {}, 'logit_ic2_pair': {}, 'aux': {},
            'path200': {}, 'list_b': [], 'list_a': [], 'far': {'1': {}, '2': {}}}


def key3_set():
    mean, dev, weight = zip(*given.KEY3_IC1)
    return {'mean': [float(F32(v)) for v in mean], 'dev': [float(F32(v)) for v in dev],
            'weight': [float(F32(v)) for v in weight], 'bias': float(F32(given.BIAS_IC1[3]))}


def train_primary(params, rs, paths, log, ics=(1, 2), impostor_weight=1.0):
    """ics: the IC types whose sets train on these records (the others keep
    theirs); impostor_weight multiplies the fit weight of every impostor
    record of the ic_type 1 sets (weigh_impostors)."""
    x = reference.logit_inputs(rs.records)
    y = rs.genuine
    path_arr = np.array([-1 if p == path_tree.DIRECT else p for p in paths])
    any_model_path = np.isin(path_arr, [1, 2, 3, 4, 21, 22, 6])
    log('Primary paths (records by the path the tree gives them):')
    if 1 in ics:
        params['logit_ic1']['3'] = key3_set()
        log('  ic_type 1 key 3: given in full')
    for ic, keys, group, biases, pass_sel in (
            (1, PRIMARY_IC1, 'logit_ic1', given.BIAS_IC1, None),
            (2, PRIMARY_IC2, 'logit_ic2_path', given.BIAS_IC2_PATH, 0),
            (2, REMATCH_IC2, 'logit_ic2_rematch', given.BIAS_IC2_REMATCH, 1)):
        if ic not in ics:
            continue
        for key in keys:
            own = path_arr == key
            cands = []
            if pass_sel is None:
                cands.append((f'path {key}', own))
            else:
                cands.append((f'path {key}, pass {pass_sel}', own & (rs.pass_ == pass_sel)))
                cands.append((f'path {key}, either pass', own))
            cands.append(('every record of a model path', any_model_path))
            cands.append(('every record', np.ones(len(y), dtype=bool)))
            mask, label = choose_records(cands, y)
            sample = sample_weights(rs, mask)
            if ic == 1:
                sample = weigh_impostors(sample, y[mask], impostor_weight)
            s, remarks = logit_set(x[mask], y[mask], biases[key], sample)
            params[group][str(key)] = s
            log(f'  ic_type {ic} {group} key {key}: {describe(y[mask])} from {label}{remarks}')


def train_path200(params, rs, paths, log, rng, ics=(1, 2), l2=None, impostor_weight=1.0):
    import torch
    torch.manual_seed(SEED)
    torch.set_num_threads(1)
    sims = {ic: Simulation(params, rs, paths, ic, 0, stop='primary') for ic in ics}
    y = rs.genuine
    x = reference.path200_inputs(rs.records)
    log('Path 200 (records the tree sends there or whose primary path rejected them, mode word 0):')
    for name, ic, pass_sel in (('ic1', 1, None), ('ic2_b', 2, 0), ('ic2_a', 2, 1)):
        if ic not in ics:
            continue
        sim_ = sims[ic]
        own = sim_.fell_to_200 if pass_sel is None else sim_.fell_to_200 & (rs.pass_ == pass_sel)
        cands = [(f'path-200 records' + ('' if pass_sel is None else f' of pass {pass_sel}'), own)]
        if pass_sel is not None:
            cands.append(('path-200 records of either pass', sim_.fell_to_200))
        cands.append(('every record', np.ones(len(y), dtype=bool)))
        mask, label = choose_records(cands, y)
        sample = weigh_impostors(sample_weights(rs, mask), y[mask], impostor_weight)
        net = train_network(name, x[mask], y[mask], torch, sample, l2)
        params['path200'][name] = net
        log(f'  network {name}: {describe(y[mask])} from {label}')


def weigh_impostors(sample, genuine, weight):
    """The fit weights with every impostor record's weight multiplied by
    weight: above 1 the fit gives up more genuine records to keep impostors
    below the design's fixed threshold. Weight 1 leaves sample as it is
    (None stays None), so the default fit is the one before the option."""
    if weight == 1.0:
        return sample
    out = np.ones(len(genuine)) if sample is None else np.array(sample, dtype=np.float64)
    out[~genuine] *= weight
    return out


def train_network(name, x, y, torch, sample=None, l2=None):
    """Fits the free parameters of one path-200 network; the given ones are
    held. The network is trained with the exact tanh and logistic; the
    matcher evaluates it with its fast exponential. l2: the regularisation,
    NETWORK_L2 where None."""
    l2 = NETWORK_L2 if l2 is None else l2
    hidden = 10
    if name == 'ic1':
        mean = np.asarray(given.PATH200_IC1_MEAN, dtype=F32)
        dev = np.asarray(given.PATH200_IC1_DEV, dtype=F32)
    else:
        mean, dev, _ = standardisation(x)
        mean[0] = F32(given.PATH200_IC2[name[-1]]['mean0'])
    xs = torch.tensor(((x - mean) / dev).astype(np.float64))
    yt = torch.tensor(y.astype(np.float64))
    st = None if sample is None else torch.tensor(sample)
    gen = torch.Generator().manual_seed(SEED + len(name))
    w = (torch.randn(17, hidden, generator=gen, dtype=torch.float64) * 0.1)
    if name == 'ic1':
        w[0] = torch.tensor(given.PATH200_IC1_W_ROW0, dtype=torch.float64)
        b1 = torch.tensor(given.PATH200_IC1_B1, dtype=torch.float64)
        w2 = torch.tensor(given.PATH200_IC1_W2, dtype=torch.float64)
        b2 = torch.tensor(given.PATH200_IC1_B2, dtype=torch.float64)
        free_rows = torch.zeros(17, 1, dtype=torch.float64)
        free_rows[1:] = 1.0
        params = [w]
    else:
        g = given.PATH200_IC2[name[-1]]
        b1 = torch.randn(hidden, generator=gen, dtype=torch.float64) * 0.1
        b1[0] = g['b1_0']
        w2 = torch.randn(hidden, generator=gen, dtype=torch.float64) * 0.1
        b2 = torch.tensor(g['b2'], dtype=torch.float64)
        free_rows = torch.ones(17, 1, dtype=torch.float64)
        params = [w, b1, w2]
    b1_free = torch.ones(hidden, dtype=torch.float64)
    b1_free[0] = 0.0
    for p in params:
        p.requires_grad_(True)
    opt = torch.optim.LBFGS(params, max_iter=200, line_search_fn='strong_wolfe')
    w_fixed, b1_fixed = w.detach().clone(), b1.detach().clone()

    def model():
        ww = w * free_rows + w_fixed * (1 - free_rows)
        bb = b1 * b1_free + b1_fixed * (1 - b1_free) if name != 'ic1' else b1
        h = torch.tanh(xs @ ww + bb)
        return h @ w2 + b2, ww, bb

    def closure():
        opt.zero_grad()
        z, ww, _ = model()
        if st is None:
            fit = torch.nn.functional.binary_cross_entropy_with_logits(z, yt)
        else:
            fit = (torch.nn.functional.binary_cross_entropy_with_logits(z, yt, reduction='none') * st).sum() / st.sum()
        loss = fit + l2 * (ww ** 2).sum()
        if name != 'ic1':
            loss = loss + l2 * (w2 ** 2).sum()
        loss.backward()
        return loss

    opt.step(closure)
    with torch.no_grad():
        _, ww, bb = model()
    return {'mean': [float(v) for v in mean], 'dev': [float(v) for v in dev],
            'hidden_weight': [float(v) for v in ww.numpy().astype(F32).reshape(-1)],
            'hidden_bias': [float(v) for v in bb.numpy().astype(F32)],
            'output_weight': [float(v) for v in w2.detach().numpy().astype(F32)],
            'output_bias': float(F32(float(b2)))}


def train_second_stage(params, rs, paths, log, ics=(1, 2), impostor_weight=1.0):
    """The second-stage sets and the auxiliary model; impostor_weight
    multiplies the fit weight of every impostor record of the ic_type 1 sets
    and model (weigh_impostors). Each learns from the records the dispatcher
    accepted, the only ones it will judge: a set short of impostor records
    there takes the few there are, and one with none keeps the values params
    holds (nothing reaches it to learn from)."""
    x = reference.logit_inputs(rs.records)
    y = rs.genuine
    log('Second stage (records the dispatcher accepted, mode word 0; key 100 d + 10 pass + alt_adopted):')
    for ic, group, biases in ((1, 'logit_ic1', given.BIAS_IC1), (2, 'logit_ic2_pair', given.BIAS_IC2_PAIR)):
        if ic not in ics:
            continue
        sim = Simulation(params, rs, paths, ic, 0)
        d = sim.dispatch
        key = 100 * d + 10 * (rs.pass_ != 0) + (rs.alt_adopted != 0)
        for kk in PAIR_KEYS:
            dd = kk // 100
            cands = [(f'key {kk}', (key == kk) & (d > 0)), (f'decision {dd}, any pass', (d == dd)),
                     ('every accepted record', d > 0)]
            mask, label = choose_records(cands, y, scarce=True)
            if mask is None:
                log(f'  ic_type {ic} key {kk}: kept ({label})')
                continue
            sample = sample_weights(rs, mask)
            if ic == 1:
                sample = weigh_impostors(sample, y[mask], impostor_weight)
            s, remarks = logit_set(x[mask], y[mask], biases[kk], sample)
            params[group][str(kk)] = s
            log(f'  ic_type {ic} key {kk}: {describe(y[mask])} from {label}{remarks}')
    log('Auxiliary model (accepted records with phi above 7999 or |mag - 512| above 24):')
    for ic in ics:
        sim = Simulation(params, rs, paths, ic, 0, stop='second')
        d = sim.second
        xa = np.concatenate([x, np.stack([d.astype(F32), rs.pass_.astype(F32), rs.alt_adopted.astype(F32)],
                                         axis=1)], axis=1)
        dev = np.abs(rs.records['mag'].astype(np.int64) - 512)
        unusual = (d > 0) & ((rs.records['phi'] > 7999) | (dev > 24))
        cands = [('unusual transforms', unusual), ('every accepted record', d > 0)]
        mask, label = choose_records(cands, y, scarce=True)
        if mask is None:
            log(f'  ic_type {ic}: kept ({label})')
            continue
        sample = sample_weights(rs, mask)
        if ic == 1:
            sample = weigh_impostors(sample, y[mask], impostor_weight)
        s, remarks = logit_set(xa[mask], y[mask], given.BIAS_AUX[ic], sample)
        params['aux'][str(ic)] = s
        log(f'  ic_type {ic}: {describe(y[mask])} from {label}{remarks}')


def given_list_rows(name):
    if name == 'b':
        return [given.LIST_B_FIRST] + list(given.LIST_B_SHOWN), [given.LIST_B_LAST]
    shown = [given.LIST_A_SHOWN[k] for k in sorted(given.LIST_A_SHOWN)]
    return shown[:-1], shown[-1:]


def train_lists(params, rs, paths, log, rng, budget=0):
    genuine_values = list_values(rs.records[rs.genuine])
    for name, count in (('b', given.LIST_B_COUNT), ('a', given.LIST_A_COUNT)):
        head, tail = given_list_rows(name)
        params['list_' + name] = head + tail
        seeds = np.zeros(len(rs), dtype=bool)
        for ic in (1, 2):
            for g_td in (1, 2):
                for th in COLLECT_TH:
                    sim = Simulation(params, rs, paths, ic, g_td, th=th)
                    seeds |= (sim.list_input > 0) & ~rs.genuine
        if name == 'a':
            seeds &= ~reference.list_hits(rs.records, params['list_b'], '<=')
        log(f'Reject list {name.upper()} (false accepts that reach it under mode words 1 and 2, both ic_types, '
            f'g_stage2_th {" and ".join(map(str, COLLECT_TH))}):')
        limit = count - len(head) - len(tail)
        rows = grow_list(name, list_values(rs.records[seeds]), genuine_values, rng, limit, log, head, tail, budget)
        params['list_' + name] = head + rows + tail
        given_hits = reference.list_hits(rs.records, head + tail, '<=' if name == 'b' else '>')
        log(f'  the {len(head) + len(tail)} given rows hold {int((given_hits & ~rs.genuine).sum())} impostor and '
            f'{int((given_hits & rs.genuine).sum())} genuine training records')
        log(f'  rows: {len(params["list_" + name])} of the design\'s {count}')


def far_seeds(params, rs, paths, ic, mode, t, demotes, reject, features):
    """False accepts that reach table type t with a decision it acts on
    (demote tables: strong accepts the type's reject table let pass)."""
    seeds = np.zeros(len(rs), dtype=bool)
    for th in COLLECT_TH:
        sim = Simulation(params, rs, paths, ic, mode, th=th)
        arrive = (sim.far_type_first == t) | (sim.far_type_second == t)
        d_in = np.where(sim.far_type_first == t, sim.before_far, sim.far_input_second)
        if demotes:
            hit = np.zeros(len(rs), dtype=bool)
            if reject is not None:
                hit = reference.far_table_hits(features, params['far'][str(ic)][reject])
            seeds |= arrive & ~rs.genuine & (d_in == 1) & ~hit
        else:
            seeds |= arrive & ~rs.genuine & (d_in > 0)
    return seeds


def train_far(params, rs, paths, log, rng, budget=0, ics=(1, 2)):
    genuine = reference.far_features(rs.records[rs.genuine]).astype(np.float64)
    features = reference.far_features(rs.records)
    counts = {name: (c1, c2) for name, c1, c2 in given.FAR_SLOTS}
    log('False-accept tables (false accepts that reach each table; tmode under mode word 1, umode under 0, '
        f'g_stage2_th {" and ".join(map(str, COLLECT_TH))}; the rematch tables 14 and 15 first, since the '
        'rematch reaches types 4 to 11 through them):')
    for ic in ics:
        for name, *_ in given.FAR_SLOTS:
            shown = given.FAR_SHOWN_IC1.get(name) if ic == 1 else None
            params['far'][str(ic)][name] = [list(shown)] if shown else []
        for mode in (1, 0):
            for t in [14, 15] + list(range(14)):
                if t >= 14 and mode == 0:
                    continue  # one table for every mode word, trained under mode word 1
                slots = reference.FAR_TYPES[t]
                reject, demote = (slots[0], slots[1]) if mode == 1 else (slots[2], slots[3])
                if mode == 0 and slots[4] and slots[4] != ic:
                    demote = None
                for slot, demotes in ((reject, False), (demote, True)):
                    if slot is None or counts[slot][ic - 1] == 0:
                        continue
                    count = counts[slot][ic - 1]
                    seeds = far_seeds(params, rs, paths, ic, mode, t, demotes, reject, features)
                    have = params['far'][str(ic)][slot]
                    rows, unboxable = grow_far(features[seeds], genuine, rng, count - len(have), budget)
                    params['far'][str(ic)][slot] = have + rows
                    log(f'  ic_type {ic} {slot}: {int(seeds.sum())} false accepts, {sum(unboxable)} not boxable; '
                        f'{len(have) + len(rows)} rows of the design\'s {count}')


def evaluate(params, rs, paths, log, title, ics=(1, 2)):
    log(f'{title}: decisions of {describe(rs.genuine)}, g_stage2_th 100')
    log('')
    log('| ic_type | mode word | genuine 0 / 1 / 2 | impostor 0 / 1 / 2 |')
    log('|---|---|---|---|')
    for ic in ics:
        for g_td in (0, 1):
            sim = Simulation(params, rs, paths, ic, g_td)
            g = [int(((sim.final == v) & rs.genuine).sum()) for v in (0, 1, 2)]
            i = [int(((sim.final == v) & ~rs.genuine).sum()) for v in (0, 1, 2)]
            log(f'| {ic} | {g_td} | {g[0]} / {g[1]} / {g[2]} | {i[0]} / {i[1]} / {i[2]} |')
    log('')


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--bench', help='kivrel_match_geometry_bench to make the record files with')
    ap.add_argument('--records', nargs='*', default=[], help='training record files (CSV) instead of a bench run')
    ap.add_argument('--heldout', nargs='*', default=[], help='held-out record files (CSV)')
    ap.add_argument('--work', default='build/train-decision', help='folder for the record files')
    ap.add_argument('--root', default=os.path.join(os.path.dirname(__file__), '..', '..', '..'))
    args = ap.parse_args()
    root = os.path.abspath(args.root)
    os.makedirs(args.work, exist_ok=True)
    log = Log()
    started = time.time()
    inputs = []
    train_files, heldout_files = list(args.records), list(args.heldout)
    if args.bench:
        for run, files, role in ((TRAIN_RUN, train_files, 'train'), (HELDOUT_RUN, heldout_files, 'held-out')):
            out = os.path.join(args.work, f'records_{role}.csv')
            command = run_bench(args.bench, run, out)
            files.append(out)
            inputs.append((role, command, out))
    else:
        inputs += [('train', 'records', p) for p in train_files] + [('held-out', 'records', p) for p in heldout_files]
    if not train_files:
        sys.exit('no training records: give --bench or --records')
    rng = np.random.default_rng(SEED)
    import torch
    log('# Match decision training log')
    log('')
    log(f'Written by tools/train/decision/train.py (seed {SEED}, python {platform.python_version()}, numpy '
        f'{np.__version__}, torch {torch.__version__}); inputs in MANIFEST.')
    log('')
    if args.bench:
        log('The records come from kivrel_match_geometry_bench: synthetic fingers, the first attempt of each '
            'pair match (no rematch pass, no extension loop), routed here by the pair match\'s path tree. They '
            'exercise every step of the training; the values are only as good as these records. Record files of '
            'the same form from the matcher itself (a pass column marks the rematch) train the same way with '
            '--records.')
        log('')
    rs = load(train_files)
    log(f'Training records (filled): {describe(rs.genuine)}. Pairs whose match stopped before its record was '
        'filled never reach the decision and are left out.')
    for name in ('fs', 'ft'):
        if np.all(rs.records[name] == rs.records[name][0]):
            log(f'Every training record has {name} = {int(rs.records[name][0])}: the set cannot learn from it, and '
                'boxes that need fs + ft above a bound cannot hold such records.')
    log(f'Records of the rematch pass: {int((rs.pass_ != 0).sum())}.')
    log('')
    paths = routes(rs)
    counts = {}
    for p in paths:
        counts[p] = counts.get(p, 0) + 1
    log('Paths of the tree: ' + ', '.join(f'{k}: {v}' for k, v in sorted(counts.items(), key=lambda kv: str(kv[0]))))
    log('')
    params = empty_params()
    train_primary(params, rs, paths, log)
    log('')
    train_path200(params, rs, paths, log, rng)
    log('')
    train_second_stage(params, rs, paths, log)
    log('')
    train_lists(params, rs, paths, log, rng)
    log('')
    train_far(params, rs, paths, log, rng)
    log('')
    evaluate(params, rs, paths, log, 'Training records')
    if heldout_files:
        hs = load(heldout_files)
        evaluate(params, hs, routes(hs), log, 'Held-out records')
    log(f'Whole run: {time.time() - started:.0f} s.')
    head = ['Generated by tools/train/decision/train.py (seed %d) from the match records listed in' % SEED,
            'tools/train/decision/MANIFEST. Do not edit: regenerate with the command given there.']
    hashes = export.write_all(root, params, head)
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, 'TRAINING_LOG.md'), 'w') as f:
        f.write('\n'.join(log.lines) + '\n')
    manifest = ['# Inputs and outputs of the match decision training (tools/train/decision/train.py).',
                '# Regenerate the generated sources, this file and TRAINING_LOG.md with:',
                '#   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIVREL_TESTS=OFF',
                '#   cmake --build build/rel --target kivrel_match_geometry_bench',
                '#   /usr/bin/python3 tools/train/decision/train.py --bench build/rel/bin/kivrel_match_geometry_bench',
                f'seed {SEED}',
                f'tools python {platform.python_version()} numpy {np.__version__} torch {torch.__version__}']
    for role, command, path in inputs:
        manifest.append(f'{role} {command} sha256 {sha256_file(path)}')
    manifest += [f'generated {h} {rel}' for rel, h in hashes.items()]
    with open(os.path.join(here, 'MANIFEST'), 'w') as f:
        f.write('\n'.join(manifest) + '\n')


if __name__ == '__main__':
    main()
