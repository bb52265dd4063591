#!/usr/bin/python3
"""Checks the decision's fit at its operating point (operating_point.py):
which sensor group and synthetic seed a calibration file belongs to, which
files the fit reads and the attempt counts it takes from them, how the
attempts are weighed, that the fit's own count of accepted attempts is the
decision's (train.Simulation) on records that take every way through it,
that the objective's penalty does not move with the multiplier, and that
--write is refused with the options that would make the committed values
differ from what their MANIFEST says.

    /usr/bin/python3 tests/decision/training/check_operating_point.py

Exit 0 when every case behaves, 1 otherwise, 77 when numpy or torch is
missing (CTest decision_operating_point).
"""
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from training_path import TRAINING  # noqa: E402
from check_support import check, finish, need_numpy, need_torch, write_file  # noqa: E402

need_numpy()
need_torch()
import numpy as np  # noqa: E402
import torch  # noqa: E402

import budget  # noqa: E402
import operating_point as op  # noqa: E402
import train  # noqa: E402

torch.set_num_threads(1)
warnings.filterwarnings('ignore', message='scatter_reduce')


# ---- file names --------------------------------------------------------------------------------

def file_names():
    cases = [  # (file, group, synthetic seed)
        ('cal_seed3.csv', 'synthetic', 3),
        ('cal_seed13_everyday.csv', 'synthetic', 13),
        ('own_seed5_everyday.csv', 'synthetic', 5),
        ('cal_DB1_B.csv', 'DB1_B', None),
        ('cal_DB2_B_everyday.csv', 'DB2_B', None),
        ('own_DB3_B.csv', 'DB3_B', None),
        ('cal_uareu_sample_everyday.csv', 'readers', None),
        ('cal_crossmatch_sample.csv', 'readers', None),
        ('own_crossmatch_sample_everyday.csv', 'readers', None),
        ('cal_fcj2020.csv', 'fcj2020', None),
        ('runs/cal_seed1/cal_DB3_B.csv', 'DB3_B', None),
    ]
    for name, group, seed in cases:
        got = (op.group_of(name), op.synthetic_seed(name))
        check(f'{name}: group {group}, synthetic seed {seed}', got == (group, seed))


# ---- which files are read ----------------------------------------------------------------------

def row(probe, enrolled, identify_pass=1, **fields):
    out = {'probe_finger': probe, 'enrolled_finger': enrolled, 'genuine': int(probe == enrolled),
           'identify_pass': identify_pass, 'score': 0.25, 'numRe': 12, 'num1': 10, 'blk': 100, 'en': 100, 'Lhs': 60}
    out.update(fields)
    return out


# (weak-template counts; the everyday file's are these + EVERYDAY_EXTRA, so a
# count read from the wrong mode's file shows)
COUNTED = {'seed1': (3, 50), 'seed3': (5, 70), 'seed11': (7, 90), 'DB1_B': (11, 110), 'uareu_sample': (13, 130),
           'crossmatch_sample': (17, 170)}
EVERYDAY_EXTRA = (100, 1000)
OWN_COUNTED = {'seed1': (4, 0), 'DB1_B': (6, 0)}
# Genuine attempts with records per file: a group's weight must not depend
# on how many it holds.
GENUINE_ROWS = {'seed1': 1, 'seed3': 2, 'seed11': 1, 'DB1_B': 3, 'uareu_sample': 1, 'crossmatch_sample': 2}


def counted_folder(folder):
    """Files of every group: each genuine attempt seen through two records
    (two passes), one impostor attempt of one record, and the enrollment's
    own touches of seed 1 and DB1_B."""
    for stem, (g, i) in COUNTED.items():
        rows = []
        for p in range(GENUINE_ROWS[stem]):
            rows += [row(p, p, 1), row(p, p, 2)]
        rows.append(row(0, 9))
        write_file(folder, f'cal_{stem}.csv', rows, (g, i))
        write_file(folder, f'cal_{stem}_everyday.csv', rows, (g + EVERYDAY_EXTRA[0], i + EVERYDAY_EXTRA[1]))
    for stem, counts in OWN_COUNTED.items():
        for suffix in ('', '_everyday'):
            write_file(folder, f'own_{stem}{suffix}.csv', [row(0, 0), row(1, 1)], counts)


