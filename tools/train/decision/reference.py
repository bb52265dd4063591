"""The match decision as the matcher computes it, float operation for float
operation, over arrays of match records (records.RECORD_DTYPE).

Single-precision steps run in numpy float32 (no fused operations), double
steps in float64, so every result equals the C++ one bit for bit. The
parameters are those of the generated sources (trained_values.json, which
holds the given values beside the trained ones); the tables the design
gives in full come from given.py. tests/decision/training/check_reference.py
compares every evaluator here with the C++ on random records.
"""
import numpy as np

import given

F32 = np.float32
F64 = np.float64
EXP_LIMIT = 36.0


# ---- exponential and logistic -------------------------------------------------

def fast_exp(y):
    """Schraudolph's exponential of float64 y, argument clamped to +-36
    (NaN counts as +36)."""
    y = np.asarray(y, dtype=F64)
    y = np.where(np.isnan(y) | (y >= EXP_LIMIT), EXP_LIMIT, np.where(y < -EXP_LIMIT, -EXP_LIMIT, y))
    v = y * 1512775.3951951857 + 1072632447.0
    high = np.trunc(v).astype(np.int64).astype(np.uint64)
    return np.asarray(high << np.uint64(32)).view(F64)


def logistic_of_exp(y):
    """float32(1 / (1 + fast_exp(y))) in double precision."""
    return (1.0 / (1.0 + fast_exp(y))).astype(F32)


# ---- inputs ------------------------------------------------------------------------

def _f(values):
    return np.asarray(values).astype(np.int64).astype(F32)


def logit_inputs(r):
    """The 17 inputs of the logistic models, float32 (N, 17)."""
    i64 = lambda name: r[name].astype(np.int64)
    cols = [_f(r['num1']), _f(r['numRe']), r['score'].astype(F32), r['overlap'].astype(F32), _f(r['pnoverlp']),
            _f(r['src']), _f(r['blk']), _f(r['en']), _f(r['Wi']), _f(r['Lhs']), _f(r['rot']), _f(r['phi']),
            _f(np.abs(i64('mag') - 512)), _f(r['simin']), _f(r['simre']), _f(np.abs(i64('fs') - i64('ft'))),
            _f(i64('fs') + i64('ft'))]
    return np.stack(cols, axis=1)


def path200_inputs(r):
    x = logit_inputs(r)
    x[:, 15] = _f(r['fs'])
    x[:, 16] = _f(r['ft'])
    return x


# ---- logistic models ---------------------------------------------------------------

def standardised_logit(s, x):
    """Probability of the set s (mean, dev, weight, bias) for inputs x."""
    mean, dev, weight = (np.asarray(s[k], dtype=F32) for k in ('mean', 'dev', 'weight'))
    z = np.zeros(len(x), dtype=F32)
    for i in range(x.shape[1]):
        standardised = (x[:, i] - mean[i]) / dev[i]
        z = z + weight[i] * standardised
    z = z + F32(s['bias'])
    return logistic_of_exp((-z).astype(F64))


def _set_or_none(sets, key):
    return sets.get(str(key)) if sets else None


def path_logit_ic1(params, r, key):
    s = _set_or_none(params['logit_ic1'], key)
    return standardised_logit(s, logit_inputs(r)) if s else np.zeros(len(r), dtype=F32)


def path_logit_ic2(params, r, key, flag):
    s = _set_or_none(params['logit_ic2_pair'], key)
    if s is None:
        s = _set_or_none(params['logit_ic2_rematch'] if flag else params['logit_ic2_path'], key)
    return standardised_logit(s, logit_inputs(r)) if s else np.zeros(len(r), dtype=F32)


def aux_logit_model(params, r, ic_type, decision, pass_, alt):
    if ic_type not in (1, 2):
        return np.zeros(len(r), dtype=F32)
    x = np.concatenate([logit_inputs(r), np.stack([_f(np.broadcast_to(decision, len(r))),
                                                    _f(np.broadcast_to(pass_, len(r))),
                                                    _f(np.broadcast_to(alt, len(r)))], axis=1)], axis=1)
    return standardised_logit(params['aux'][str(ic_type)], x)


