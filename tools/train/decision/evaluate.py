#!/usr/bin/python3
"""The match decision on held-out pairs: synthetic fingers of a seed no
training run used, and window pairs of the held-out fingers of FVC2002
(tools/train/decision/data/real_split.txt). Run after staged.py, with the
committed values built into the record tool.

    /usr/bin/python3 tools/train/decision/evaluate.py [--build build/rel] [--work build/train-decision] \\
        [--out docs/match-decision-heldout.md] [--ic-type 2]

--ic-type 2 measures the 64 x 64 sensor's decision the same way: the record
tool runs the matcher at ic_type 2 on the middle 64 rows of the same windows
(default output docs/match-decision-heldout-ic2.md).

For each held-out set: the whole pair match's decisions (0 reject, 1 strong
accept, 2 weak accept) of genuine and impostor pairs, the accepts by the
path that gave them, what the false-accept tables and the reject lists
remove (the Python reference of the decision on the same records, every
ic_type and mode word), and FRR at FAR 1 % and 0.1 % of the decision (its
operating points, and its score with a threshold fixed on the training pairs
or chosen on the held-out pairs) against every single raw measurement of the
pair. The record files are made twice
and must be identical (the run is deterministic).
"""
import argparse
import hashlib
import json
import os
import subprocess
import sys

import numpy as np

import records
import reference
import staged
import train

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = staged.REPO
# Impostor pairs per probe: more than the training's 3, so that a FAR of
# 0.1 % rests on more than a few pairs.
HELDOUT_SYNTHETIC = {'seed': 2, 'fingers': 100, 'pairs': 12, 'impostors': 12}
HELDOUT_REAL_IMPOSTORS = 12
FAR_TARGETS = (0.01, 0.001)
# Raw measurements of a pair (columns of the record file); both directions
# are tried, a leading minus in a label meaning lower is more alike.
MEASURES = ['consensus', 'coarse_pairs', 'match_count', 'rematch_count', 'consensus_count', 'score', 'overlap',
            'shared_ratio', 'num1', 'numRe', 'en', 'Wi', 'Lhs', 'simin', 'simre', 'src', 'blk', 'pnoverlp']
# Measured before the pair match can end early, so every pair has them; the
# other measurements are record fields, which a pair whose match ended
# before the decision does not have.
MEASURED_FOR_EVERY_PAIR = ('consensus', 'coarse_pairs')
STAGE2_TH = (100, 90, 80, 70, 60)
BOOTSTRAP_ROUNDS = 500
BOOTSTRAP_SEED = 20261217


def sha256(path):
    return train.sha256_file(path)


def ic_flag(ic):
    """The record tool's option for the IC type (none for ic_type 1, as before)."""
    return [] if ic == 1 else ['--ic-type', str(ic)]


def collect(tool, work, tags, real_list, reuse=False, ic=1):
    """The held-out record files of every run tag, made side by side: per tag,
    (set name, record file, command) of the synthetic and the real set."""
    runs, commands = [], []
    for tag in tags:
        folder = os.path.join(work, f'heldout_{tag}' + ('' if ic == 1 else f'_ic{ic}'))
        os.makedirs(folder, exist_ok=True)
        syn = os.path.join(folder, f'synthetic_seed{HELDOUT_SYNTHETIC["seed"]}.csv')
        real = os.path.join(folder, 'fvc2002_heldout.csv')
        pair = [staged.synthetic_command(tool, HELDOUT_SYNTHETIC, syn) + ic_flag(ic),
                [tool, 'list', '--in', real_list, '--csv', real, '--full-match'] + ic_flag(ic)]
        if not (reuse and os.path.exists(syn) and os.path.exists(real)):
            commands += pair
        runs.append([(f'synthetic fingers, seed {HELDOUT_SYNTHETIC["seed"]}', syn, pair[0]),
                     ('FVC2002 held-out fingers 107-110 (DB1_B, DB2_B, DB3_B)', real, pair[1])])
    staged.collect(tool, commands)
    return runs


