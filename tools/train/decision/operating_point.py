#!/usr/bin/python3
"""The decision trained at its operating point: the trained sets of the
primary paths, the path-200 network and the second-stage sets fitted
together on identification attempts, with the false-accept budget inside
what the fit optimises.

An attempt (one probe against one template, with the plug-in's retries) is
accepted when the decision accepts any of its records, so the fit works on
attempts, not on records: the margin of a record is how far it stands
above what it must pass on its way through the decision (positive: it is
accepted), the margin of an attempt is the largest margin of its records,
and the objective is a logistic loss on the attempts' margins

    sum over genuine attempts  w_a softplus(-M_a / s)
    + lam / (budget N_i) sum over impostor attempts s_i softplus((M_a + margin) / s_i)
    + l2 (|weights|^2)

with the genuine attempts weighed so that every sensor group (the synthetic
fingers, each real set) carries the same total weight, and lam the
multiplier that the budget fixes: the smallest lam whose fitted values
accept at most `budget` of the impostor attempts in every identify mode.
The penalty does not grow with lam: raising the impostor side never lets
the penalty shrink what the genuine side needs. The impostor side's
temperature s_i is small (0.25), so that the many impostor attempts far
below acceptance, which the decision never accepts, do not outweigh the
few near it.

The path-200 network is fitted alone first (prefit_network): its given
biases hold hidden units saturated at the start values' rows, where no
gradient passes, so it starts from small random rows and Adam's steps on
the everyday attempts that reach it; the joint fit goes on from there.

A record's way through the decision (ic_type 1, the identify mode's word):

  route A, its primary path: the direct accepts, the count rules of paths 5
      and 6 and path 3's given set are fixed; a trained set (paths 1, 2, 4,
      21 and 22) accepts where its probability passes the weak threshold
      (strong: decision 1, weak: 2); under mode word 1 the path's box and
      lists B and A can take the accept back;
  route B, path 200, where route A's dispatcher result is 0: the network's
      probability above its threshold, the gates and, under mode word 1,
      its rule list and lists B and A (decision 2);
  then the second-stage set of the decision's key (trained), and the checks
      after it (post-reject list, auxiliary model, 34-input check,
      false-accept tables), which are held as they stand.

So a record's margin is max(min(A, second(dA), rest(dA)), min(B,
second(2), rest(2))), where the fixed parts are +inf or -inf; the soft
version replaces max and min by log-sum-exp at temperature tau. Route B is
only tried where route A gives 0: the fit treats the two as alternatives
(a record whose primary accept the second stage rejects could have passed
path 200), the exact count (`Evaluation`) does not.

Impostor attempts come from the calibration runs (kivrel_system_records
--impostor-sweep on the training seeds and the training persons of the
real sets): every impostor record, the hardest first in what the loss
weighs. The enrollment's own touches (own_*.csv) join the genuine side
with a weight that keeps every one of them accepted.
"""
import argparse
import copy
import json
import math
import os
import sys

import numpy as np

import budget
import given
import reference
import train

HERE = os.path.dirname(os.path.abspath(__file__))
F32 = np.float32
MODES = budget.MODES
TRAINED_PRIMARY = (1, 2, 4, 21, 22)
SECOND_KEYS = (100, 101, 110, 111, 200, 201, 210, 211)
# (strong, weak) threshold factors of the trained primary paths (ic_type 1,
# g_stage2_th 100: each threshold is its factor).
PRIMARY_THRESHOLDS = {1: (0.95, 0.9), 2: (0.95, 0.9), 4: (0.95, 0.9), 21: (0.97, 0.9), 22: (0.97, 0.9)}
DIRECT_NUMRE = {1: 28, 2: 31, 3: 37}
PATH200_THRESHOLD = 0.95
SECOND_THRESHOLD = 0.9
BIG = 1.0e3


def logit(p):
    return math.log(p / (1.0 - p))


# ---- attempts ---------------------------------------------------------------------------------

def group_of(path):
    """The sensor group of a calibration file: 'synthetic' for the synthetic
    seeds, the real set's name otherwise (the two readers' sets, which hold
    the same persons, are one group)."""
    name = os.path.basename(path)
    for prefix in (budget.OWN_PREFIX, 'cal_'):
        if name.startswith(prefix):
            name = name[len(prefix):]
    name = name[:-4]
    for suffix in (budget.EVERYDAY_SUFFIX, '_cut'):
        if name.endswith(suffix):
            name = name[:-len(suffix)]
    if name.startswith('seed'):
        return 'synthetic'
    if name in ('uareu_sample', 'crossmatch_sample'):
        return 'readers'
    return name


class Attempts:
    """The records of one identify mode and what the attempts they belong to
    are: rs (records.RecordSet, shifted as the mode shifts them), g_td,
    key (attempt number of every record), genuine and group per attempt,
    and the attempts per class and group that no record of which reached
    the decision (they are lost whatever the values)."""

    def __init__(self, rs, g_td, counts, own=False):
        self.rs, self.g_td, self.own = rs, g_td, own
        self.key = budget.attempt_keys(rs)
        n = int(self.key.max()) + 1 if len(self.key) else 0
        self.genuine = np.zeros(n, dtype=bool)
        self.genuine[self.key] = rs.genuine
        groups = np.array([group_of(s) for s in rs.source], dtype=object)
        self.group = np.empty(n, dtype=object)
        self.group[self.key] = groups
        self.counts = counts  # {group: (genuine attempts, impostor attempts)} as counted by the runs

    def __len__(self):
        return len(self.genuine)


def read_mode_files(folders, prefix='cal_'):
    """{mode: (weak files, everyday files)} of the folders' record files."""
    weak, everyday = [], []
    for folder in folders:
        w, e = budget.calibration_files(folder, prefix)
        weak += w
        everyday += e
    return weak, everyday


