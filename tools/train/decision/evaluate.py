#!/usr/bin/python3
"""The match decision on held-out pairs: synthetic fingers of a seed no
training run used, and window pairs of the held-out fingers of FVC2002
(tools/train/decision/data/fvc2002_split.txt). Run after staged.py, with the
committed values built into the record tool.

    /usr/bin/python3 tools/train/decision/evaluate.py [--build build/rel] [--work build/train-decision] \\
        [--out docs/match-decision-heldout.md]

For each held-out set: the whole pair match's decisions (0 reject, 1 strong
accept, 2 weak accept) of genuine and impostor pairs, the accepts by the
path that gave them, what the false-accept tables and the reject lists
remove (the Python reference of the decision on the same records, every
ic_type and mode word), and FRR at FAR 1 % and 0.1 % of the decision against
every single raw measurement of the pair. The record files are made twice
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
import staged
import train

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = staged.REPO
HELDOUT_SYNTHETIC = {'seed': 2, 'fingers': 100, 'pairs': 12, 'impostors': 3}
FAR_TARGETS = (0.01, 0.001)
# Raw measurements of a pair (columns of the record file), higher meaning
# more alike unless the name is in LOWER_IS_ALIKE; both directions are tried.
MEASURES = ['consensus', 'coarse_pairs', 'match_count', 'rematch_count', 'consensus_count', 'score', 'overlap',
            'shared_ratio', 'num1', 'numRe', 'en', 'Wi', 'Lhs', 'simin', 'simre', 'src', 'blk', 'pnoverlp']
STAGE2_TH = (100, 90, 80, 70, 60)


def sha256(path):
    return train.sha256_file(path)


def collect(tool, work, tag, real_list, reuse=False):
    folder = os.path.join(work, f'heldout_{tag}')
    os.makedirs(folder, exist_ok=True)
    syn = os.path.join(folder, f'synthetic_seed{HELDOUT_SYNTHETIC["seed"]}.csv')
    real = os.path.join(folder, 'fvc2002_heldout.csv')
    commands = [staged.synthetic_command(tool, HELDOUT_SYNTHETIC, syn),
                [tool, 'list', '--in', real_list, '--csv', real, '--full-match']]
    if not (reuse and os.path.exists(syn) and os.path.exists(real)):
        staged.collect(tool, commands)
    return [(f'synthetic fingers, seed {HELDOUT_SYNTHETIC["seed"]}', syn, commands[0]),
            ('FVC2002 held-out fingers 107-110 (DB1_B, DB2_B, DB3_B)', real, commands[1])]


def read_columns(path):
    import csv
    with open(path, newline='') as f:
        rows = list(csv.DictReader(f))
    return rows


def pair_table(rows):
    """Per pair: genuine, final decision, the path of the attempt that gave
    an accept, and every raw measurement of its first attempt."""
    pairs = {}
    for r in rows:
        k = int(r['pair'])
        p = pairs.get(k)
        if p is None:
            p = pairs[k] = {'key': k, 'genuine': r['genuine'] == '1', 'final': int(r['final_decision']), 'path': None,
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


def decision_points(pairs, rs, params):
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
            sim = train.Simulation(params, rs, paths, 1, 0, th=th)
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


def decision_frr(points, far):
    """FRR of the best operating point whose FAR is at most far."""
    best = (1.0, 'reject every pair')
    for fa, fr, label in points:
        if fa <= far and fr < best[0]:
            best = (fr, label)
    return best


def best_measure(pairs, far):
    out = []
    gmask = np.array([p['genuine'] for p in pairs])
    for m in MEASURES:
        v = np.array([p['measures'][m] for p in pairs])
        for sign, label in ((1, m), (-1, f'-{m}')):
            frr, _ = frr_at_far(sign * v[gmask], sign * v[~gmask], far)
            out.append((frr, label))
    out.sort()
    return out[0], out


def removals(rs, params):
    """What the lists and tables remove in the Python reference, rows of the
    records, per ic_type and mode word (g_stage2_th 100)."""
    lines = []
    paths = train.routes(rs)
    agree = None
    for ic in (1, 2):
        for g_td in (0, 1):
            sim = train.Simulation(params, rs, paths, ic, g_td)
            row = [ic, g_td]
            for cls in (True, False):
                sel = rs.genuine == cls
                lists = int(((sim.list_input > 0) & (sim.dispatch == 0) & sel).sum())
                far_reject = int(((sim.before_far > 0) & (sim.final == 0) & sel).sum())
                far_demote = int(((sim.before_far == 1) & (sim.final == 2) & sel).sum())
                accepted = int(((sim.final > 0) & sel).sum())
                row += [accepted, lists, far_reject, far_demote]
            lines.append(row)
            if ic == 1 and g_td == 0:
                agree = float((sim.final == rs.meta['decision']).mean()) if len(rs) else 1.0
    return lines, agree


def report_set(name, path, command, params, md):
    rows = read_columns(path)
    pairs = pair_table(rows)
    g = [p for p in pairs if p['genuine']]
    i = [p for p in pairs if not p['genuine']]
    md.append(f'### {name}')
    md.append('')
    md.append(f'`{staged.show(command)}`: {len(g)} genuine and {len(i)} impostor window pairs.')
    md.append('')
    md.append('Decisions of the whole pair match (feature_match_80x64_ml, ic_type 1, mode word 0, g_stage2_th 100):')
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
    lines, agree = removals(rs, params)
    md.append(f'Records that reached the decision: {train.describe(rs.genuine)}. What the reject lists and the '
              'false-accept tables do to them, by the Python reference of the decision (reference.py; on ic_type 1, '
              f'mode word 0 it gives the matcher\'s own decision for {100 * agree:.1f} % of these records); lists B '
              'and A act only under mode words 1 and 2:')
    md.append('')
    md.append('| ic_type | mode word | genuine accepted | genuine accepts removed by lists / tables, demoted by '
              'tables | impostor accepted | impostor accepts removed by lists / tables, demoted by tables |')
    md.append('|---|---|---|---|---|---|')
    for ic, g_td, ga, gl, gr, gd, ia, il, ir, idm in lines:
        md.append(f'| {ic} | {g_td} | {ga} | {gl} / {gr}, {gd} | {ia} | {il} / {ir}, {idm} |')
    md.append('')
    points = decision_points(pairs, rs, params)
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
    md.append('FRR at a FAR of at most 1 % and 0.1 %: the decision\'s best operating point within the target, '
              'against each raw measurement of the pair\'s first attempt (record-file columns, either direction) '
              'with its best threshold chosen on these very pairs, which favours the measurements.')
    md.append('')
    md.append('| FAR at most | decision FRR (point) | best single measurement FRR (measurement) | decision beats it |')
    md.append('|---|---|---|---|')
    verdicts = []
    for far in FAR_TARGETS:
        dfrr, dname = decision_frr(points, far)
        (mfrr, mname), _ = best_measure(pairs, far)
        beats = dfrr < mfrr
        verdicts.append(beats)
        md.append(f'| {100 * far:g} % | {100 * dfrr:.1f} % ({dname}) | {100 * mfrr:.1f} % ({mname}) | '
                  f'{"yes" if beats else "no"} |')
    md.append('')
    return verdicts


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--build', default=os.path.join(REPO, 'build', 'rel'))
    ap.add_argument('--work', default=os.path.join(REPO, 'build', 'train-decision'))
    ap.add_argument('--reuse', action='store_true', help='keep the record files of an earlier run')
    ap.add_argument('--out', default=os.path.join(REPO, 'docs', 'match-decision-heldout.md'))
    args = ap.parse_args()
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    tool = staged.build(args.build)
    _, real_list = staged.prepare_real(tool, work, 'held-out')
    with open(os.path.join(HERE, 'trained_values.json')) as f:
        params = json.load(f)
    first = collect(tool, work, 'run1', real_list, args.reuse)
    second = collect(tool, work, 'run2', real_list, args.reuse)
    md = ['# Match decision on held-out pairs', '',
          'Written by tools/train/decision/evaluate.py with the values of tools/train/decision/MANIFEST built in. '
          'Neither set was read by the training (staged.py) or while choosing how to train: the synthetic fingers '
          f'come from seed {HELDOUT_SYNTHETIC["seed"]} (training used seeds '
          + ', '.join(str(r['seed']) for r in staged.SYNTHETIC_TRAIN) + '), the real windows from the held-out '
          'fingers of tools/train/decision/data/fvc2002_split.txt, cut by real_windows.py (pairs of impressions, '
          'windows around the foreground centre of each, no registration: genuine pairs span every overlap; '
          'impostor pairs meet windows of other held-out fingers of the same set).', '']
    md.append('Determinism: the record files were made twice.')
    md.append('')
    same = True
    for (name, a, _), (_, b, _) in zip(first, second):
        ha, hb = sha256(a), sha256(b)
        same &= ha == hb
        md.append(f'- {name}: sha256 {ha} and {hb}: {"identical" if ha == hb else "DIFFERENT"}')
    md.append('')
    verdicts = []
    for name, path, command in first:
        verdicts += report_set(name, path, command, params, md)
    md.append('### Summary')
    md.append('')
    won = sum(verdicts)
    md.append(f'The decision beats the best single raw measurement in {won} of the {len(verdicts)} comparisons '
              '(two held-out sets, FAR 1 % and 0.1 %). It rejects nearly every impostor pair at every operating '
              'point, so the FAR budget of 1 % goes unused, while a raw measurement with its threshold fitted on '
              'the same pairs spends it; and a large share of the genuine pairs never reaches the decision, which '
              'bounds what any decision value can recover. The numbers of impostor pairs (3 per probe) resolve a '
              'FAR of 0.03 % (synthetic) and 0.05 % (FVC2002); the 0.1 % figures rest on a few pairs.')
    with open(args.out, 'w') as f:
        f.write('\n'.join(md) + '\n')
    print('\n'.join(md))
    if not same:
        sys.exit('the record files of the two runs differ')


if __name__ == '__main__':
    main()