def pair_table(rows):
    """Per pair: genuine, final decision, the path of the attempt that gave
    an accept, whether its first attempt filled a record (reached the
    decision), and every raw measurement of its first attempt."""
    pairs = {}
    for r in rows:
        k = int(r['pair'])
        p = pairs.get(k)
        if p is None:
            p = pairs[k] = {'key': k, 'genuine': r['genuine'] == '1', 'final': int(r['final_decision']), 'path': None,
                            'reached': r.get('stop', 'filled') == 'filled',
                            'measures': {m: float(r[m]) for m in MEASURES}}
        if int(r['decision']) == p['final'] and p['final'] > 0:
            p['path'] = int(r['path_id'])
    return [pairs[k] for k in sorted(pairs)]


def frr_at_far(genuine_values, impostor_values, far):
    """FRR of the best threshold 'accept if value >= t' whose FAR is at most far."""
    g = np.sort(genuine_values)
    i = np.sort(impostor_values)
    allowed = int(np.floor(far * len(i)))          # impostors that may pass
    # the threshold must lie above the (allowed + 1)-th highest impostor value
    if allowed >= len(i):
        t = -np.inf
    else:
        t = np.nextafter(i[len(i) - 1 - allowed], np.inf)
    return float((g < t).mean()), t


def decision_points(pairs, rs, params, ic=1):
    """The decision's operating points: under every g_stage2_th of STAGE2_TH
    (the product's identify threshold; 100 is the default, 60 the loosest
    the decision gets), accept strong accepts only or strong and weak
    accepts. Under 100 the pair match's own decisions; under the others the
    Python reference on the pair's records: the first attempt's decision if
    it accepts, else the rematch's (a pair without a record is rejected).
    Returns (FAR, FRR, label) per point."""
    genuine = np.array([p['genuine'] for p in pairs])
    keys = np.array([p['key'] for p in pairs])
    position = {k: n for n, k in enumerate(keys)}
    paths = train.routes(rs)
    out = []
    for th in STAGE2_TH:
        if th == 100:
            final = np.array([p['final'] for p in pairs])
        else:
            sim = train.Simulation(params, rs, paths, ic, 0, th=th)
            final = np.zeros(len(pairs), dtype=np.int64)
            first = np.zeros(len(pairs), dtype=bool)
            for row in np.argsort(rs.pass_, kind='stable'):
                n = position[int(rs.meta['pair'][row])]
                if rs.pass_[row] == 0:
                    final[n], first[n] = sim.final[row], True
                elif not first[n] or final[n] == 0:
                    final[n] = sim.final[row]
        for name, acc in (('strong accepts only', final == 1), ('strong and weak accepts', final > 0)):
            out.append((float(acc[~genuine].mean()), float(1.0 - acc[genuine].mean()),
                        f'{name}, g_stage2_th {th}'))
    return out