def path3_logit_check(r, decision):
    x = logit_inputs(r)
    x[:, 16] = _f(np.abs(r['fs'].astype(np.int64) + r['ft'].astype(np.int64)))
    w = np.asarray(given.PATH3_WEIGHTS, dtype=F32)
    z = x[:, 0] * w[0] + F32(given.PATH3_BIAS)
    for i in range(1, 17):
        z = z + x[:, i] * w[i]
    p = logistic_of_exp((-z).astype(F64))
    return np.where(p.astype(F64) >= 0.9, decision, 0)


CHECK34_FIELDS = ['num1', 'numRe', 'score', 'overlap', 'pnoverlp', 'src', 'blk', 'en', 'Wi', 'Lhs', 'rot', 'phi',
                  'mag', 'simin', 'simre', 'fs', 'ft', 'ori_sd_probe', 'ori_sd_enrolled', 'ori_sd_diff',
                  'ori_entropy_probe', 'ori_entropy_enrolled', 'ori_entropy_diff', 'class_ratio_probe',
                  'class_ratio_enrolled', 'class_ratio_diff', 'ridge_probe', 'ridge_enrolled', 'ridge_diff',
                  'valley_probe', 'valley_enrolled', 'valley_diff', 'ori_fold_sd']


def logit_check_34(r):
    w = np.asarray(given.CHECK34_WEIGHTS, dtype=F32)
    z = np.zeros(len(r), dtype=F32)
    z = z + w[0] * F32(1.0)
    for i, name in enumerate(CHECK34_FIELDS, start=1):
        x = r[name].astype(F32) if r[name].dtype.kind == 'f' else _f(r[name])
        z = z + w[i] * x
    e = fast_exp((-z).astype(F64))
    return np.trunc(10000.0 / (1.0 + e)).astype(np.int64)


# ---- path-200 networks ---------------------------------------------------------------

def path200_network(net, x):
    mean, dev = np.asarray(net['mean'], dtype=F32), np.asarray(net['dev'], dtype=F32)
    w = np.asarray(net['hidden_weight'], dtype=F32).reshape(17, 10)
    b1, w2 = np.asarray(net['hidden_bias'], dtype=F32), np.asarray(net['output_weight'], dtype=F32)
    s = (x - mean) / dev
    z = np.zeros(len(x), dtype=F32)
    for h in range(10):
        a = np.zeros(len(x), dtype=F32)
        for i in range(17):
            a = a + w[i, h] * s[:, i]
        a = a + b1[h]
        t = (2.0 / (1.0 + fast_exp((F32(-2.0) * a).astype(F64))) - 1.0).astype(F32)
        z = z + w2[h] * t
    z = z + F32(net['output_bias'])
    return logistic_of_exp((-z).astype(F64))


def path200_mlp(params, r, ic_type, key, flag):
    if key != 200:
        return np.full(len(r), logistic_of_exp(np.zeros(1))[0], dtype=F32)
    net = params['path200']['ic1'] if ic_type == 1 else params['path200']['ic2_a' if flag else 'ic2_b']
    return path200_network(net, path200_inputs(r))


# ---- rule lists ----------------------------------------------------------------------

def _terms(r):
    i64 = lambda name: r[name].astype(np.int64)
    return {'num1': i64('num1'), 'numRe': i64('numRe'), 'score': r['score'].astype(F64),
            'overlap': r['overlap'].astype(F64), 'pnoverlp': i64('pnoverlp'), 'src': i64('src'),
            'blk': i64('blk'), 'en': i64('en'), 'Wi': i64('Wi'), 'Lhs': i64('Lhs'), 'phi': i64('phi'),
            'simin': i64('simin'), 'simre': i64('simre'), 'mag': i64('mag'), 'magdev': np.abs(i64('mag') - 512),
            'blk_wi': i64('blk') + i64('Wi'), 'sum': i64('fs') + i64('ft'), 'diff': np.abs(i64('fs') - i64('ft'))}


def _compare(value, op, bound):
    if op == '<=':
        return value <= bound
    if op == '<':
        return value < bound
    if op == '>':
        return value > bound
    if op == '>=':
        return value >= bound
    raise ValueError(op)


POST_REJECT_TESTS = [('num1', '<='), ('numRe', '<='), ('score', '>'), ('overlap', '<'), ('pnoverlp', '<='),
                     ('src', '<='), ('blk', '<='), ('en', '<='), ('Wi', '<='), ('Lhs', '<='), ('phi', '>'),
                     ('simin', '<='), ('simre', '<='), ('magdev', '>'), ('blk_wi', '<='), ('sum', '>'),
                     ('diff', '<=')]