def group_counts(files):
    out = {}
    for path in files:
        with open(budget.attempts_file(path)) as f:
            c = json.load(f)
        g = group_of(path)
        a, b = out.get(g, (0, 0))
        out[g] = (a + c['genuine_attempts'], b + c['impostor_attempts'])
    return out


def synthetic_seed(path):
    """The seed of a synthetic calibration file (None for a real set's)."""
    name = os.path.basename(path)
    for prefix in (budget.OWN_PREFIX, 'cal_'):
        if name.startswith(prefix):
            name = name[len(prefix):]
    name = name[:-4].replace(budget.EVERYDAY_SUFFIX, '')
    return int(name[4:]) if name.startswith('seed') else None


def load_attempts(folders, prefix='cal_', leave_out=(), seeds=None):
    """{mode: Attempts} of the calibration folders (or, with OWN_PREFIX, of
    the enrollment's own touches), without the files of the groups in
    leave_out; of the synthetic files only those of `seeds` (None: all)."""
    weak, everyday = read_mode_files(folders, prefix)

    def read(f):
        seed = synthetic_seed(f)
        return group_of(f) not in leave_out and (seed is None or seeds is None or seed in seeds)

    weak = [f for f in weak if read(f)]
    everyday = [f for f in everyday if read(f)]
    if not weak or not everyday:
        return {}
    modes = budget.Calibration.read_modes(weak, everyday)
    counts = {'weak-template': group_counts(weak), 'everyday': group_counts(everyday),
              'feature-adjust': group_counts(everyday)}
    return {mode: Attempts(rs, g_td, counts[mode], own=prefix == budget.OWN_PREFIX)
            for mode, (rs, g_td, _) in modes.items()}


# ---- the fixed parts of every record --------------------------------------------------------

def rest_ok(params, r, g_td, d, pass_, alt):
    """Whether a record with dispatcher decision d (an array) passes what
    follows the second-stage set: the post-reject list (mode word 1), the
    auxiliary model, the 34-input check and the false-accept tables, as
    train.Simulation runs them."""
    d = np.asarray(d, dtype=np.int64).copy()
    n = len(r)
    if g_td & 0xFF == 1:
        post = reference.post_reject_rule_list(r, d)
        sel = (pass_ == 0) & (alt == 1)
        d[sel] = post[sel]
    d = reference.aux_model_check(params, r, 1, d, pass_, alt)
    d = reference.check34_gate(r, 1, 100, g_td, d)
    mode = g_td & 0xFF
    far_type, rematch = train.first_far_types(r, d, pass_, alt)
    d = reference.check_far_tables(params, r, 1, far_type, np.full(n, mode), d)
    second_type = np.full(n, -1)
    base = np.where(far_type == 14, 4, 8)
    offset = np.where(alt == 1, np.where(d == 1, 0, 1), np.where(d == 1, 2, 3))
    sel = rematch & (d > 0)
    second_type[sel] = (base + offset)[sel]
    d = reference.check_far_tables(params, r, 1, second_type, np.full(n, mode), d)
    return d > 0


class Fixed:
    """What the trained sets do not move, per record of one mode: the path,
    route A's fixed result (+inf, -inf, or nan where a trained set decides)
    and its decision, whether route B is open, and the checks after the
    second stage for decisions 1 and 2."""

    def __init__(self, params, att):
        rs, g_td = att.rs, att.g_td
        r = rs.records
        n = len(rs)
        paths = np.array([-1 if p == train.path_tree.DIRECT else int(p) for p in train.routes(rs)])
        self.path = paths
        numre = r['numRe'].astype(np.int64)
        low = g_td & 0xFF
        h = int(np.int32(g_td)) >> 8
        a = np.full(n, -np.inf)
        d_a = np.zeros(n, dtype=np.int64)
        # the direct accepts
        direct = paths == -1
        for p, limit in DIRECT_NUMRE.items():
            direct |= (paths == p) & (numre > limit)
        a[direct] = np.inf
        d_a[direct] = 1
        # the count rules (ic_type 1, th 100)
        src = r['src'].astype(np.int64)
        c6 = (paths == 6) & ((numre > 20) | (src > 235))
        c5 = (paths == 5) & ((numre > 25) | (src > 220))
        a[c5 | c6] = np.inf
        d_a[c5 | c6] = 2
        # path 3's given set
        p3 = (paths == 3) & ~direct
        if p3.any():
            prob = reference.path_logit_ic1(params, r, 3)
            strong = prob > reference.strong_threshold(0.95, 100)
            weak = prob > reference.weak_threshold(0.9, 100, 0.98, 0.999)
            ok3 = p3 & weak
            a[ok3] = np.inf
            d_a[ok3] = np.where(strong, 1, 2)[ok3]
        # the trained sets decide these
        self.trained = np.isin(paths, TRAINED_PRIMARY) & ~direct
        a[self.trained] = np.nan
        # mode word 1: a model accept that a box holds is taken back, and
        # lists B and A take back any dispatcher accept
        self.box = np.zeros(n, dtype=bool)
        self.lists = np.zeros(n, dtype=bool)
        if low == 1:
            for k in np.flatnonzero(self.trained | p3):
                self.box[k] = reference.Dispatcher._box(r[k], int(paths[k]), h)
            self.box &= self.trained | p3
            a[p3 & self.box] = -np.inf
        if low in (1, 2):
            self.lists = (reference.list_hits(r, params['list_b'], '<=') | reference.list_hits(r, params['list_a'],
                                                                                                  '>'))
            # the path tree's own accepts never meet the dispatcher's lists
            a[~self.trained & self.lists & (a > 0) & (paths != -1)] = -np.inf
        self.a, self.d_a = a, d_a
        # route B: path 200's gates (mode word 1: the wet gate, open where
        # the rotation lowers the stage-1 threshold), its rule list and the
        # lists under mode word 1
        open_b = paths != -1
        if low == 1:
            open_b &= r['rot'].astype(np.int64) > 75
            open_b &= reference.path200_rule_list(r, g_td) > 0
        if low in (1, 2):
            open_b &= ~self.lists
        if h == 2:
            open_b &= r['rot'].astype(np.int64) > 75
        self.open_b = open_b
        pass_, alt = rs.pass_, rs.alt_adopted
        self.pass_, self.alt = pass_, alt
        self.rest = {d: rest_ok(params, r, g_td, np.full(n, d), pass_, alt) for d in (1, 2)}
        self.second_key = {d: 100 * d + 10 * (pass_ != 0) + (alt != 0) for d in (1, 2)}