def record_scores(rs, params, ic=1):
    """The decision's score of every record: how far through the decision's
    checks the attempt got, and within that the probability of the learned
    model there, as the pair match computes them (ic_type ic, mode word 0,
    g_stage2_th 100; the Python reference):

      1 + p  the dispatcher rejected it; p of the path-200 network, the last
             model it asked (a rejected primary path falls back to path 200);
      2 + p  the second-stage model rejected it; p of that model;
      3 + q  a later check rejected it (post-reject list, auxiliary model,
             34-input check, false-accept tables); q of the 34-input check;
      4 + p  weak accept; 5 + p  strong accept; p of the second-stage model.

    A pair without a record (its match ended before the decision) scores 0.
    Accepting every score of 4 and above is the pair match's own decision
    (strong and weak accepts), 5 and above its strong accepts; lower scores
    order the pairs it rejects, so that a threshold can spend a FAR budget
    the way a threshold on a raw measurement does."""
    r = rs.records
    sim = train.Simulation(params, rs, train.routes(rs), ic, 0)
    d = sim.dispatch
    rematch = rs.pass_ != 0
    if ic == 1:
        p200 = reference.path200_mlp(params, r, 1, 200, 0).astype(np.float64)
    else:  # ic_type 2 has a network per attempt
        p200 = np.where(rematch, reference.path200_mlp(params, r, 2, 200, 1),
                        reference.path200_mlp(params, r, 2, 200, 0)).astype(np.float64)
    key = 100 * d + 10 * rematch + (rs.alt_adopted != 0)
    p2 = np.zeros(len(rs))
    for k in np.unique(key[d > 0]):
        sel = key == k
        if ic == 1:
            p = reference.path_logit_ic1(params, r, int(k))
        else:
            p = np.where(rematch, reference.path_logit_ic2(params, r, int(k), 1),
                         reference.path_logit_ic2(params, r, int(k), 0))
        p2[sel] = p.astype(np.float64)[sel]
    q = reference.logit_check_34(r) / 10000.0
    # A probability of 1 stays below the next level.
    p200, p2, q = (0.999 * v for v in (p200, p2, q))
    return np.where(d == 0, 1 + p200,
                    np.where(sim.second == 0, 2 + p2,
                             np.where(sim.final == 0, 3 + q, np.where(sim.final == 2, 4 + p2, 5 + p2))))


def pair_scores(pairs, rs, params, ic=1):
    """The decision score of each pair: the highest of its attempts' (the
    rematch runs only after the first attempt rejected)."""
    position = {p['key']: n for n, p in enumerate(pairs)}
    out = np.zeros(len(pairs))
    for k, score in zip(rs.meta['pair'], record_scores(rs, params, ic)):
        n = position[int(k)]
        out[n] = max(out[n], score)
    return out


def threshold_records(tool, work, real_lists, ic=1, everyday=False):
    """The record commands and files of the training pairs the fixed
    thresholds rest on: staged.py's training pairs (with everyday, as a
    --system-everyday run lists them), not run here."""
    if ic == 1:
        return staged.training_records(tool, work, 'final', real_lists, run_jobs=False, system_everyday=everyday)
    folder = os.path.join(work, 'stagefinal')
    os.makedirs(folder, exist_ok=True)
    jobs = [(staged.synthetic_command(tool, r, path) + ic_flag(ic), path) for r in staged.SYNTHETIC_TRAIN
            for path in [os.path.join(folder, f'ic{ic}_synthetic_seed{r["seed"]}.csv')]]
    for name, real_list in zip(staged.REAL_TRAINING_FILES, real_lists):
        path = os.path.join(folder, f'ic{ic}_{name}')
        jobs.append(([tool, 'list', '--in', real_list, '--csv', path, '--full-match'] + ic_flag(ic), path))
    return [c for c, _ in jobs], [f for _, f in jobs]


def fixed_thresholds(tool, work, real_lists, params, ic=1, everyday=False):
    """Thresholds of the decision score fixed on the training pairs (staged.py's
    training commands, rerun with the committed values): per FAR target, the
    lowest threshold whose FAR on the training pairs is at most the target."""
    commands, files = threshold_records(tool, work, real_lists, ic, everyday)
    staged.collect(tool, commands)
    genuine, impostor = [], []
    for path in files:
        pairs = pair_table(records.read_rows(path))
        rs = records.read_csv(path)
        scores = pair_scores(pairs, rs.subset(rs.filled), params, ic)
        g = np.array([p['genuine'] for p in pairs])
        genuine.append(scores[g])
        impostor.append(scores[~g])
    g, i = np.concatenate(genuine), np.concatenate(impostor)
    out = {}
    for far in FAR_TARGETS:
        frr, t = frr_at_far(g, i, far)
        out[far] = (t, frr, float((i >= t).mean()))
    return commands, len(g), len(i), out


def show_threshold(t):
    """A threshold as the report prints it; the one just above 0 accepts every pair with a record."""
    return '> 0' if 0 < t < 1e-6 else f'{t:.4f}'