def post_reject_rule_list(r, decision):
    t = _terms(r)
    hit = np.zeros(len(r), dtype=bool)
    for box in given.POST_REJECT_BOXES:
        inside = np.ones(len(r), dtype=bool)
        for (name, op), bound in zip(POST_REJECT_TESTS, box):
            if bound is not None:
                inside &= _compare(t[name], op, bound)
        hit |= inside
    return np.where(hit, 0, decision)


def path200_rule_list(r, g_td):
    """2, or 0 where a box holds; g_td may be an array (one word per record)."""
    t = _terms(r)
    hit = np.zeros(len(r), dtype=bool)
    for box in given.PATH200_RULE_BOXES:
        inside = np.ones(len(r), dtype=bool)
        for name, op, bound in box:
            if op == 'outside':
                inside &= (t['mag'] < bound[0]) | (t['mag'] > bound[1])
            else:
                inside &= _compare(t[name], op, bound)
        hit |= inside
    g_td = np.broadcast_to(np.asarray(g_td, dtype=np.int64), len(r))
    active = ((g_td & 0xFF) == 1) & ((g_td >> 8) != 1)
    return np.where(active & hit, 0, 2)


def list_hits(r, rows, pnoverlp_op):
    """Which records lie in some box of a reject list (rows as in
    given.LIST_COLUMNS; pnoverlp_op '<=' for list B, '>' for list A)."""
    t = _terms(r)
    hit = np.zeros(len(r), dtype=bool)
    ops = {'num1': '<=', 'numRe': '<=', 'score': '>', 'pnoverlp': pnoverlp_op, 'src': '<=', 'blk': '<=',
           'en': '<=', 'Lhs': '<=', 'magdev': '>', 'phi': '>', 'simre': '<=', 'sum': '>', 'diff': '<='}
    for row in rows:
        inside = ~hit
        for name, bound in zip(given.LIST_COLUMNS, row):
            if bound is None:
                continue
            inside = inside & _compare(t[name], ops[name], bound)
            if not inside.any():
                break
        hit |= inside
    return hit


def reject_rule_list_b(params, r, decision):
    return np.where(list_hits(r, params['list_b'], '<='), 0, decision)


def reject_rule_list_a(params, r, decision):
    decision = np.broadcast_to(np.asarray(decision), len(r))
    return np.where((decision == 0) | list_hits(r, params['list_a'], '>'), 0, decision)


# ---- false-accept tables ---------------------------------------------------------------

FAR_LOWER_COLUMNS = (2, 10, 11, 14, 16)


def _trunc_i32(x):
    x = np.asarray(x, dtype=F64)
    out = np.where(np.isnan(x), 0.0, np.clip(np.trunc(np.nan_to_num(x)), -2147483648.0, 2147483647.0))
    return out.astype(np.int64)


def far_features(r):
    """The 18 false-accept features, int64 (N, 18)."""
    i64 = lambda name: r[name].astype(np.int64)
    per_mille = lambda name: _trunc_i32((r[name].astype(F32) * F32(1000.0)).astype(F64))
    cols = [i64('num1'), i64('numRe'), per_mille('score'), per_mille('overlap'), i64('pnoverlp'), i64('src'),
            i64('blk'), i64('en'), i64('Wi'), i64('Lhs'), i64('rot'), i64('phi'), i64('simin'), i64('simre'),
            np.minimum(np.abs(i64('mag') - 512), 2147483647), i64('blk') + i64('Wi'), i64('fs') + i64('ft'),
            np.minimum(np.abs(i64('fs') - i64('ft')), 2147483647)]
    return np.stack(cols, axis=1)


def far_bound_test(value, bound, column):
    if column > 17:
        return np.ones_like(value, dtype=bool)
    if column in FAR_LOWER_COLUMNS:
        return value >= bound
    bound = 31000 if bound == -1 else bound
    return value < bound if column == 3 else value <= bound


def far_table_hits(features, rows):
    hit = np.zeros(len(features), dtype=bool)
    for row in rows:
        inside = ~hit
        for c, bound in enumerate(row):
            inside = inside & far_bound_test(features[:, c], bound, c)
            if not inside.any():
                break
        hit |= inside
    return hit