# ---- the trained sets as one model --------------------------------------------------------------

class Model:
    """The trained sets in torch: each logistic set as weights over inputs
    standardised by fixed means and deviations plus an offset (exported as
    the set's mean moved along its weights), the path-200 network's free
    hidden-weight rows."""

    def __init__(self, params, torch):
        self.torch = torch
        self.params = params
        t = torch.float64
        self.sets = {}
        for key in TRAINED_PRIMARY + SECOND_KEYS:
            s = params['logit_ic1'][str(key)]
            w = torch.tensor(s['weight'], dtype=t, requires_grad=True)
            c = torch.zeros((), dtype=t, requires_grad=True)
            self.sets[key] = (np.asarray(s['mean'], dtype=np.float64), np.asarray(s['dev'], dtype=np.float64),
                              float(s['bias']), w, c)
        net = params['path200']['ic1']
        hw = np.asarray(net['hidden_weight'], dtype=np.float64).reshape(17, 10)
        self.net_fixed = {k: torch.tensor(np.asarray(net[k], dtype=np.float64), dtype=t)
                          for k in ('mean', 'dev', 'hidden_bias', 'output_weight')}
        self.net_b2 = float(net['output_bias'])
        self.row0 = torch.tensor(hw[:1], dtype=t)
        self.rows = torch.tensor(hw[1:], dtype=t, requires_grad=True)

    def parameters(self, which=('primary', 'network', 'second')):
        out = []
        if 'primary' in which:
            out += [p for k in TRAINED_PRIMARY for p in self.sets[k][3:]]
        if 'second' in which:
            out += [p for k in SECOND_KEYS for p in self.sets[k][3:]]
        if 'network' in which:
            out.append(self.rows)
        return out

    def set_logit(self, key, xs):
        """The set's z (before the logistic) on inputs standardised by its
        own fixed mean and deviation."""
        _, _, bias, w, c = self.sets[key]
        return xs @ w + c + bias

    def network_logit(self, x200):
        torch = self.torch
        f = self.net_fixed
        s = (x200 - f['mean']) / f['dev']
        w = torch.cat([self.row0, self.rows], dim=0)
        return torch.tanh(s @ w + f['hidden_bias']) @ f['output_weight'] + self.net_b2

    def penalty(self, network_share=1.0):
        total = sum((self.sets[k][3] ** 2).sum() for k in TRAINED_PRIMARY + SECOND_KEYS)
        return total + network_share * (self.rows ** 2).sum()

    def open_network(self, direction, scale):
        """Sets the free hidden-weight rows so that every hidden unit moves
        with one direction of the inputs, each towards the sign of its
        output weight: the network then rises with that direction's score,
        and the units that the given biases hold saturated turn once the
        score passes about their bias / scale. A fit from there can open a
        network whose given biases keep it shut from small weights, where
        the saturated units pass no gradient."""
        torch = self.torch
        sign = torch.sign(self.net_fixed['output_weight'])
        with torch.no_grad():
            self.rows.copy_(scale * torch.outer(torch.tensor(direction[1:], dtype=torch.float64), sign))

    def export(self, params):
        """The values with the fitted sets and network written in (float32),
        a copy of params."""
        out = copy.deepcopy(params)
        for key, (mean, dev, bias, w, c) in self.sets.items():
            wn = w.detach().numpy().astype(np.float64)
            cn = float(c.detach())
            norm = float(wn @ wn)
            m = mean - dev * wn * cn / norm if norm > 0 else mean
            s = out['logit_ic1'][str(key)]
            s['weight'] = [float(v) for v in wn.astype(F32)]
            s['mean'] = [float(v) for v in m.astype(F32)]
            s['dev'] = [float(v) for v in dev.astype(F32)]
        hw = np.concatenate([self.row0.numpy(), self.rows.detach().numpy()], axis=0)
        out['path200']['ic1']['hidden_weight'] = [float(v) for v in hw.astype(F32).reshape(-1)]
        return out


class Batch:
    """Rows of one mode's records (an index array into the mode's records,
    whole attempts) as the model reads them: each trained set's inputs on
    the rows it judges, the fixed parts, the attempts the rows belong to
    (attempt numbered afresh among the rows) and each attempt's weight."""

    def __init__(self, model, att, fixed, torch, rows, attempt_weight):
        t = torch.float64
        self.mode, self.own = None, att.own
        self.att, self.rows = att, rows
        r = att.rs.records[rows]
        n = len(rows)
        self.n = n
        self.attempts, key = np.unique(att.key[rows], return_inverse=True)
        self.key = torch.tensor(key, dtype=torch.int64)
        self.n_attempts = len(self.attempts)
        self.genuine_np = att.genuine[self.attempts]
        self.genuine = torch.tensor(self.genuine_np)
        self.weight = torch.tensor(attempt_weight[self.attempts], dtype=t)
        x = reference.logit_inputs(r).astype(np.float64)
        path = fixed.path[rows]
        trained = fixed.trained[rows]
        # route A: the trained primary sets on their own rows
        self.primary = {}
        for p in TRAINED_PRIMARY:
            idx = np.flatnonzero(trained & (path == p))
            if len(idx):
                mean, dev = model.sets[p][:2]
                self.primary[p] = (torch.tensor(idx), torch.tensor((x[idx] - mean) / dev, dtype=t))
        self.trained = torch.tensor(trained)
        self.fixed_a = torch.tensor(np.nan_to_num(np.where(np.isnan(fixed.a[rows]), 0.0, fixed.a[rows]),
                                                  posinf=BIG, neginf=-BIG), dtype=t)
        self.fixed_d = torch.tensor(fixed.d_a[rows])
        self.taken_back = torch.tensor(fixed.box[rows] | fixed.lists[rows])
        strong = np.zeros(n)
        weak = np.zeros(n)
        for p, (st, wk) in PRIMARY_THRESHOLDS.items():
            strong[path == p] = logit(st)
            weak[path == p] = logit(wk)
        self.strong_logit = torch.tensor(strong, dtype=t)
        self.weak_logit = torch.tensor(weak, dtype=t)
        # the second stage: each decision's key and the checks after it
        self.second = {}
        for d in (1, 2):
            keys = fixed.second_key[d][rows]
            rest = fixed.rest[d][rows]
            parts = []
            for k in SECOND_KEYS:
                idx = np.flatnonzero((keys == k) & rest)
                if len(idx):
                    mean, dev = model.sets[k][:2]
                    parts.append((k, torch.tensor(idx), torch.tensor((x[idx] - mean) / dev, dtype=t)))
            self.second[d] = parts
        # route B: the network on the rows where path 200 is open
        idx = np.flatnonzero(fixed.open_b[rows])
        self.route_b = (torch.tensor(idx), torch.tensor(reference.path200_inputs(r[idx]).astype(np.float64), dtype=t))


