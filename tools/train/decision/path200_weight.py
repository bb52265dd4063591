#!/usr/bin/python3
"""How the ic_type 1 path-200 network's fit trades genuine against impostor
acceptance, cross-validated on the training fingers and persons: the network
is fitted again, as stage 2 of staged.py fits it, with its impostor records
weighing k times (train.weigh_impostors) and, optionally, other
regularisations, and measured on the records of the fold it did not see.

    /usr/bin/python3 tools/train/decision/path200_weight.py --work build/train-decision \\
        [--values tools/train/decision/trained_values.json] [--weights 1 2 5 10 20] [--l2 0.001] \\
        [--measure-stage 4]

Reads the record files of a staged.py --system-everyday run (--work holds
its stage folders; nothing is written there): the network trains on
stage2's files, with the values file's primary-path sets deciding which
records fall to path 200 (stage 2 trains on what stage 1's sets send
there; no later stage changes them). Folds: the three of crossval.py
(FVC2002 by finger number, the shared sets' persons in turn) and the
synthetic fingers by finger number modulo 3 (the same finger number of a
seed in the pair and the system-level files). A fold's network trains on
the records that touch no finger or person of the fold and is measured on
the records whose probe finger lies in it: the path-200 records under mode
word 0 (those the primary paths send there), genuine and impostor, whose
network probability exceeds the dispatcher's threshold at g_stage2_th 100;
then per everyday impostor attempt (a probe against an impostor template
in the files *_everyday.csv of the measured stage), the share of attempts
with at least one such record, and per everyday attempt the share the whole
decision (values file, the network replaced) accepts on some record.
"""
import argparse
import copy
import json
import os
import sys

import numpy as np

import crossval
import reference
import staged
import train

F32 = np.float32
SYSTEM_FILES = [f'system_{name}.csv' for name, *_ in staged.FVC_SYSTEM_SETS] + \
    [f'system_seed{r["seed"]}.csv' for r in staged.SYSTEM_SYNTHETIC]
SYNTHETIC_FILES = [f'synthetic_seed{r["seed"]}.csv' for r in staged.SYNTHETIC_TRAIN]


def stage_files(folder):
    """A stage's ic_type 1 record files in the order staged.py reads them
    (system-level runs, their everyday runs, synthetic pairs, real pairs)."""
    everyday = [f.replace('.csv', staged.EVERYDAY_SUFFIX + '.csv') for f in SYSTEM_FILES]
    names = SYSTEM_FILES + everyday + SYNTHETIC_FILES + staged.REAL_TRAINING_FILES
    return [os.path.join(folder, n) for n in names]


def load(files):
    """Records as staged.py weighs them (real impostors, system-level weight)."""
    rs = staged.load(files)
    return weigh(rs, files)


def weigh(rs, files):
    train.weigh_real_impostors(rs, files, staged.REAL_WEIGHED_FILES, staged.REAL_IMPOSTOR_WEIGHT)
    return staged.mark_system(rs, files, staged.SYSTEM_DEFAULTS['system_weight'])


def folds_of(rs):
    """The fold of every record's probe and enrolled finger or person:
    crossval.py's for the real files, the finger number modulo 3 for the
    synthetic ones."""
    folds = crossval.all_folds()
    names = crossval.real_record_files(sorted({os.path.basename(s) for s in rs.source}))
    real, probe, enrolled = crossval.record_units(rs, names)
    out = []
    for units, column in ((probe, 'probe_finger'), (enrolled, 'enrolled_finger')):
        fold = np.array([folds.get(int(u), -1) for u in units])
        fold = np.where(real, fold, rs.meta[column] % crossval.FOLDS)
        if (fold < 0).any():
            sys.exit('a record without a fold')
        out.append(fold)
    return out


def subset(rs, mask, files):
    return weigh(rs.subset(mask), files)


def threshold():
    """The dispatcher's path-200 threshold for ic_type 1 at g_stage2_th 100."""
    t = reference.scaled(0.95, 100)
    return F32(0.9999) if float(t) > 0.999 else F32(0.85) if float(t) < 0.85 else t


def attempts(rs):
    """Attempt key of every record: (file, probe finger, probe, template)."""
    return np.array([f'{os.path.basename(s)}:{a}:{b}:{c}' for s, a, b, c in
                     zip(rs.source, rs.meta['probe_finger'], rs.meta['probe_impression'], rs.meta['enrolled_finger'])])