def expected_counts(stems, everyday):
    out = {}
    for stem in stems:
        g, i = COUNTED[stem]
        if everyday:
            g, i = g + EVERYDAY_EXTRA[0], i + EVERYDAY_EXTRA[1]
        group = op.group_of(f'cal_{stem}.csv')
        a, b = out.get(group, (0, 0))
        out[group] = (a + g, b + i)
    return out


def sources(att):
    return sorted({os.path.basename(s) for s in att.rs.source})


def files_read(folder):
    cases = [  # (what, seeds, left out, stems read)
        ('every file', None, (), list(COUNTED)),
        ('seeds 1 and 3, the readers left out', {1, 3}, ('readers',), ['seed1', 'seed3', 'DB1_B']),
        ('seed 11 alone, DB1_B and the readers left out', {11}, ('DB1_B', 'readers'), ['seed11']),
        ('no seed, the synthetic group left out', set(), ('synthetic',),
         ['DB1_B', 'uareu_sample', 'crossmatch_sample']),
    ]
    for what, seeds, leave_out, stems in cases:
        modes = op.load_attempts([folder], leave_out=leave_out, seeds=seeds)
        weak = sorted(f'cal_{s}.csv' for s in stems)
        everyday = sorted(f'cal_{s}_everyday.csv' for s in stems)
        check(f'{what}: the weak-template mode reads the right-after-enrollment files, the others the everyday '
              f'ones, and nothing else',
              set(modes) == set(op.MODES) and sources(modes['weak-template']) == weak
              and sources(modes['everyday']) == everyday and sources(modes['feature-adjust']) == everyday)
        check(f'{what}: the counts per group are those of the files read',
              modes['weak-template'].counts == expected_counts(stems, False)
              and modes['everyday'].counts == expected_counts(stems, True)
              and modes['feature-adjust'].counts == expected_counts(stems, True))
        n = sum(GENUINE_ROWS[s] + 1 for s in stems)
        att = modes['everyday']
        check(f'{what}: one attempt per probe and template of a file, each with its class and group',
              len(att) == n and int(att.genuine.sum()) == n - len(stems)
              and sorted(att.group[~att.genuine]) == sorted(op.group_of(f'cal_{s}.csv') for s in stems)
              and modes['weak-template'].g_td == 1 and att.g_td == 0 and not att.own)
    check('where every file is left out nothing is read',
          op.load_attempts([folder], leave_out=('synthetic', 'DB1_B', 'readers')) == {}
          and op.load_attempts([folder], leave_out=('DB1_B', 'readers'), seeds=set()) == {})
    own = op.load_attempts([folder], budget.OWN_PREFIX, seeds={3})
    check('the enrollment\'s own touches are read from their own files alone, by the same choice of seeds',
          sources(own['weak-template']) == ['own_DB1_B.csv'] and sources(own['everyday']) == ['own_DB1_B_everyday.csv']
          and own['everyday'].own and own['everyday'].counts == {'DB1_B': OWN_COUNTED['DB1_B']})
    with tempfile.TemporaryDirectory() as second:
        counted_folder(second)
        both = op.load_attempts([folder, second], seeds={1})
        one = op.load_attempts([folder], seeds={1})
        check('two folders: their attempts are apart and their counts add up',
              len(both['everyday']) == 2 * len(one['everyday'])
              and both['everyday'].counts == {g: (2 * a, 2 * b) for g, (a, b) in one['everyday'].counts.items()})


# ---- weights ------------------------------------------------------------------------------------