def record_margins(model, batch, torch, tau, hard=False):
    """Every row's margin (positive: accepted). hard: the acceptance of the
    decision as the fit models it (route B only where route A's dispatcher
    result is 0), as a margin of +-1."""
    t = torch.float64
    n = batch.n
    s = torch.zeros(n, dtype=t)
    for p, (idx, xs) in batch.primary.items():
        s = s.index_put((idx,), model.set_logit(p, xs))
    a_trained = torch.where(batch.taken_back, torch.full_like(s, -BIG), s - batch.weak_logit)
    a = torch.where(batch.trained, a_trained, batch.fixed_a)
    d_a = torch.where(batch.trained, torch.where(s > batch.strong_logit, torch.ones_like(batch.fixed_d),
                                                 2 * torch.ones_like(batch.fixed_d)), batch.fixed_d)
    second = {}
    for d in (1, 2):
        v = torch.full((n,), -BIG, dtype=t)
        for k, idx, xs in batch.second[d]:
            v = v.index_put((idx,), model.set_logit(k, xs) - logit(SECOND_THRESHOLD))
        second[d] = v
    second_a = torch.where(d_a == 1, second[1], second[2])
    idx, x200 = batch.route_b
    b = torch.full((n,), -BIG, dtype=t)
    if len(idx):
        b = b.index_put((idx,), model.network_logit(x200) - logit(PATH200_THRESHOLD))
    if hard:
        acc_a = (a > 0) & (second_a >= 0)
        acc_b = (a <= 0) & (b > 0) & (second[2] >= 0)
        return torch.where(acc_a | acc_b, 1.0, -1.0).to(t)
    route_a = soft_min2(a, second_a, tau, torch)
    route_b = soft_min2(b, second[2], tau, torch)
    return soft_max2(route_a, route_b, tau, torch)


def soft_max2(a, b, tau, torch):
    return tau * torch.logaddexp(a / tau, b / tau)


def soft_min2(a, b, tau, torch):
    return -soft_max2(-a, -b, tau, torch)


def attempt_margins(margins, batch, torch, tau):
    """tau log-sum-exp of every attempt's row margins."""
    n = batch.n_attempts
    top = torch.full((n,), -BIG, dtype=margins.dtype).scatter_reduce(0, batch.key, margins.detach(), reduce='amax')
    e = torch.exp((margins - top[batch.key]) / tau)
    total = torch.zeros(n, dtype=margins.dtype).index_add(0, batch.key, e)
    return top + tau * torch.log(total)


def hard_attempts(model, batch, torch):
    """Whether each of the batch's attempts is accepted (as the fit models
    the decision)."""
    with torch.no_grad():
        m = record_margins(model, batch, torch, 1.0, hard=True)
        acc = torch.full((batch.n_attempts,), -1.0, dtype=m.dtype).scatter_reduce(0, batch.key, m, reduce='amax')
    return acc.numpy() > 0


# ---- the fit ----------------------------------------------------------------------------------

class Settings:
    """What the fit is given: temperatures, the impostors' safety margin,
    the penalty, the synthetic group's weight against one real group's,
    the weight of the enrollment's own touches, the budget's fraction the
    fit aims at, and the multipliers it tries."""

    def __init__(self, **kw):
        self.tau = 0.5          # log-sum-exp temperature of max and min (logit units)
        self.scale = 1.0        # the loss's temperature
        self.margin = 2.0       # impostor attempts are pushed this far below acceptance
        self.impostor_scale = 0.25  # the impostor side's temperature: smaller counts the far impostors less
        self.l2 = 1e-4          # penalty on the weights
        self.network_l2 = 1e-5  # penalty on the network's free weights
        self.open = 1.0         # open the network along the discriminant direction first (0: keep its rows)
        self.net_init = 0.1     # fit the network alone first from random rows of this scale (0: do not)
        self.net_steps = 800    # Adam's steps of that fit
        self.net_lr = 0.02
        self.net_impostor = 1000.0  # the impostor attempts' total weight there, the genuine ones' being 1
        self.net_sample = 0.05  # the share of the impostor attempts far from acceptance it reads at a time
        self.net_redraw = 100   # steps between draws of those
        self.synthetic = 1.0    # the synthetic group's total weight, a real group's being 1
        self.own = 1.0          # the enrollment's own touches' total weight
        self.iterations = 60    # L-BFGS iterations per fit
        self.rounds = 2         # fits per multiplier, each on impostor attempts mined afresh
        self.mine = 5.0         # impostor attempts within this margin of acceptance are all kept
        self.sample = 0.05      # the share of the others kept (weighed up by its inverse)
        self.per_group = 0.0    # 1: every sensor group must meet the aim on its own, not only the pool
        self.lams = (0.05, 0.1, 0.2, 0.5, 1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024)
        self.__dict__.update(kw)

    def text(self):
        return ', '.join(f'{k} {v}' for k, v in sorted(self.__dict__.items()) if k != 'lams')