# Slots of each type: (tmode reject, tmode demote, umode reject, umode demote,
# the IC type under which the umode demote table counts or 0 for any).
FAR_TYPES = [
    ('ln0_1_tmode_0', 'ln0_1_tmode_2', 'ln0_1_umode_0', 'ln0_1_umode_2', 2),
    ('ln0_2_tmode_0', None, 'ln0_2_umode_0', None, 0),
    ('ln1_1_tmode_0', 'ln1_1_tmode_2', 'ln1_1_umode_0', 'ln1_1_umode_2', 0),
    ('ln1_2_tmode_0', None, 'ln1_2_umode_0', None, 0),
    ('ln2_1_tmode_0', None, 'ln2_1_umode_0', None, 0),
    ('ln2_2_tmode_0', None, 'ln2_2_umode_0', None, 0),
    ('ln3_1_tmode_0', None, 'ln3_1_umode_0', None, 0),
    (None, None, 'ln3_2_umode_0', None, 0),
    ('ln4_1_tmode_0', 'ln4_1_tmode_2', 'ln4_1_umode_0', 'ln4_1_umode_2', 1),
    ('ln4_2_tmode_0', None, 'ln4_2_umode_0', None, 0),
    ('ln5_1_tmode_0', 'ln5_1_tmode_2', 'ln5_1_umode_0', None, 0),
    (None, None, 'ln5_2_umode_0', None, 0),
    ('ln6_2_tmode_0', None, None, None, 0),
    ('ln7_2_tmode_0', None, None, None, 0),
    ('Inlinenum5_coarse_Rematch', None, 'Inlinenum5_coarse_Rematch', None, 0),
    ('coarse_Rematch', None, 'coarse_Rematch', None, 0),
]


def check_far_tables(params, r, ic_type, far_type, mode, decision):
    """Decisions after check_far_tables; far_type, mode and decision are
    arrays (one per record)."""
    features = far_features(r)
    tables = params['far'].get(str(ic_type), {})
    out = np.array(decision, dtype=np.int64)
    far_type = np.asarray(far_type)
    mode = np.asarray(mode)

    def hits(slot, mask):
        result = np.zeros(len(r), dtype=bool)
        if slot is None or not mask.any():
            return result
        result[mask] = far_table_hits(features[mask], tables.get(slot, []))
        return result

    for t, (t_rej, t_dem, u_rej, u_dem, u_dem_ic) in enumerate(FAR_TYPES):
        if t >= 14:
            sel = far_type == t
            out[hits(t_rej, sel)] = 0
            continue
        for m, rej, dem in ((1, t_rej, t_dem), (0, u_rej, u_dem)):
            sel = (far_type == t) & (mode == m)
            if m == 0 and u_dem_ic and u_dem_ic != ic_type:
                dem = None
            out[hits(rej, sel)] = 0
            out[hits(dem, sel & (out > 0))] = 2
    return out


# ---- the dispatcher ------------------------------------------------------------------------

def feature_shift(r, adj):
    """The shift of g_feature_adj (an array, one value per record); returns a
    shifted copy."""
    r = r.copy()
    sign = np.where(adj == 1, 1, np.where(adj == 2, -1, 0)).astype(np.int64)
    on = sign != 0

    def add(name, step):
        v = r[name].astype(np.int64) + step * sign
        r[name] = np.where(on, np.clip(v, -2147483648, 2147483647), r[name]).astype(np.int32)

    for name, step in (('numRe', 1), ('num1', 1), ('blk', 2), ('en', 2), ('Lhs', 1)):
        add(name, step)
    shifted = (r['score'].astype(F64) - 0.01 * sign.astype(F64)).astype(F32)
    r['score'] = np.where(on, shifted, r['score'])
    return r


def scaled(factor, th):
    return F32(factor * float(th) / 100.0)


def strong_threshold(factor, th):
    t = scaled(factor, th)
    return F32(0.999) if float(t) > 0.999 else F32(0.9) if float(t) < 0.9 else t


def weak_threshold(factor, th, cap, replacement):
    t = scaled(factor, th)
    if float(t) > cap:
        return F32(replacement)
    return max(F32(0.75), t)