def decision_frr(points, far):
    """FRR of the best operating point whose FAR is at most far."""
    best = (1.0, 'reject every pair')
    for fa, fr, label in points:
        if fa <= far and fr < best[0]:
            best = (fr, label)
    return best


def measure_values(pairs, m, sign):
    """A raw measurement of every pair, oriented so that higher is more alike.
    A pair without a record has no record field: it ranks below every pair
    that has one, whichever the direction (its zeros would otherwise look most
    alike to a measurement where lower is more alike)."""
    v = sign * np.array([p['measures'][m] for p in pairs])
    if m in MEASURED_FOR_EVERY_PAIR:
        return v
    return np.where([p['reached'] for p in pairs], v, -np.inf)


def labelled_values(pairs, label):
    """measure_values of the measurement a label names ('-score': score, lower more alike)."""
    return measure_values(pairs, label.lstrip('-'), -1 if label.startswith('-') else 1)


def difference_interval(score, measure, gmask, far, rounds=BOOTSTRAP_ROUNDS):
    """95 % interval of FRR(score) - FRR(measure) at a FAR of at most far:
    genuine and impostor pairs resampled with replacement (the same draw for
    both), each threshold chosen again on the draw. Deterministic."""
    rng = np.random.default_rng(BOOTSTRAP_SEED)
    g, i = np.where(gmask)[0], np.where(~gmask)[0]
    out = np.empty(rounds)
    for n in range(rounds):
        a, b = rng.choice(g, len(g)), rng.choice(i, len(i))
        out[n] = frr_at_far(score[a], score[b], far)[0] - frr_at_far(measure[a], measure[b], far)[0]
    low, high = np.percentile(out, [2.5, 97.5])
    return float(low), float(high)


def best_measure(pairs, far):
    out = []
    gmask = np.array([p['genuine'] for p in pairs], dtype=bool)
    for m in MEASURES:
        for sign, label in ((1, m), (-1, f'-{m}')):
            v = measure_values(pairs, m, sign)
            frr, _ = frr_at_far(v[gmask], v[~gmask], far)
            out.append((frr, label))
    out.sort()
    return out[0], out