def attempt_weights(att, settings, budget_rate, lam):
    """Per attempt: a genuine attempt's share of its group's weight, an
    impostor attempt's weight lam / (budget N_i)."""
    w = np.zeros(len(att))
    if att.own:
        g = att.genuine
        w[g] = settings.own / max(int(g.sum()), 1)
        return w
    groups = sorted(set(att.group[att.genuine]))
    for name in groups:
        sel = att.genuine & (att.group == name)
        total = settings.synthetic if name == 'synthetic' else 1.0
        w[sel] = total / int(sel.sum())
    impostors = sum(c[1] for c in att.counts.values())
    w[~att.genuine] = lam / (budget_rate * max(impostors, 1))
    return w


class ModeData:
    """One mode's attempts with their fixed parts and the batches that read
    all of them (chunks of whole attempts) for the counts and the mining."""

    CHUNK = 200000

    def __init__(self, mode, att, params, model, torch):
        self.mode, self.att = mode, att
        self.fixed = Fixed(params, att)
        order = np.argsort(att.key, kind='stable')
        cuts = np.flatnonzero(np.diff(att.key[order])) + 1
        groups = np.split(order, cuts)
        self.chunks = []
        rows, size = [], 0
        zero = np.zeros(len(att))
        for g in groups:
            rows.append(g)
            size += len(g)
            if size >= self.CHUNK:
                self.chunks.append(Batch(model, att, self.fixed, torch, np.concatenate(rows), zero))
                rows, size = [], 0
        if rows:
            self.chunks.append(Batch(model, att, self.fixed, torch, np.concatenate(rows), zero))

    def attempt_margins(self, model, torch, tau):
        """The soft margin of every attempt of the mode (no gradient)."""
        out = np.full(len(self.att), -BIG)
        with torch.no_grad():
            for b in self.chunks:
                m = attempt_margins(record_margins(model, b, torch, tau), b, torch, tau)
                out[b.attempts] = m.numpy()
        return out

    def accepted(self, model, torch):
        out = np.zeros(len(self.att), dtype=bool)
        for b in self.chunks:
            out[b.attempts] = hard_attempts(model, b, torch)
        return out


def mined_batch(data, model, settings, lam, budget_rate, torch, rng):
    """A training batch of one mode: every genuine attempt, the impostor
    attempts whose margin lies within settings.mine of acceptance, and a
    share settings.sample of the others, each weighed up by its inverse."""
    att = data.att
    w = attempt_weights(att, settings, budget_rate, lam)
    if att.own:
        keep = att.genuine
    else:
        m = data.attempt_margins(model, torch, settings.tau)
        near = ~att.genuine & (m > -settings.mine)
        far = ~att.genuine & ~near
        drawn = far & (rng.random(len(att)) < settings.sample)
        w = np.where(drawn, w / settings.sample, w)
        keep = att.genuine | near | drawn
    rows = np.flatnonzero(keep[att.key])
    b = Batch(model, att, data.fixed, torch, rows, w)
    b.mode = data.mode
    return b


def fit(model, batches, settings, torch):
    """L-BFGS on the batches from where the model stands (in place)."""
    opt = torch.optim.LBFGS(model.parameters(), max_iter=settings.iterations, line_search_fn='strong_wolfe',
                            tolerance_grad=1e-9, tolerance_change=1e-12, history_size=20)

    def closure():
        opt.zero_grad()
        loss = loss_of(model, batches, settings, torch)
        loss.backward()
        return loss

    return float(opt.step(closure))


def counts(model, data, torch):
    """Per mode: (genuine accepted, genuine attempts, impostor accepted,
    impostor attempts) as the fit models the decision; the attempts no
    record of which reached the decision count as rejected. The own
    touches' modes give (accepted, attempts)."""
    out, own = {}, {}
    for d in data:
        acc = d.accepted(model, torch)
        g = d.att.genuine
        if d.att.own:
            own[d.mode] = (int((acc & g).sum()), int(g.sum()))
            continue
        ng = sum(c[0] for c in d.att.counts.values())
        ni = sum(c[1] for c in d.att.counts.values())
        out[d.mode] = (int((acc & g).sum()), ng, int((acc & ~g).sum()), ni)
    return out, own


def group_excess(model, data, torch, allowed):
    """The highest false-accept rate of any one sensor group in any mode,
    where the group accepts more impostor attempts than `allowed` of its
    own allows (at least one attempt allowed rounds down: a group too small
    to show the rate must accept none); 0 when every group is within."""
    worst = 0.0
    for d in data:
        if d.att.own:
            continue
        acc = d.accepted(model, torch) & ~d.att.genuine
        for group, (_, ni) in d.att.counts.items():
            i = int((acc & (d.att.group == group)).sum())
            if ni and i > math.floor(allowed * ni):
                worst = max(worst, i / ni)
    return worst


def describe(rates):
    return '; '.join(f'{mode}: genuine {g} of {ng} ({g / ng:.1%}), impostor {i} of {ni} ({i / ni:.2e})'
                     for mode, (g, ng, i, ni) in rates.items())


def discriminant(data):
    """The direction (over the network's standardised inputs) that best
    tells the genuine records that reach path 200 from the impostor ones
    under the everyday mode: Fisher's, each class weighed as a whole,
    scaled to unit length."""
    xs_g, xs_i = [], []
    for d in data:
        if d.att.own or d.att.g_td != 0:
            continue
        net = d.fixed  # noqa: F841
        open_rows = np.flatnonzero(d.fixed.open_b)
        x = reference.path200_inputs(d.att.rs.records[open_rows]).astype(np.float64)
        g = d.att.rs.genuine[open_rows]
        xs_g.append(x[g])
        xs_i.append(x[~g])
    return np.concatenate(xs_g), np.concatenate(xs_i)