# (direct numRe limit per pass or None, rematch gives 0, (strong, weak) per pass, cap, replacement)
MODEL_RULES = {
    1: {1: ((28, 28), False, ((0.95, 0.9), (0.95, 0.9)), 0.999, 0.999),
        2: ((31, 31), False, ((0.95, 0.9), (0.95, 0.9)), 0.98, 0.999),
        3: ((37, 37), False, ((0.95, 0.9), (0.95, 0.9)), 0.98, 0.999),
        21: ((None, None), False, ((0.97, 0.9), (0.97, 0.9)), 0.98, 0.995),
        22: ((None, None), False, ((0.97, 0.9), (0.97, 0.9)), 0.98, 0.999),
        4: ((None, None), False, ((0.95, 0.9), (0.95, 0.9)), 0.999, 0.999)},
    2: {1: ((27, 27), True, ((0.95, 0.9), (0.95, 0.9)), 0.999, 0.999),
        2: ((24, 34), False, ((0.97, 0.9), (0.97, 0.9)), 0.999, 0.999),
        3: ((31, 37), False, ((0.97, 0.9), (0.97, 0.9)), 0.999, 0.999),
        21: ((None, None), False, ((0.96, 0.9), (0.96, 0.9)), 0.999, 0.999),
        22: ((None, None), False, ((0.98, 0.95), (0.96, 0.9)), 0.999, 0.999),
        4: ((None, None), True, ((0.95, 0.75), (0.95, 0.75)), 0.999, 0.999)},
}


class DispatcherState:
    """The globals the dispatcher reads and writes."""

    def __init__(self, **kw):
        self.ic_type = 1
        self.g_td = 0
        self.g_stage0_th = 90
        self.g_stage1_th = 96
        self.g_stage2_th = 100
        self.g_feature_adj = 0
        self.g_enroll_verify_flag = 0
        self.g_water_flag = 0
        self.watsum = 0
        self.watercnt = 5
        self.g_save_rotate_enable = 0
        self.g_rotate_lowered = 0
        self.g_saved_stage1_th = 0
        self.g_save_rotate_succ_flag = 0
        self.g_matched_sub_id = 0
        self.g_sub_tmp_total_cnt = 0
        self.__dict__.update(kw)


def _u32(x):
    return x & 0xFFFFFFFF


def _s32(x):
    x &= 0xFFFFFFFF
    return x - (1 << 32) if x & 0x80000000 else x