def weights(folder):
    every = op.load_attempts([folder])['everyday']
    fewer = op.load_attempts([folder], seeds={1}, leave_out=('readers',))['everyday']
    cases = [  # (synthetic total, lam, budget)
        (1.0, 1.0, 1e-5),
        (0.25, 8.0, 2e-5),
        (3.0, 100.0, 1e-3),
    ]
    for synthetic, lam, rate in cases:
        settings = op.Settings(synthetic=synthetic)
        for what, att in (('every file', every), ('seed 1 and DB1_B', fewer)):
            w = op.attempt_weights(att, settings, rate, lam)
            counted = sum(i for _, i in att.counts.values())
            totals = {g: w[att.genuine & (att.group == g)].sum() for g in set(att.group)}
            alike = all(np.ptp(w[att.genuine & (att.group == g)]) == 0 for g in totals)
            check(f'{what}, synthetic {synthetic:g}, lam {lam:g}, budget {rate:g}: every genuine group weighs 1 '
                  f'(the synthetic one {synthetic:g}) spread evenly over its attempts',
                  alike and all(np.isclose(t, synthetic if g == 'synthetic' else 1.0) for g, t in totals.items()))
            check(f'{what}, synthetic {synthetic:g}, lam {lam:g}, budget {rate:g}: every impostor attempt weighs '
                  f'lam / (budget x the impostor attempts made), so all those made weigh lam / budget',
                  np.allclose(w[~att.genuine], lam / (rate * counted))
                  and np.isclose(w[~att.genuine][0] * counted, lam / rate))
    own = op.load_attempts([folder], budget.OWN_PREFIX)['everyday']
    w = op.attempt_weights(own, op.Settings(own=5.0), 1e-5, 64.0)
    check('the enrollment\'s own touches share the own weight evenly, whatever the multiplier',
          np.allclose(w[own.genuine], 5.0 / int(own.genuine.sum())) and np.isclose(w.sum(), 5.0))


# ---- the fit's count against the decision's ----------------------------------------------------

# The trained sets and the network read one input each, far enough from
# every threshold at each integer value that the matcher's approximate
# exponential and the fit's exact one agree on every record:
#   primary set of path p:  z = 0.8 (simin - PRIMARY_AT[p]); weak above 2.2,
#                           strong above 2.94 (paths 21, 22: 3.48);
#   second-stage set k:     z = 0.8 (simre - SECOND_AT[k]); passes above 2.2;
#   path-200 network:       z = 10 tanh((Wi - 60) / 5); accepts from Wi 62.
# Each set has a value of its own, so that a record judged by the wrong set
# shows; some second-stage sets of weak accepts pass what those of strong
# accepts reject.
PRIMARY_AT = {1: 10, 2: 14, 4: 18, 21: 22, 22: 26}
SECOND_AT = {100: 26, 101: 30, 110: 10, 111: 22, 200: 14, 201: 38, 210: 18, 211: 34}
SIMIN, SIMRE, WI = 13, 14, 8  # their places among the 17 inputs


def plain_values():
    with open(os.path.join(TRAINING, 'trained_values.json')) as f:
        params = json.load(f)

    def one_input(at, place):
        w = [0.0] * 17
        w[place] = 0.8
        return {'mean': [0.0] * 17, 'dev': [1.0] * 17, 'weight': w, 'bias': -0.8 * at}

    for p, at in PRIMARY_AT.items():
        params['logit_ic1'][str(p)] = one_input(at, SIMIN)
    for k, at in SECOND_AT.items():
        params['logit_ic1'][str(k)] = one_input(at, SIMRE)
    hidden = np.zeros((17, 10))
    hidden[WI, 0] = 1.0
    params['path200']['ic1'] = {'mean': [60.0 if i == WI else 0.0 for i in range(17)],
                                'dev': [5.0 if i == WI else 1.0 for i in range(17)],
                                'hidden_weight': [float(v) for v in hidden.reshape(-1)], 'hidden_bias': [0.0] * 10,
                                'output_weight': [10.0] + [0.0] * 9, 'output_bias': 0.0}
    # A box of each reject list that many records fall in.
    columns = op.given.LIST_COLUMNS
    params['list_b'] = params['list_b'] + [[150 if c == 'en' else None for c in columns]]
    params['list_a'] = params['list_a'] + [[40 if c == 'Lhs' else None for c in columns]]
    return params


# Where the fields of the random records lie (uniform, integers where the
# field is one), around the calibration records' own ranges.
RANGES = {'num1': (5, 16), 'score': (0.05, 0.4), 'overlap': (0.2, 0.99), 'fs': (55, 96), 'ft': (55, 96),
          'shared_ratio': (0.5, 1.0), 'src': (70, 240), 'blk': (175, 230), 'pnoverlp': (50, 225), 'en': (80, 235),
          'Wi': (45, 75), 'Lhs': (30, 150), 'rot': (0, 100), 'mag': (465, 560), 'phi': (400, 15000),
          'simre': (0, 50), 'ori_sd_probe': (4, 68), 'ori_sd_enrolled': (4, 68),
          'ori_sd_diff': (0, 55), 'ori_entropy_probe': (0.9, 3.4), 'ori_entropy_enrolled': (0.9, 3.4),
          'ori_entropy_diff': (0, 1.7), 'class_ratio_probe': (0.5, 1.2), 'class_ratio_enrolled': (0.5, 1.2),
          'class_ratio_diff': (0, 0.6), 'ridge_probe': (12, 102), 'ridge_enrolled': (14, 103),
          'ridge_diff': (1, 42), 'valley_probe': (10, 85), 'valley_enrolled': (11, 82), 'valley_diff': (1, 34),
          'ori_fold_sd': (4, 21)}