def open_network(model, data, settings, budget_rate, torch, rng, log):
    """Opens the path-200 network along Fisher's direction, at the scale
    (of a few tried) whose objective at the first multiplier is lowest."""
    xg, xi = discriminant(data)
    f = model.net_fixed
    mean, dev = f['mean'].numpy(), f['dev'].numpy()
    sg, si = (xg - mean) / dev, (xi - mean) / dev
    cov = 0.5 * (np.cov(sg.T) + np.cov(si.T)) + 1e-3 * np.eye(sg.shape[1])
    u = np.linalg.solve(cov, sg.mean(0) - si.mean(0))
    u /= np.linalg.norm(u)
    best = None
    lam = settings.lams[0]
    batches = [mined_batch(d, model, settings, lam, budget_rate, torch, rng) for d in data]
    for scale in (1.0, 2.0, 3.0, 4.0, 6.0):
        model.open_network(u, scale)
        with torch.no_grad():
            loss = objective(model, batches, settings, torch)
        log(f'  network along the discriminant at scale {scale:g}: objective {loss:.5g}')
        if best is None or loss < best[0]:
            best = (loss, scale)
    model.open_network(u, best[1])


def prefit_network(model, data, settings, budget_rate, torch, log):
    """Fits the path-200 network's free rows alone, from small random rows,
    on the everyday attempts' records that reach it: the network's own
    margin per record, log-sum-exp per attempt, genuine attempts weighed
    as a whole against the impostor attempts at settings.net_impostor times
    their share. The given biases hold some hidden units saturated at the
    committed rows, where no gradient passes; small rows start every unit
    in its linear range, and Adam's steps, scaled per weight, carry the fit
    out of the flat start that L-BFGS's line search stalls in. Every
    sensor group's genuine attempts weigh alike, as in the joint fit."""
    everyday = [d for d in data if not d.att.own and d.att.g_td == 0]
    if not everyday:
        return
    d = everyday[0]
    rows = np.flatnonzero(d.fixed.open_b)
    x = torch.tensor(reference.path200_inputs(d.att.rs.records[rows]).astype(np.float64), dtype=torch.float64)
    attempts, key = np.unique(d.att.key[rows], return_inverse=True)
    key = torch.tensor(key, dtype=torch.int64)
    genuine = torch.tensor(d.att.genuine[attempts])
    n = len(attempts)
    gen = torch.Generator().manual_seed(train.SEED)
    with torch.no_grad():
        model.rows.copy_(torch.randn(model.rows.shape, generator=gen, dtype=torch.float64) * settings.net_init)
    opt = torch.optim.Adam([model.rows], lr=settings.net_lr)
    w = attempt_weights(d.att, settings, budget_rate, 1.0)[attempts]
    g_np = d.att.genuine[attempts]
    w[g_np] /= max(w[g_np].sum(), 1e-12)
    w[~g_np] = settings.net_impostor / max(int((~g_np).sum()), 1)
    w = torch.tensor(w, dtype=torch.float64)
    threshold = logit(PATH200_THRESHOLD)
    key_np = key.numpy()
    rng = np.random.default_rng(train.SEED)

    def attempt_margin(xs, ks, count):
        m = model.network_logit(xs) - threshold
        top = torch.full((count,), -BIG, dtype=m.dtype).scatter_reduce(0, ks, m.detach(), reduce='amax')
        e = torch.zeros(count, dtype=m.dtype).index_add(0, ks, torch.exp((m - top[ks]) / settings.tau))
        return top + settings.tau * torch.log(e)

    for step in range(int(settings.net_steps)):
        if step % int(settings.net_redraw) == 0:
            # every genuine attempt, the impostor attempts near acceptance
            # and a drawn share of the others, weighed up by its inverse
            with torch.no_grad():
                margin = attempt_margin(x, key, n).numpy()
            near = ~g_np & (margin > -settings.mine)
            drawn = ~g_np & ~near & (rng.random(n) < settings.net_sample)
            keep = g_np | near | drawn
            scale = np.where(drawn, 1.0 / settings.net_sample, 1.0)
            sel = np.flatnonzero(keep[key_np])
            kept, sub_key = np.unique(key_np[sel], return_inverse=True)
            xs, ks, count = x[sel], torch.tensor(sub_key, dtype=torch.int64), len(kept)
            ws = w[kept] * torch.tensor(scale[kept], dtype=torch.float64)
            gs = torch.tensor(g_np[kept])
        opt.zero_grad()
        a = attempt_margin(xs, ks, count)
        loss = ((torch.nn.functional.softplus(-a[gs]) * ws[gs]).sum()
                + (torch.nn.functional.softplus(a[~gs] + settings.margin) * ws[~gs]).sum()
                + settings.network_l2 * (model.rows ** 2).sum())
        loss.backward()
        opt.step()
    with torch.no_grad():
        m = model.network_logit(x) - threshold
        best = torch.full((n,), -BIG, dtype=m.dtype).scatter_reduce(0, key, m, reduce='amax').numpy()
    g = genuine.numpy()
    log(f'  the network fitted alone ({int(settings.net_steps)} steps): it accepts {int((best[g] > 0).sum())} of '
        f'{int(g.sum())} genuine and {int((best[~g] > 0).sum())} of {int((~g).sum())} impostor everyday attempts '
        f'that reach it')


def objective(model, batches, settings, torch):
    return float(loss_of(model, batches, settings, torch))