class Dispatcher:
    """reject_classifier_160x36_624 over a batch of records (already
    shifted): model probabilities and list results are computed for the
    whole batch first, then each record is decided in order, so that the
    globals carry from one call to the next as in the matcher."""

    def __init__(self, params, r):
        self.params = params
        self.r = r
        self.cache = {}
        self.list_inputs = None  # a list to collect (record, decision) at the final lists

    def _vec(self, key, compute):
        if key not in self.cache:
            self.cache[key] = compute()
        return self.cache[key]

    def p_path(self, ic_type, path, pass_, k):
        if ic_type == 1:
            return self._vec(('ic1', path), lambda: path_logit_ic1(self.params, self.r, path))[k]
        flag = 1 if pass_ else 0
        return self._vec(('ic2', path, flag), lambda: path_logit_ic2(self.params, self.r, path, flag))[k]

    def p200(self, ic_type, pass_, k):
        flag = 1 if pass_ else 0
        return self._vec(('200', ic_type, flag),
                         lambda: path200_mlp(self.params, self.r, ic_type, 200, flag))[k]

    def rule200(self, g_td, k):
        return self._vec(('rule200', g_td), lambda: path200_rule_list(self.r, g_td))[k]

    def list_b_hit(self, k):
        return self._vec('b', lambda: list_hits(self.r, self.params['list_b'], '<='))[k]

    def list_a_hit(self, k):
        return self._vec('a', lambda: list_hits(self.r, self.params['list_a'], '>'))[k]

    def decide(self, st, k, stage, pass_, path=None):
        """Decision of record k (after the shift) with state st, updated in
        place; path replaces the record's path id when given."""
        v = self.r[k]
        # threshold upkeep
        if _u32(st.g_stage0_th) <= 89:
            st.g_stage0_th = 90
        elif _u32(st.g_stage0_th) > 92:
            st.g_stage0_th = 92
        if _u32(st.g_stage1_th) <= 74:
            st.g_stage1_th = 75
        elif _u32(st.g_stage1_th) > 100:
            st.g_stage1_th = 100
        if st.g_save_rotate_enable and st.g_rotate_lowered == 1:
            st.g_rotate_lowered = 0
            st.g_stage1_th = st.g_saved_stage1_th
        th = _u32(st.g_stage2_th)
        if path is None:
            path = int(v['path_word']) & 0xFFFF
        low = st.g_td & 0xFF
        if path == 200:
            d, final = self._path200(st, k, v, pass_, th)
            if not final:
                return d
        else:
            d, by_model = self._path_rule(st, k, v, path, stage, pass_, th)
            if d != 0 and by_model and low == 1 and self._box(v, path, _s32(st.g_td) >> 8):
                d = 0
        if d != 0 and low in (1, 2):
            if self.list_inputs is not None:
                self.list_inputs.append((k, d))
            if self.list_b_hit(k):
                d = 0
            elif self.list_a_hit(k):
                d = 0
        if st.g_save_rotate_enable and st.g_rotate_lowered == 1 and d != 0:
            st.g_save_rotate_succ_flag = 1
        return d

    def _path_rule(self, st, k, v, path, stage, pass_, th):
        ic = st.ic_type
        if ic not in (1, 2):
            return 0, False
        numRe, src = int(v['numRe']), int(v['src'])
        if path == 6:
            if ic == 1:
                return (stage if numRe > (20 if th <= 100 else 24) or src > 235 else 0), False
            t = weak_threshold(0.75, th, 0.999, 0.999)
            p = self.p_path(ic, 6, pass_, k)
            return (stage if pass_ == 0 and p > t else 0), True
        if path == 5:
            if ic == 1:
                return (stage if numRe > 25 or src > (220 if th <= 100 else 232) else 0), False
            return (stage if numRe > 26 and pass_ == 0 else 0), False
        rule = MODEL_RULES[ic].get(path)
        if rule is None:
            return 0, False
        direct, rematch_rejects, pairs, cap, repl = rule
        which = 0 if pass_ == 0 else 1
        if direct[which] is not None and numRe > direct[which]:
            return stage, False
        if which == 1 and rematch_rejects:
            return 0, False
        strong = strong_threshold(pairs[which][0], th)
        weak = weak_threshold(pairs[which][1], th, cap, repl)
        p = self.p_path(ic, path, pass_, k)
        primary = path in (1, 2, 3)
        if p > strong:
            return (stage if primary else stage - 1), True
        if p > weak:
            return (stage + 1 if primary else stage), True
        return 0, True

    @staticmethod
    def _box(v, path, h):
        s, ov = float(v['score']), float(v['overlap'])
        numRe, src, blk, en, Lhs, phi, mag = (int(v[n]) for n in ('numRe', 'src', 'blk', 'en', 'Lhs', 'phi', 'mag'))
        fs, ft = int(v['fs']), int(v['ft'])
        total, dev = fs + ft, abs(mag - 512)
        if path == 1:
            return (h != 1 and numRe <= 22 and s >= 0.18 and ov >= 0.4 and src <= 202 and blk <= 200 and en <= 219
                    and Lhs <= 120 and phi > 4999 and total > 184 and min(fs, ft) >= 90)
        if path == 2:
            return (h == 2 and numRe <= 13 and v['overlap'] >= F32(0.75) and total > 189 and phi > 2899
                    and src <= 208 and Lhs <= 148)
        if path == 3:
            a = (numRe <= 20 and s > 0.15 and ov >= 0.21 and Lhs <= 144 and blk <= 209 and en <= 212 and src <= 213
                 and phi > 7999 and total > 174 and (mag < 481 or mag > 539))
            b = (numRe <= 21 and s >= 0.14 and ov >= 0.21 and src <= 200 and blk <= 211 and en <= 214
                 and Lhs <= 144 and phi > 7999 and dev > 49 and total > 174)
            c = numRe <= 24 and s >= 0.19 and ov >= 0.4 and Lhs <= 98 and blk <= 207 and dev > 29 and total > 119
            return h != 1 and (a or b or c)
        if path == 22:
            return (h != 1 and numRe <= 18 and s >= 0.17 and ov >= 0.28 and total > 139 and src <= 206
                    and blk <= 212 and Lhs <= 117 and dev > 14)
        return False

    def _path200(self, st, k, v, pass_, th):
        if st.g_enroll_verify_flag == 1:
            return 0, False
        if st.g_save_rotate_enable and st.g_matched_sub_id <= 24 and st.g_sub_tmp_total_cnt <= 39 \
                and int(v['rot']) > 75:
            st.g_saved_stage1_th = st.g_stage1_th
            st.g_stage1_th = 75
            st.g_rotate_lowered = 1
        low, high = st.g_td & 0xFF, _s32(st.g_td) >> 8
        if low == 1 and not ((st.g_water_flag != 0 and st.watsum >= st.watercnt) or st.g_rotate_lowered == 1):
            return 0, False
        if high == 2 and not (st.g_save_rotate_enable and st.g_rotate_lowered == 1):
            return 0, False
        if st.ic_type == 1:
            p = self.p200(1, pass_, k)
            t = scaled(0.95, th)
            t = F32(0.9999) if float(t) > 0.999 else F32(0.85) if float(t) < 0.85 else t
        elif st.ic_type == 2:
            p = self.p200(2, pass_, k)
            t = scaled(0.9, th)
            floor = 0.85 if pass_ == 0 else 0.9
            t = F32(0.999) if float(t) > 0.999 else F32(floor) if float(t) < floor else t
        else:
            return 0, True
        return (int(self.rule200(st.g_td, k)) if p > t else 0), True