def report_set(name, path, command, params, fixed, md, ic=1):
    rows = records.read_rows(path)
    pairs = pair_table(rows)
    g = [p for p in pairs if p['genuine']]
    i = [p for p in pairs if not p['genuine']]
    md.append(f'### {name}')
    md.append('')
    md.append(f'`{staged.show(command)}`: {len(g)} genuine and {len(i)} impostor window pairs.')
    md.append('')
    md.append(f'Decisions of the whole pair match (feature_match_80x64_ml, ic_type {ic}, mode word 0, g_stage2_th '
              '100):')
    md.append('')
    md.append('| pairs | 0 reject | 1 strong accept | 2 weak accept |')
    md.append('|---|---|---|---|')
    for label, sel in (('genuine', g), ('impostor', i)):
        c = [sum(1 for p in sel if p['final'] == d) for d in (0, 1, 2)]
        md.append(f'| {label} | {c[0]} | {c[1]} | {c[2]} |')
    md.append('')
    accept_paths = sorted({p['path'] for p in pairs if p['final'] > 0}, key=lambda v: (v is None, v))
    md.append('Accepts by the path of the attempt that gave them (0: the direct accept):')
    md.append('')
    md.append('| path | genuine strong / weak | impostor strong / weak |')
    md.append('|---|---|---|')
    for ap in accept_paths:
        gs = [sum(1 for p in g if p['path'] == ap and p['final'] == d) for d in (1, 2)]
        im = [sum(1 for p in i if p['path'] == ap and p['final'] == d) for d in (1, 2)]
        md.append(f'| {ap} | {gs[0]} / {gs[1]} | {im[0]} / {im[1]} |')
    md.append('')
    rs = records.read_csv(path)
    rs = rs.subset(rs.filled)
    lines, agree = train.removals(rs, params, ic)
    md.append(f'Records that reached the decision: {train.describe(rs.genuine)}. What the reject lists and the '
              f'false-accept tables do to them, by the Python reference of the decision (reference.py; on ic_type {ic}, '
              f'mode word 0 it gives the matcher\'s own decision for {100 * agree:.1f} % of these records); lists B '
              'and A act only under mode words 1 and 2:')
    md.append('')
    md.append('| ic_type | mode word | genuine accepted | genuine accepts removed by lists / tables, demoted by '
              'tables | impostor accepted | impostor accepts removed by lists / tables, demoted by tables |')
    md.append('|---|---|---|---|---|---|')
    for row_ic, g_td, ga, gl, gr, gd, ia, il, ir, idm in lines:
        md.append(f'| {row_ic} | {g_td} | {ga} | {gl} / {gr}, {gd} | {ia} | {il} / {ir}, {idm} |')
    md.append('')
    points = decision_points(pairs, rs, params, ic)
    md.append('The decision\'s operating points (FAR and FRR over the pairs): accept strong accepts only, or strong '
              'and weak accepts, under the identify threshold g_stage2_th 100 (the default; the pair match\'s own '
              'decisions) and 90 to 60 (the loosest the decision gets; the Python reference on the same records, '
              'the first attempt\'s decision if it accepts, else the rematch\'s):')
    md.append('')
    md.append('| operating point | FAR | FRR |')
    md.append('|---|---|---|')
    for fa, fr, label in points:
        md.append(f'| {label} | {100 * fa:.3f} % | {100 * fr:.1f} % |')
    md.append('')
    reach = len({int(k) for k, gen in zip(rs.meta['pair'], rs.genuine) if gen})
    md.append(f'{reach} of the {len(g)} genuine pairs ({100 * reach / max(len(g), 1):.1f} %) reach the decision at '
              'all; the others end before it (too few consensus inliers, or too dissimilar) and no decision value '
              'can accept them.')
    md.append('')
    scores = pair_scores(pairs, rs, params, ic)
    gmask = np.array([p['genuine'] for p in pairs])
    final = np.array([p['final'] for p in pairs])
    agree = float(((scores >= 4) == (final > 0)).mean()) if len(pairs) else 1.0
    md.append('The decision score (evaluate.py, `record_scores`: how far through the decision\'s checks a pair got, '
              'then the probability of the learned model that stopped or passed it; 4 and above is the pair '
              f'match\'s own accept, which it gives for {100 * agree:.1f} % of the pairs) orders the pairs the '
              'decision rejects, so that it can spend a FAR budget. Its threshold is taken two ways: fixed on the '
              'training pairs (staged.py\'s training commands rerun with these values; the FAR it gives here is '
              'measured, not chosen), and chosen on these very pairs, as for every raw measurement below.')
    md.append('')
    md.append('| FAR at most | threshold | chosen on | FAR here | FRR here |')
    md.append('|---|---|---|---|---|')
    for far in FAR_TARGETS:
        for t, where in ((fixed[far][0], 'training pairs'), (frr_at_far(scores[gmask], scores[~gmask], far)[1],
                                                              'these pairs')):
            fa, fr = float((scores[~gmask] >= t).mean()), float((scores[gmask] < t).mean())
            md.append(f'| {100 * far:g} % | {show_threshold(t)} | {where} | {100 * fa:.3f} % | {100 * fr:.1f} % |')
    md.append('')
    md.append('FRR at a FAR of at most 1 % and 0.1 % of every single raw measurement of the pair\'s first attempt '
              '(record-file columns; the better direction, a leading minus meaning lower is more alike) with its '
              'best threshold chosen on these very pairs, which favours the measurements:')
    md.append('')
    ranked = {far: best_measure(pairs, far)[1] for far in FAR_TARGETS}
    md.append('| measurement | FRR at FAR <= 1 % | FRR at FAR <= 0.1 % |')
    md.append('|---|---|---|')
    for m in MEASURES:
        cells = []
        for far in FAR_TARGETS:
            cells.append(min((frr, label) for frr, label in ranked[far] if label.lstrip('-') == m))
        md.append(f'| {m} | ' + ' | '.join(f'{100 * frr:.1f} % ({label})' for frr, label in cells) + ' |')
    md.append('')
    md.append('The comparison: the pair match\'s operating points (the best within the target), the decision score '
              'with its threshold chosen on these pairs (the same treatment as the measurements), and the best '
              'single measurement:')
    md.append('')
    floor = 1.0 - reach / max(len(g), 1)
    md.append(f'(No threshold on anything the record holds can accept a pair that never reached the decision: every '
              f'FRR below is at least {100 * floor:.1f} %.)')
    md.append('')
    md.append('| FAR at most | decision FRR (operating point) | decision score FRR | best single measurement FRR '
              '(measurement) | score minus measurement, 95 % interval | decision score beats it |')
    md.append('|---|---|---|---|---|---|')
    verdicts = []
    reached_impostors = sum(1 for p in i if p['reached'])
    forced = []
    for far in FAR_TARGETS:
        dfrr, dname = decision_frr(points, far)
        sfrr, _ = frr_at_far(scores[gmask], scores[~gmask], far)
        mfrr, mname = ranked[far][0]
        low, high = difference_interval(scores, labelled_values(pairs, mname), gmask, far)
        beats = sfrr < mfrr
        # When no more impostor pairs reach the decision than the FAR lets
        # pass, every ranking that puts the pairs with a record first accepts
        # all of them: the comparison cannot tell the rankings apart.
        tie_forced = reached_impostors <= int(np.floor(far * len(i)))
        if tie_forced:
            forced.append(far)
        verdicts.append((beats, sfrr == mfrr, tie_forced))
        verdict = 'yes' if beats else ('tie (forced)' if tie_forced else 'tie') if sfrr == mfrr else 'no'
        md.append(f'| {100 * far:g} % | {100 * dfrr:.1f} % ({dname}) | {100 * sfrr:.1f} % | {100 * mfrr:.1f} % '
                  f'({mname}) | {100 * (sfrr - mfrr):+.1f} points ({100 * low:+.1f} to {100 * high:+.1f}) | '
                  f'{verdict} |')
    md.append('')
    for far in forced:
        md.append(f'At a FAR of {100 * far:g} % the tie is forced: {reached_impostors} of the {len(i)} impostor '
                  f'pairs reach the decision, no more than the {int(np.floor(far * len(i)))} that FAR lets pass, so '
                  'the decision score and every record field accept every pair that reached the decision and '
                  'nothing else.')
        md.append('')
    return verdicts, len(i)


