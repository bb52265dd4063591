#!/usr/bin/python3
"""Cross-validation on the training fingers of FVC2002: how far the training
choices of the decision's models move the decision score against the best
single raw measurement on real window pairs, without reading a held-out
finger. Run after staged.py, with the committed values built into the record
tool.

    /usr/bin/python3 tools/train/decision/crossval.py [--build build/rel] [--work build/train-decision] \\
        [--reuse] [--out docs/match-decision-crossval.md]

The training fingers (tools/train/decision/data/fvc2002_split.txt) fall into
three folds by finger number, two numbers per fold in every set. For each
fold and each training choice, the ic_type 1 values that decide how far a
real pair gets through the decision (the primary-path sets, the path-200
network, the second-stage sets and the auxiliary model) are trained again the
way staged.py trains them, on the synthetic training records and on the real
records of the pairs that touch no finger of the fold; the reject lists and
the false-accept tables keep the committed values. Every real training pair
whose probe finger lies in the fold is then scored with those values (the
decision score of evaluate.py). Pooled over the folds, every real training
pair is scored once, by values that saw neither a genuine pair's finger nor an
impostor pair's probe finger, and is compared with every raw measurement of
the pair as evaluate.py compares them on the held-out pairs (FRR at FAR 1 %
and 0.1 %, thresholds chosen on the pooled pairs, a resampled 95 % interval
of the difference). The system-level records and the rematch that a changed
decision could start are left out: the records are those of the committed
values.
"""
import argparse
import copy
import json
import os

import numpy as np

import evaluate
import records
import staged
import train

HERE = os.path.dirname(os.path.abspath(__file__))
FOLDS = 3
# (label, options of fold_values): the committed way first.
CHOICES = [
    (f'as staged.py trains them (path-200 network, regularisation {train.NETWORK_L2:g})', {}),
    ('real pair records weigh 4 times as much', {'real_factor': 4.0}),
] + [(f'path-200 network, regularisation {l2:g}', {'l2': l2}) for l2 in (1e-4, 1e-3, 1e-2, 1e-1)
      if l2 != train.NETWORK_L2]


def training_fingers(split_file=os.path.join(HERE, 'data', 'fvc2002_split.txt')):
    """The finger numbers of the split file's training part, sorted."""
    out = set()
    with open(split_file) as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 3 and not line.startswith('#') and fields[2] == 'training':
                out.add(int(fields[1]))
    return sorted(out)