def loss_of(model, batches, settings, torch):
    """The objective on the batches as a tensor: the penalty, then the
    genuine and impostor attempts' losses over the genuine side's total
    weight."""
    genuine_total = sum(float(b.weight[b.genuine].sum()) for b in batches)
    loss = settings.l2 * model.penalty(settings.network_l2 / settings.l2)
    for b in batches:
        m = attempt_margins(record_margins(model, b, torch, settings.tau), b, torch, settings.tau)
        g = b.genuine
        lg = torch.nn.functional.softplus(-m[g] / settings.scale) * b.weight[g]
        li = (torch.nn.functional.softplus((m[~g] + settings.margin) / settings.impostor_scale)
              * settings.impostor_scale * b.weight[~g])
        loss = loss + (lg.sum() + li.sum()) / genuine_total
    return loss


def train_at_budget(params, modes, own_modes, budget_rate, settings, log, aim=1.0):
    """Fits the trained sets and the network on the attempts for the
    multipliers of settings.lams in turn (each from the fit before; the
    impostor attempts mined afresh settings.rounds times per multiplier)
    and returns the values of the smallest multiplier whose attempts meet
    aim * budget in every mode (the fit's own count), with the ladder; the
    last one's where none does."""
    import time
    import torch
    torch.manual_seed(train.SEED)
    torch.set_num_threads(int(os.environ.get('KIVREL_TRAIN_THREADS', '1')))
    rng = np.random.default_rng(train.SEED)
    model = Model(params, torch)
    start = time.time()
    data = [ModeData(mode, att, params, model, torch) for mode, att in modes.items()]
    data += [ModeData(mode, att, params, model, torch) for mode, att in own_modes.items()]
    log(f'  the attempts\' fixed parts in {time.time() - start:.0f} s')
    c, own = counts(model, data, torch)
    log(f'  start: {describe(c)}' + ('; own touches ' + ', '.join(f'{m} {a} of {n}' for m, (a, n) in own.items())
                                      if own else ''))
    if settings.net_init > 0:
        prefit_network(model, data, settings, budget_rate, torch, log)
        c, own = counts(model, data, torch)
        log(f'  network fitted: {describe(c)}')
    elif settings.open:
        open_network(model, data, settings, budget_rate, torch, rng, log)
        c, own = counts(model, data, torch)
        log(f'  network opened: {describe(c)}')
    ladder = []
    chosen = None
    for lam in settings.lams:
        t0 = time.time()
        for _ in range(settings.rounds):
            batches = [mined_batch(d, model, settings, lam, budget_rate, torch, rng) for d in data]
            loss = fit(model, batches, settings, torch)
        c, own = counts(model, data, torch)
        worst = max(i / ni for _, _, i, ni in c.values())
        if settings.per_group:
            worst = max(worst, group_excess(model, data, torch, aim * budget_rate))
        log(f'  lam {lam:g}: loss {loss:.5g} ({time.time() - t0:.0f} s, {sum(b.n for b in batches)} rows); '
            f'{describe(c)}' + ('; own touches ' + ', '.join(f'{m} {a} of {n}' for m, (a, n) in own.items())
                                if own else ''))
        ladder.append((lam, c, own))
        if worst <= aim * budget_rate:
            chosen = (lam, model.export(params))
            break
    if chosen is None:
        chosen = (settings.lams[-1], model.export(params))
    return chosen, ladder


# ---- the exact count ------------------------------------------------------------------------------

def exact_rates(params, modes):
    """Per mode and group: (genuine accepted, genuine attempts, impostor
    accepted, impostor attempts) under the decision as the matcher takes it
    (train.Simulation); the attempts no record of which reached the
    decision count as rejected."""
    out = {}
    for mode, att in modes.items():
        rs = att.rs
        sim = train.Simulation(params, rs, train.routes(rs), 1, att.g_td)
        acc = np.zeros(len(att), dtype=bool)
        np.logical_or.at(acc, att.key, sim.final > 0)
        per = {}
        for group, (ng, ni) in sorted(att.counts.items()):
            sel = att.group == group
            per[group] = (int((acc & sel & att.genuine).sum()), ng, int((acc & sel & ~att.genuine).sum()), ni)
        out[mode] = per
    return out


def pooled(per_group):
    g = sum(v[0] for v in per_group.values())
    ng = sum(v[1] for v in per_group.values())
    i = sum(v[2] for v in per_group.values())
    ni = sum(v[3] for v in per_group.values())
    return g, ng, i, ni


def rates_table(rates):
    lines = ['| mode | group | genuine accepted | FR | impostor accepted |', '|---|---|---|---|---|']
    for mode, per in rates.items():
        for group, (g, ng, i, ni) in list(per.items()) + [('all', pooled(per))]:
            lines.append(f'| {mode} | {group} | {g} of {ng} | {1 - g / max(ng, 1):.1%} | {i} of {ni} '
                         f'({i / max(ni, 1):.2e}) |')
    return '\n'.join(lines)


def parse_settings(text):
    out = {}
    for item in filter(None, (text or '').split(',')):
        k, v = item.split('=')
        out[k] = float(v) if k != 'iterations' else int(v)
    return out


REPO = os.path.normpath(os.path.join(HERE, '..', '..', '..'))
START = os.path.join(HERE, 'data', 'start_values.json')
START_LOG = os.path.join(HERE, 'data', 'start_values_log.md')
START_MANIFEST = os.path.join(HERE, 'data', 'start_values.MANIFEST')
FIT_SEEDS = (1, 3, 5, 7, 9)  # the synthetic seeds the fit reads; 11 to 19 judge it


def rel(path):
    return os.path.relpath(os.path.abspath(path), REPO)


def record_files(folders, seeds, leave_out):
    """The calibration record files the fit reads, in name order."""
    weak, everyday = read_mode_files(folders)
    keep = [f for f in weak + everyday if group_of(f) not in leave_out
            and (synthetic_seed(f) is None or synthetic_seed(f) in seeds)]
    return sorted(keep)