# ---- the pair match's checks after the dispatcher ------------------------------------------

SECOND_STAGE_IC2 = {100: (0.95, 0.9), 200: (0.9, 0.8), 101: (0.98, 0.9), 201: (0.96, 0.9), 110: (0.6, 0.55),
                    210: (0.7, 0.6), 111: (0.85, 0.75), 211: (0.85, 0.75)}


def second_stage_threshold(ic_type, key, th):
    if key not in SECOND_STAGE_IC2 or ic_type not in (1, 2):
        return F32(0.0)
    factor, floor = (0.9, 0.75) if ic_type == 1 else SECOND_STAGE_IC2[key]
    t = scaled(factor, th)
    return F32(0.999) if float(t) > 0.999 else F32(floor) if float(t) < floor else t


def second_stage_check(params, r, ic_type, th, decision, pass_, alt):
    """Decisions after the second-stage model (arrays per record)."""
    d = np.asarray(decision, dtype=np.int64)
    if ic_type not in (1, 2):
        return d.copy()
    pass_, alt = np.asarray(pass_), np.asarray(alt)
    key = 100 * d + 10 * (pass_ != 0) + (alt != 0)
    out = np.where(d == 0, 0, d)
    has_rule = np.isin(key, list(SECOND_STAGE_IC2))
    out = np.where((d != 0) & ~has_rule, 0, out)
    for k in SECOND_STAGE_IC2:
        sel = (d != 0) & (key == k)
        if not sel.any():
            continue
        if ic_type == 1:
            p = path_logit_ic1(params, r, k)
        else:
            p = np.where(pass_ != 0, path_logit_ic2(params, r, k, 1), path_logit_ic2(params, r, k, 0))
        out = np.where(sel & (p < second_stage_threshold(ic_type, k, th)), 0, out)
    return out


def aux_model_check(params, r, ic_type, decision, pass_, alt):
    d = np.asarray(decision, dtype=np.int64)
    dev = r['mag'].astype(np.int64) - 512
    unusual = (d > 0) & ((r['phi'] > 7999) | (dev > 24) | (dev < -24))
    out = d.copy()
    for dd in np.unique(d[unusual]):
        sel = unusual & (d == dd)
        p = aux_logit_model(params, r, ic_type, int(dd), pass_, alt)
        out = np.where(sel & (p.astype(F64) < 0.99), 0, out)
    return out


def check34_gate(r, ic_type, th, g_td, decision):
    d = np.asarray(decision, dtype=np.int64)
    if ic_type != 1:
        return d.copy()
    q = logit_check_34(r)
    out = np.where((d > 0) & (q <= 7999), 0, d)
    if (th & 0xFFFFFFFF) > 100 and (g_td & 0xFF) == 1:
        out = np.where((out > 0) & (q <= 9899), 0, out)
    return out