def parse_args(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--build', default=os.path.join(REPO, 'build', 'rel'))
    ap.add_argument('--work', default=os.path.join(REPO, 'build', 'train-decision'))
    ap.add_argument('--reuse', action='store_true', help='keep the record files of an earlier run')
    ap.add_argument('--out', help='the report (default docs/match-decision-heldout.md, for ic_type 2 '
                                  'docs/match-decision-heldout-ic2.md)')
    ap.add_argument('--ic-type', type=int, choices=(1, 2), default=1,
                    help='2: the 64 x 64 sensor (the middle 64 rows of every window, the matcher at ic_type 2)')
    staged.everyday_option(ap, 'the training pairs of the fixed thresholds, which such a run collects unchanged '
                               '(its everyday runs are system-level records, which no threshold here reads)')
    return ap.parse_args(argv)


def main():
    args = parse_args()
    ic = args.ic_type
    out = args.out or os.path.join(REPO, 'docs', 'match-decision-heldout' + ('' if ic == 1 else f'-ic{ic}') + '.md')
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    tool = staged.build(args.build)
    _, real_list = staged.prepare_real(tool, work, 'held-out', HELDOUT_REAL_IMPOSTORS)
    with open(os.path.join(HERE, 'trained_values.json')) as f:
        params = json.load(f)
    first, second = collect(tool, work, ('run1', 'run2'), real_list, args.reuse, ic)
    title = '# Match decision on held-out pairs' + ('' if ic == 1 else ': the 64 x 64 sensor (ic_type 2)')
    md = [title, '',
          'Written by tools/train/decision/evaluate.py with the values of tools/train/decision/MANIFEST built in. '
          'Neither set was read by the training (staged.py) or while choosing how to train: the synthetic fingers '
          f'come from seed {HELDOUT_SYNTHETIC["seed"]} (training used seeds '
          + ', '.join(str(r['seed']) for r in staged.SYNTHETIC_TRAIN) + '), the real windows from the held-out '
          'fingers of tools/train/decision/data/real_split.txt, cut by real_windows.py (pairs of impressions, '
          'windows around the foreground centre of each, no registration: genuine pairs span every overlap; '
          'impostor pairs meet windows of other held-out fingers of the same set).', '']
    if ic != 1:
        md += ['The record tool runs the matcher as the 64 x 64 sensor (`--ic-type 2`: vx_fpalg_init at 68 x 68, '
               'ic_type 2, its own decision sets and false-accept tables) on the middle 64 rows of every window.', '']
    md.append('Determinism: the record files were made twice.')
    md.append('')
    same = True
    for (name, a, _), (_, b, _) in zip(first, second):
        ha, hb = sha256(a), sha256(b)
        same &= ha == hb
        md.append(f'- {name}: sha256 {ha} and {hb}: {"identical" if ha == hb else "DIFFERENT"}')
    md.append('')
    training_lists, _ = staged.real_training_lists(tool, work)
    training, n_genuine, n_impostor, fixed = fixed_thresholds(tool, work, training_lists, params, ic,
                                                              args.system_everyday)
    md.append(f'Training pairs for the fixed thresholds of the decision score: {n_genuine} genuine and {n_impostor} '
              'impostor pairs of ' + '; '.join(f'`{staged.show(c)}`' for c in training) + '.'
              + (' The values are those of a staged.py --system-everyday run; its everyday runs are system-level '
                 'records, which these thresholds do not read.' if args.system_everyday else ''))
    md.append('')
    md.append('| FAR at most | threshold | FAR on the training pairs | FRR on the training pairs |')
    md.append('|---|---|---|---|')
    for far in FAR_TARGETS:
        t, frr, fa = fixed[far]
        md.append(f'| {100 * far:g} % | {show_threshold(t)} | {100 * fa:.3f} % | {100 * frr:.1f} % |')
    md.append('')
    verdicts = []
    impostor_counts = []
    for name, path, command in first:
        set_verdicts, impostors = report_set(name, path, command, params, fixed, md, ic)
        verdicts += set_verdicts
        impostor_counts.append((name, impostors))
    md.append('### Summary')
    md.append('')
    won = sum(1 for beats, _, _ in verdicts if beats)
    tied = sum(1 for _, tie, _ in verdicts if tie)
    forced = sum(1 for _, tie, tie_forced in verdicts if tie and tie_forced)
    lost = len(verdicts) - won - tied
    md.append(f'The decision score beats the best single raw measurement in {won} of the {len(verdicts)} comparisons '
              f'(two held-out sets, FAR 1 % and 0.1 %), ties in {tied} ({forced} of them forced) and loses in '
              f'{lost}, both with thresholds chosen on the held-out pairs. The pair match\'s own operating points '
              '(the ordinal decision) reject nearly every impostor pair and leave the FAR budget unused. A large share '
              'of the genuine pairs never reaches the decision, which bounds the score and every measurement alike. '
              'The impostor pairs (' + ' and '.join(f'{n} of {name.split(" (")[0]}' for name, n in impostor_counts)
              + ') resolve a FAR of ' + ' and '.join(f'{100 / max(n, 1):.3f} %' for _, n in impostor_counts) + '.')
    with open(out, 'w') as f:
        f.write('\n'.join(md) + '\n')
    print('\n'.join(md))
    if not same:
        sys.exit('the record files of the two runs differ')


if __name__ == '__main__':
    main()