def write_outputs(args, settings, values, lines):
    """The generated sources and values file, MANIFEST and TRAINING_LOG.md
    of a fit with --write: every input named with its hash, the command that
    makes it again."""
    import platform
    import torch
    import export
    head = ['Generated by tools/train/decision/operating_point.py from the start values and calibration',
            'records listed in tools/train/decision/MANIFEST. Do not edit: regenerate with the command given there.']
    hashes = export.write_all(REPO, values, head)
    command = (f'/usr/bin/python3 tools/train/decision/operating_point.py fit --records '
               f'{" ".join(rel(r) for r in args.records)} --write')
    manifest = ['# Inputs and outputs of the decision\'s operating-point fit (tools/train/decision/operating_point.py).',
                '# The calibration records are made by:',
                '#   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIVREL_TESTS=OFF',
                '#   /usr/bin/python3 tools/train/decision/budget_run.py collect --build build/rel --out '
                + ' '.join(rel(r) for r in args.records),
                '# Regenerate the generated sources, this file and TRAINING_LOG.md with:',
                '#   ' + command,
                f'seed {train.SEED}',
                f'tools python {platform.python_version()} numpy {np.__version__} torch {torch.__version__}',
                f'settings {settings.text()}',
                f'budget {args.budget:g} aim {args.aim:g} synthetic seeds {" ".join(str(x) for x in args.seeds)}',
                f'start {rel(args.start)} sha256 {train.sha256_file(args.start)} (made by staged.py: '
                f'{rel(START_MANIFEST)})']
    for path in record_files(args.records, args.seeds, args.leave_out):
        manifest.append(f'calibration {rel(path)} sha256 {train.sha256_file(path)}')
        manifest.append(f'calibration {rel(budget.attempts_file(path))} sha256 '
                        f'{train.sha256_file(budget.attempts_file(path))}')
    manifest += [f'generated {h} {r}' for r, h in hashes.items()]
    with open(os.path.join(HERE, 'MANIFEST'), 'w') as fh:
        fh.write('\n'.join(manifest) + '\n')
    with open(START_LOG) as fh:
        start_log = fh.read()
    log = ['# Match decision training log', '',
           f'Written by tools/train/decision/operating_point.py (seed {train.SEED}); inputs in MANIFEST. The '
           'decision\'s trained sets of the primary paths 1, 2, 4, 21 and 22, the path-200 network\'s free '
           'weights and the second-stage sets are fitted at the false-accept budget on the calibration attempts '
           '(the method: this tool\'s description and tools/train/decision/README.md); every other value is the '
           'start values\' (their own training log follows this section).', '', '```'] + lines + ['```', '',
           '## The start values (staged.py)', '']
    with open(os.path.join(HERE, 'TRAINING_LOG.md'), 'w') as fh:
        fh.write('\n'.join(log) + '\n' + start_log.split('\n', 1)[1].lstrip('\n'))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest='command', required=True)
    f = sub.add_parser('fit', help='fit the trained sets and the network at the budget')
    f.add_argument('--records', nargs='+', required=True, help='calibration folders (cal_*.csv, own_*.csv)')
    f.add_argument('--start', default=START, help='the values to start from')
    f.add_argument('--budget', type=float, default=2e-5)
    f.add_argument('--aim', type=float, default=1.0, help='the share of the budget the fit aims at')
    f.add_argument('--seeds', type=int, nargs='+', default=list(FIT_SEEDS), help='the synthetic seeds read')
    f.add_argument('--leave-out', nargs='*', default=[], help='groups whose attempts the fit does not read')
    f.add_argument('--settings', default='', help='k=v,... of Settings')
    out = f.add_mutually_exclusive_group(required=True)
    out.add_argument('--out', help='the fitted values file')
    out.add_argument('--write', action='store_true',
                     help='write the committed values: generated sources, values file, MANIFEST, TRAINING_LOG.md')
    r = sub.add_parser('rates', help='a values file\'s rates per mode and group on calibration attempts')
    r.add_argument('--records', nargs='+', required=True)
    r.add_argument('--values', required=True)
    r.add_argument('--seeds', type=int, nargs='*', default=None, help='the synthetic seeds read (default all)')
    r.add_argument('--only', nargs='*', default=None, help='read only these groups')
    args = ap.parse_args()
    lines = []

    def log(t):
        print(t, flush=True)
        if 'Warning' not in t:
            lines.append(t)

    if args.command == 'fit':
        if args.write and (args.leave_out or args.settings):
            ap.error('--write writes the committed values: no --leave-out, no --settings beyond the defaults')
        with open(args.start) as fh:
            params = json.load(fh)
        settings = Settings(**parse_settings(args.settings))
        seeds = set(args.seeds)
        modes = load_attempts(args.records, leave_out=args.leave_out, seeds=seeds)
        own = load_attempts(args.records, budget.OWN_PREFIX, leave_out=args.leave_out, seeds=seeds)
        if not modes:
            ap.error('no calibration attempts in ' + ' '.join(args.records))
        log(f'fit at budget {args.budget:g} (aim {args.aim:g}), settings {settings.text()}, synthetic seeds '
            f'{" ".join(str(x) for x in sorted(seeds))}, left out: {", ".join(args.leave_out) or "none"}')
        (lam, values), _ = train_at_budget(params, modes, own, args.budget, settings, log, args.aim)
        log(f'chosen lam {lam:g}; exact rates:')
        log(rates_table(exact_rates(values, modes)))
        if args.write:
            write_outputs(args, settings, values, lines)
        else:
            with open(args.out, 'w') as fh:
                json.dump(values, fh, indent=1, sort_keys=True)
        return 0
    with open(args.values) as fh:
        params = json.load(fh)
    groups = {'synthetic', 'DB1_B', 'DB2_B', 'DB3_B', 'readers', 'fcj2020'}
    leave = [] if args.only is None else sorted(groups - set(args.only))
    seeds = None if args.seeds is None else set(args.seeds)
    log(rates_table(exact_rates(params, load_attempts(args.records, leave_out=leave, seeds=seeds))))
    return 0


if __name__ == '__main__':
    sys.exit(main())