def probe_count(rs, mask):
    """Probes of the records of mask: every probe that reached the decision
    at all was tried against its own template and 3 others (the system
    runs' --impostors), so these are the genuine attempts and a third of
    the impostor ones."""
    return len({(os.path.basename(s), int(a), int(b)) for s, a, b in
                zip(rs.source[mask], rs.meta['probe_finger'][mask], rs.meta['probe_impression'][mask])})


def attempt_shares(params, rs, mask, keys, t):
    """Over the records of mask (everyday ones of one fold): the attempts
    (keys) with a path-200 record above t, genuine and impostor; those the
    whole decision accepts on some record (through path 200 or not); those
    it accepts before the false-accept tables, genuine and impostor (the
    tables were grown from the false accepts of stage 4's records, collected
    before them: on those records they remove what they were grown from)."""
    v = rs.subset(mask)
    keys = keys[mask]
    sim = train.Simulation(params, v, train.routes(v), 1, 0)
    acc = sim.fell_to_200 & (reference.path200_mlp(params, v.records, 1, 200, 0) > t)
    fin, kept, g = sim.final > 0, sim.before_far > 0, v.genuine
    sets = [keys[acc & g], keys[acc & ~g], keys[fin & g], keys[fin & ~g], keys[fin & sim.fell_to_200 & ~g],
            keys[kept & g], keys[kept & ~g]]
    return v, sim, acc, [set(x) for x in sets]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--work', required=True, help='work folder of a staged.py --system-everyday run (read only)')
    ap.add_argument('--values', default=os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                     'trained_values.json'),
                    help='the values of that run (their primary-path sets route the records)')
    ap.add_argument('--weights', type=float, nargs='+', default=[1, 2, 5, 10, 20])
    ap.add_argument('--l2', type=float, nargs='+', default=[train.NETWORK_L2])
    ap.add_argument('--measure-stage', type=int, default=4,
                    help='the stage whose everyday files the per-attempt figures read (besides stage 2)')
    ap.add_argument('--check-k1', action='store_true',
                    help='first fit on every stage-2 record with k 1 and compare with the values file')
    args = ap.parse_args()
    with open(args.values) as f:
        base = json.load(f)
    files2 = stage_files(os.path.join(args.work, 'stage2'))
    rs = load(files2)
    quiet = lambda *_: None  # noqa: E731
    t = threshold()
    print(f'threshold {float(t):.6g}; stage 2: {train.describe(rs.genuine)}')
    if args.check_k1:
        p = copy.deepcopy(base)
        train.train_path200(p, rs, train.routes(rs), quiet, np.random.default_rng(train.SEED), ics=(1,))
        same = p['path200']['ic1'] == base['path200']['ic1']
        print(f'k 1 on every stage-2 record reproduces the values file\'s ic1 network: {same}')
    pf, ef = folds_of(rs)
    filesm = stage_files(os.path.join(args.work, f'stage{args.measure_stage}'))
    ms = load(filesm)
    mpf, _ = folds_of(ms)
    everyday_m = np.array([os.path.basename(s).endswith(staged.EVERYDAY_SUFFIX + '.csv') for s in ms.source])
    everyday_2 = np.array([os.path.basename(s).endswith(staged.EVERYDAY_SUFFIX + '.csv') for s in rs.source])
    keys_m, keys_2 = attempts(ms), attempts(rs)
    genuine_attempts = {'m': probe_count(ms, everyday_m), '2': probe_count(rs, everyday_2)}
    impostor_attempts = {w: n * staged.SYSTEM_SYNTHETIC[0]['impostors'] for w, n in genuine_attempts.items()}
    rows = []
    pct = lambda a, b: f'{100 * a / b:.2f} % ({a}/{b})' if b else '-'  # noqa: E731
    for l2 in args.l2:
        for kw in args.weights:
            # path-200 records, genuine then impostor: above the threshold, kept by the whole decision, records;
            # per stage ('2' every record of stage 2, '2e' its everyday files, 'm' the measured stage's everyday)
            c = {w: np.zeros(6, dtype=np.int64) for w in ('2', '2e', 'm')}
            att = {w: [set() for _ in range(7)] for w in ('2', 'm')}
            for k in range(crossval.FOLDS):
                tr = subset(rs, (pf != k) & (ef != k), files2)
                params = copy.deepcopy(base)
                train.train_path200(params, tr, train.routes(tr), quiet, np.random.default_rng(train.SEED), ics=(1,),
                                    l2=l2, impostor_weight=kw)
                v = rs.subset(pf == k)
                sim = train.Simulation(params, v, train.routes(v), 1, 0, stop='primary')
                acc = sim.fell_to_200 & (reference.path200_mlp(params, v.records, 1, 200, 0) > t)
                at, g = sim.fell_to_200, v.genuine
                c['2'] += [(acc & g).sum(), 0, at[g].sum(), (acc & ~g).sum(), 0, at[~g].sum()]
                for w, data, every, fold, keys in (('2', rs, everyday_2, pf, keys_2), ('m', ms, everyday_m, mpf, keys_m)):
                    v, sim, acc, sets = attempt_shares(params, data, (fold == k) & every, keys, t)
                    at, g, fin = sim.fell_to_200, v.genuine, sim.final > 0
                    c['2e' if w == '2' else 'm'] += [(acc & g).sum(), (at & fin & g).sum(), at[g].sum(),
                                                     (acc & ~g).sum(), (at & fin & ~g).sum(), at[~g].sum()]
                    for a, b in zip(att[w], sets):
                        a |= b
            rows.append((l2, kw, c, {w: [len(x) for x in att[w]] for w in att}))
            line = f'l2 {l2:g} k {kw:g}: path-200 records above the threshold (kept by the decision):'
            for w, label in (('2', 'stage 2'), ('2e', 'stage 2 everyday'), ('m', f'stage {args.measure_stage} everyday')):
                x = c[w]
                line += (f' {label} genuine {pct(x[0], x[2])} ({pct(x[1], x[2])}), impostor {pct(x[3], x[5])} '
                         f'({pct(x[4], x[5])});')
            for w, label in (('2', 'stage 2'), ('m', f'stage {args.measure_stage}')):
                n = rows[-1][3][w]
                gi, ii = genuine_attempts[w], impostor_attempts[w]
                line += (f' {label} everyday attempts with one above it: genuine {pct(n[0], gi)}, impostor '
                         f'{pct(n[1], ii)}; accepted before the tables: genuine {pct(n[5], gi)}, impostor '
                         f'{pct(n[6], ii)}; accepted by the decision: genuine {pct(n[2], gi)}, impostor {pct(n[3], ii)} '
                         f'(through path 200 {pct(n[4], ii)});')
            print(line, flush=True)
    m = args.measure_stage
    print()
    for w, label in (('2e', 'stage 2'), ('m', f'stage {m}')):
        x = rows[0][2][w]
        a = '2' if w == '2e' else 'm'
        print(f'{label} everyday files: path-200 records {x[2]} genuine, {x[5]} impostor; {genuine_attempts[a]} genuine '
              f'and {impostor_attempts[a]} impostor attempts ({x[5] / impostor_attempts[a]:.2f} path-200 impostor '
              'records per impostor attempt).')
    print()
    print(f'| L2 | k | stage 2 path-200 records above the threshold: genuine / impostor (everyday files alone) | '
          f'stage {m} everyday path-200 records above it: genuine / impostor | expected impostor attempts with one '
          f'above it (records per attempt x rate), stage 2 / {m} | counted: stage 2 / {m} | everyday attempts accepted '
          f'before the tables, genuine / impostor: stage 2; stage {m} | the same after the tables (stage {m}\'s '
          'tables in-sample) |')
    print('|---|---|---|---|---|---|---|---|')
    for l2, kw, c, n in rows:
        pc = lambda a, b: f'{100 * a / b:.1f} %'  # noqa: E731
        pi = lambda a, b: f'{100 * a / b:.2f} %'  # noqa: E731
        e2, em = c['2e'], c['m']
        exp = lambda x, w: f'{100 * x[3] / impostor_attempts[w]:.2f} %'  # noqa: E731
        g2, gm, i2, im = genuine_attempts['2'], genuine_attempts['m'], impostor_attempts['2'], impostor_attempts['m']
        print(f'| {l2:g} | {kw:g} | {pc(c["2"][0], c["2"][2])} / {pi(c["2"][3], c["2"][5])} '
              f'({pc(e2[0], e2[2])} / {pi(e2[3], e2[5])}) | {pc(em[0], em[2])} / {pi(em[3], em[5])} | '
              f'{exp(e2, "2")} / {exp(em, "m")} | {pi(n["2"][1], i2)} / {pi(n["m"][1], im)} | '
              f'{pc(n["2"][5], g2)} / {pi(n["2"][6], i2)}; {pc(n["m"][5], gm)} / {pi(n["m"][6], im)} | '
              f'{pc(n["2"][2], g2)} / {pi(n["2"][3], i2)}; {pc(n["m"][2], gm)} / {pi(n["m"][3], im)} |')

if __name__ == '__main__':
    sys.exit(main())