def fold_of(fingers, folds=FOLDS):
    """The fold of every finger number: its place among the sorted numbers,
    cut into `folds` runs of (nearly) equal length."""
    ordered = sorted(fingers)
    return {f: k * folds // len(ordered) for k, f in enumerate(ordered)}


def split(probe, enrolled, folds, k):
    """(training, validation) masks of real pairs for fold k: the training
    pairs touch no finger of the fold, the validation pairs have their probe
    finger in it. Over the folds every pair is validated exactly once."""
    pf = np.array([folds[int(f)] for f in probe])
    ef = np.array([folds[int(f)] for f in enrolled])
    return (pf != k) & (ef != k), pf == k


def fold_values(base, synthetic, real, real_name, real_factor=1.0, l2=None):
    """The committed values with the ic_type 1 primary-path sets, path-200
    network, second-stage sets and auxiliary model trained again on the
    synthetic record sets and the real record set (its file named real_name),
    the real impostor records at their staged.py weight, every real record's
    weight times real_factor."""
    rs = records.concatenate(list(synthetic) + [real])
    rs = rs.subset(rs.filled)
    train.weigh_real_impostors(rs, list(np.unique(rs.source)), real_name, staged.REAL_IMPOSTOR_WEIGHT)
    is_real = np.array([os.path.basename(s) == real_name for s in rs.source])
    rs.base_weight = rs.base_weight * np.where(is_real, real_factor, 1.0)
    params = copy.deepcopy(base)
    paths = train.routes(rs)
    quiet = lambda *_: None  # noqa: E731
    train.train_primary(params, rs, paths, quiet, ics=(1,))
    train.train_path200(params, rs, paths, quiet, np.random.default_rng(train.SEED), ics=(1,), l2=l2)
    train.train_second_stage(params, rs, paths, quiet, ics=(1,))
    return params


def pair_fingers(rows):
    """(probe finger, enrolled finger) of every pair key of a record file's rows."""
    return {int(r['pair']): (int(r['probe_finger']), int(r['enrolled_finger'])) for r in rows}


def cross_validate(base, synthetic, real_path, options):
    """The pooled validation pairs (evaluate.pair_table's form) and their
    decision scores under one training choice."""
    real = records.read_csv(real_path)
    rows = records.read_rows(real_path)
    pairs = evaluate.pair_table(rows)
    fingers = pair_fingers(rows)
    keys = np.array([p['key'] for p in pairs])
    folds = fold_of(training_fingers())
    pooled, scores = [], []
    for k in range(FOLDS):
        train_rows, _ = split(real.meta['probe_finger'], real.meta['enrolled_finger'], folds, k)
        params = fold_values(base, synthetic, real.subset(train_rows), os.path.basename(real_path), **options)
        _, valid = split([fingers[v][0] for v in keys], [fingers[v][1] for v in keys], folds, k)
        chosen = [p for p, v in zip(pairs, valid) if v]
        held = real.subset(real.filled & np.isin(real.meta['pair'], keys[valid]))
        pooled += chosen
        scores.append(evaluate.pair_scores(chosen, held, params))
    return pooled, np.concatenate(scores)


def comparison(pairs, score):
    """Per FAR target: (decision score FRR, best measurement FRR, its label,
    interval of the difference)."""
    g = np.array([p['genuine'] for p in pairs], dtype=bool)
    out = []
    for far in evaluate.FAR_TARGETS:
        frr, _ = evaluate.frr_at_far(score[g], score[~g], far)
        (best, label), _ = evaluate.best_measure(pairs, far)
        values = evaluate.labelled_values(pairs, label)
        out.append((frr, best, label, evaluate.difference_interval(score, values, g, far)))
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--build', default=os.path.join(staged.REPO, 'build', 'rel'))
    ap.add_argument('--work', default=os.path.join(staged.REPO, 'build', 'train-decision'))
    ap.add_argument('--reuse', action='store_true', help='keep the training record files of an earlier run')
    ap.add_argument('--out', default=os.path.join(staged.REPO, 'docs', 'match-decision-crossval.md'))
    args = ap.parse_args()
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    tool = staged.build(args.build)
    _, real_list = staged.prepare_real(tool, work, 'training', staged.REAL_TRAIN_IMPOSTORS)
    commands, files = staged.training_records(tool, work, 'final', real_list, run_jobs=False)
    if not (args.reuse and all(os.path.exists(f) for f in files)):
        staged.collect(tool, commands)
    with open(os.path.join(HERE, 'trained_values.json')) as f:
        base = json.load(f)
    synthetic = [records.read_csv(f) for f in files[:-1]]
    real_path = files[-1]
    folds = fold_of(training_fingers())
    md = ['# Match decision: cross-validation on the training fingers', '',
          'Written by tools/train/decision/crossval.py with the values of tools/train/decision/MANIFEST built in. '
          'It reads no held-out finger. The real window pairs are those the training reads (the training fingers '
          'of tools/train/decision/data/fvc2002_split.txt, cut by real_windows.py, '
          f'{staged.REAL_TRAIN_IMPOSTORS} impostor windows per probe); the synthetic training records are those of '
          'seeds ' + ', '.join(str(r['seed']) for r in staged.SYNTHETIC_TRAIN) + '.', '',
          'Folds by finger number, the same in every set: '
          + '; '.join(f'fold {k + 1}: ' + ', '.join(str(f) for f in sorted(folds) if folds[f] == k)
                      for k in range(FOLDS)) + '. '
          'Per fold and training choice, the ic_type 1 primary-path sets, the path-200 network, the second-stage '
          'sets and the auxiliary model are trained again on the synthetic records and the real pairs that touch no '
          'finger of the fold; the real pairs whose probe finger lies in the fold are scored with them (the decision '
          'score of evaluate.py; the reject lists and false-accept tables keep the committed values). Pooled, every '
          'real training pair is scored once. The best single raw measurement and every threshold are chosen on '
          'the pooled pairs, as evaluate.py does on the held-out pairs; the interval is that of the difference, '
          f'resampled {evaluate.BOOTSTRAP_ROUNDS} times.', '']
    md += ['Record files: ' + '; '.join(f'`{staged.show(c)}`' for c in commands) + '.', '',
           'A choice that ranks the pairs better here can still move the pair match\'s own accepts, since the '
           'design fixes the thresholds the models\' probabilities meet: a choice is adopted only after a staged '
           'run passes the validation seed (docs/accuracy-figures.md, "Trained values").', '']
    md += ['| training choice | FAR | decision score FRR | best single measurement FRR | score minus measurement, '
           '95 % interval |', '|---|---|---|---|---|']
    counts = None
    for label, options in CHOICES:
        pairs, score = cross_validate(base, synthetic, real_path, options)
        g = np.array([p['genuine'] for p in pairs], dtype=bool)
        reached = np.array([p['reached'] for p in pairs], dtype=bool)
        counts = (int(g.sum()), int((~g).sum()), int((g & reached).sum()), int((~g & reached).sum()))
        for far, (frr, best, measure, (low, high)) in zip(evaluate.FAR_TARGETS, comparison(pairs, score)):
            md.append(f'| {label} | {100 * far:g} % | {100 * frr:.1f} % | {100 * best:.1f} % ({measure}) | '
                      f'{100 * (frr - best):+.1f} points ({100 * low:+.1f} to {100 * high:+.1f}) |')
        print(md[-2], md[-1], sep='\n', flush=True)
    md += ['', f'{counts[0]} genuine and {counts[1]} impostor pairs; {counts[2]} genuine and {counts[3]} impostor '
           'pairs reach the decision. The pairs that do not are rejected by every ranking alike.']
    with open(args.out, 'w') as f:
        f.write('\n'.join(md) + '\n')
    print('\n'.join(md))


if __name__ == '__main__':
    main()