INTEGER = {'num1', 'fs', 'ft', 'src', 'blk', 'pnoverlp', 'en', 'Wi', 'Lhs', 'rot', 'mag', 'phi', 'simre',
           'ridge_probe', 'ridge_enrolled', 'ridge_diff', 'valley_probe', 'valley_enrolled', 'valley_diff',
           'ori_fold_sd'}
PATHS = (0, 1, 2, 3, 4, 5, 6, 21, 22, 200)  # 0: the direct accept


def random_rows(rng, attempts):
    """Attempts of one to three records (the plug-in's passes), every path
    taken as the file says, some rows under the feature adjustment."""
    rows = []
    for a in range(attempts):
        genuine = rng.random() < 0.5
        for identify_pass in range(1, int(rng.integers(1, 4)) + 1):
            r = row(a, a if genuine else a + 1, identify_pass, path_id=int(rng.choice(PATHS)),
                    **{'pass': int(rng.random() < 0.3), 'alt_adopted': int(rng.random() < 0.4),
                       'policy_mode': int(rng.choice((0, 0, 0, 2)))})
            for name, (lo, hi) in RANGES.items():
                r[name] = int(rng.integers(lo, hi + 1)) if name in INTEGER else float(np.float32(rng.uniform(lo, hi)))
            r['numRe'] = r['num1'] + int(rng.choice((0, 0, 1, 3, 8, 14, 22, 28)))
            # every band of the record's primary set: rejected, weak, strong
            # at 0.95 but weak at 0.97, strong
            r['simin'] = PRIMARY_AT.get(r['path_id'], 20) + int(rng.choice((-6, 2, 3, 4, 5, 10)))
            rows.append(r)
    return rows


def ways(sim, paths):
    """How many records take each way through the decision (train.Simulation)."""
    primary = np.isin(paths, op.TRAINED_PRIMARY)
    direct = paths == -1
    accepted = sim.final > 0
    return {'accepted by a trained primary set': int((accepted & primary & (sim.primary > 0)).sum()),
            'accepted by path 200': int((accepted & sim.fell_to_200 & (sim.dispatch > 0)).sum()),
            'accepted without a trained set': int((accepted & ~primary & ~sim.fell_to_200).sum()),
            'accepted directly': int((accepted & direct).sum()),
            'taken back by a reject list': int(((sim.list_input > 0) & (sim.dispatch == 0)).sum()),
            'rejected by the second stage': int(((sim.dispatch > 0) & (sim.second == 0)).sum()),
            'rejected after the second stage': int(((sim.second > 0) & (sim.final == 0)).sum())}


def agreement(folder):
    rng = np.random.default_rng(11)
    for name, attempts in (('cal_seed1', 300), ('cal_DB1_B', 200)):
        write_file(folder, name + '.csv', random_rows(rng, attempts), (attempts // 2, 4 * attempts))
        write_file(folder, name + '_everyday.csv', random_rows(rng, attempts), (attempts // 2, 4 * attempts))
    params = plain_values()
    modes = op.load_attempts([folder])
    model = op.Model(params, torch)
    chunk = op.ModeData.CHUNK
    op.ModeData.CHUNK = 50  # several chunks: an attempt must not be split between two
    try:
        data = [op.ModeData(mode, att, params, model, torch) for mode, att in modes.items()]
    finally:
        op.ModeData.CHUNK = chunk
    check('the attempts are read in several chunks', all(len(d.chunks) > 3 for d in data))
    seen = {}
    for d in data:
        att = d.att
        sim = train.Simulation(params, att.rs, train.routes(att.rs), 1, att.g_td)
        paths = d.fixed.path
        for way, n in ways(sim, paths).items():
            seen[way] = seen.get(way, 0) + n
        decided = np.zeros(len(att), dtype=bool)
        np.logical_or.at(decided, att.key, sim.final > 0)
        fitted = d.accepted(model, torch)
        differ = np.flatnonzero(fitted != decided)
        check(f'{d.mode}: the fit accepts the attempts the decision accepts ({int(decided.sum())} of {len(att)})',
              len(differ) == 0)
        for a in differ[:5]:
            for k in np.flatnonzero(att.key == a):
                r = att.rs.records[k]
                print(f'      attempt {a}, record {k}: path {paths[k]}, pass {att.rs.pass_[k]}, alt '
                      f'{att.rs.alt_adopted[k]}, decision {sim.final[k]} (dispatcher {sim.dispatch[k]}, second '
                      f'stage {sim.second[k]}), fit {"accepts" if fitted[a] else "rejects"} the attempt; simin '
                      f'{r["simin"]}, simre {r["simre"]}, Wi {r["Wi"]}, rot {r["rot"]}, list hit '
                      f'{bool(d.fixed.lists[k])}, box {bool(d.fixed.box[k])}')
    check('the records take every way through the decision: '
          + ', '.join(f'{way} {n}' for way, n in seen.items()), all(n > 0 for n in seen.values()))
    exact = op.exact_rates(params, modes)
    counted, _ = op.counts(model, data, torch)
    check('the fit\'s counts per mode are the exact count\'s, over every attempt made',
          all(counted[m] == op.pooled(exact[m]) for m in op.MODES)
          and all(counted[m][3] == 4 * 500 for m in op.MODES))
    return params, modes


# One record that every check after the dispatcher passes (the second-stage
# sets pass it under every key, the network rejects it), on the path of each
# case; its numRe (30) is past path 1's limit and the count rule of path 5.
LISTED = dict(num1=8, numRe=30, score=0.286, overlap=0.74, fs=86, ft=82, shared_ratio=0.61, src=149, blk=194,
              pnoverlp=162, en=182, Wi=48, Lhs=49, rot=69, mag=512, phi=5000, simin=38, simre=45,
              ori_sd_probe=55.1, ori_sd_enrolled=16.4, ori_sd_diff=21.5, ori_entropy_probe=2.89,
              ori_entropy_enrolled=1.85, ori_entropy_diff=1.21, class_ratio_probe=0.93, class_ratio_enrolled=1.16,
              class_ratio_diff=0.6, ridge_probe=68, ridge_enrolled=79, ridge_diff=16, valley_probe=71,
              valley_enrolled=19, valley_diff=6, ori_fold_sd=10)


def taken_back(folder):
    """Under mode word 1 (the weak-template mode) the reject lists take back
    what the dispatcher accepts; the path tree's direct accept never meets
    the dispatcher, so no list takes it back. Here every record lies in a
    box of list B."""
    params = plain_values()
    params['list_b'] = params['list_b'] + [[99 if c == 'num1' else None for c in op.given.LIST_COLUMNS]]
    cases = [  # (path, what, accepted in the weak-template mode, in the everyday mode)
        (0, 'the direct accept', True, True),
        (1, 'path 1 past its numRe limit', False, True),
        (2, 'path 2\'s trained set', False, True),
        (5, 'path 5\'s count rule', False, True),
    ]
    rows = [row(a, a, path_id=path, **LISTED) for a, (path, *_) in enumerate(cases)]
    for name in ('cal_seed1.csv', 'cal_seed1_everyday.csv'):
        write_file(folder, name, rows, (len(rows), 0))
    modes = op.load_attempts([folder])
    model = op.Model(params, torch)
    fitted = {mode: op.ModeData(mode, att, params, model, torch).accepted(model, torch) for mode, att in modes.items()}
    decided = {mode: train.Simulation(params, att.rs, train.routes(att.rs), 1, att.g_td).final > 0
               for mode, att in modes.items()}
    for k, (path, what, weak, everyday) in enumerate(cases):
        for mode, want in (('weak-template', weak), ('everyday', everyday)):
            check(f'{what} inside a reject list\'s box, {mode} mode: {"accepted" if want else "rejected"} by the '
                  f'decision and by the fit\'s count',
                  decided[mode][k] == want and fitted[mode][k] == want)


# ---- the objective -----------------------------------------------------------------------------

def objective(params, modes):
    """The penalty on the weights is the same at every multiplier: only the
    impostor side grows with lam. And the fit minimises that objective."""
    att = modes['everyday']
    # Every impostor attempt in the batch, whatever its margin; a penalty
    # well above the rounding of the impostor side at lam 100.
    settings = op.Settings(sample=1.0, l2=1e-2, network_l2=1e-3)
    doubled = op.Settings(sample=1.0, l2=2 * settings.l2, network_l2=2 * settings.network_l2)
    model = op.Model(params, torch)
    data = op.ModeData('everyday', att, params, model, torch)
    rng = np.random.default_rng(3)
    batches = {lam: [op.mined_batch(data, model, settings, lam, 2e-5, torch, rng)] for lam in (0.0, 1.0, 100.0)}
    loss = {lam: op.objective(model, b, settings, torch) for lam, b in batches.items()}
    penalty = {lam: op.objective(model, batches[lam], doubled, torch) - loss[lam] for lam in (1.0, 100.0)}
    expected = settings.l2 * float(model.penalty(settings.network_l2 / settings.l2))
    within = 1e-12 * loss[100.0]  # the rounding of the whole objective
    check(f'the objective\'s penalty is the same at lam 1 and 100 ({penalty[1.0]:.6g}, {penalty[100.0]:.6g})',
          expected > 1e3 * within and abs(penalty[1.0] - expected) < within and abs(penalty[100.0] - expected) < within)
    check('the impostor side alone grows with lam, in proportion',
          loss[1.0] > loss[0.0]
          and np.isclose(loss[100.0] - loss[0.0], 100 * (loss[1.0] - loss[0.0]), rtol=1e-9, atol=0))
    for lam in (1.0, 100.0):
        fresh = op.Model(params, torch)
        start = op.fit(fresh, batches[lam], op.Settings(sample=1.0, l2=1e-2, network_l2=1e-3, iterations=1), torch)
        check(f'at lam {lam:g} the fit starts from the objective\'s value', np.isclose(start, loss[lam], rtol=1e-9))


# ---- the command line --------------------------------------------------------------------------

def digest(path):
    with open(path, 'rb') as f:
        return hashlib.sha256(f.read()).hexdigest()


def command_line(folder):
    """--write writes the committed values, their MANIFEST and training log:
    with --leave-out or --settings it is refused before anything is read or
    written. The start values named do not exist, so a command that gets
    past its options stops there, writing nothing either."""
    missing = os.path.join(folder, 'no_start_values.json')
    out = os.path.join(folder, 'values.json')
    committed = [os.path.join(TRAINING, 'MANIFEST'), os.path.join(TRAINING, 'TRAINING_LOG.md')]
    before = [digest(p) for p in committed]
    cases = [  # (options, refused)
        (['--write', '--leave-out', 'readers'], True),
        (['--write', '--settings', 'l2=0.001'], True),
        (['--write', '--leave-out', 'DB1_B', '--settings', 'rounds=1'], True),
        (['--write'], False),
        (['--out', out, '--leave-out', 'readers', '--settings', 'l2=0.001'], False),
    ]
    for options, refused in cases:
        run = subprocess.run([sys.executable, os.path.join(TRAINING, 'operating_point.py'), 'fit', '--records', folder,
                              '--start', missing] + options, capture_output=True, text=True)
        if refused:
            ok = run.returncode == 2 and 'error: --write writes the committed values' in run.stderr
        else:
            ok = run.returncode == 1 and 'no_start_values.json' in run.stderr
        check(f'fit {" ".join(options)}: {"refused" if refused else "goes on to read the start values"}', ok)
    check('and nothing is written', [digest(p) for p in committed] == before and not os.path.exists(out))


def main():
    file_names()
    with tempfile.TemporaryDirectory() as folder:
        counted_folder(folder)
        files_read(folder)
        weights(folder)
    with tempfile.TemporaryDirectory() as folder:
        params, modes = agreement(folder)
        objective(params, modes)
    with tempfile.TemporaryDirectory() as folder:
        taken_back(folder)
    with tempfile.TemporaryDirectory() as folder:
        counted_folder(folder)
        command_line(folder)
    return finish()


if __name__ == '__main__':
    sys.exit(main())
