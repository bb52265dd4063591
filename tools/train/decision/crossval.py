#!/usr/bin/python3
"""Cross-validation on the real training fingers, by person: how far the
training choices of the decision's models move the decision score against
the best single raw measurement on real window pairs, without reading a
held-out finger or person. Run after staged.py, with the committed values
built into the record tool.

    /usr/bin/python3 tools/train/decision/crossval.py [--build build/rel] [--work build/train-decision] \\
        [--reuse] [--out docs/match-decision-crossval.md] [--weights primary=K,path200=K,second=K ...]
    /usr/bin/python3 tools/train/decision/crossval.py --by-set --work WORK \\
        [--weights primary=K,path200=K,second=K ...] [--out docs/match-decision-crossval-by-set.md]

The training part of the split (tools/train/decision/data/real_split.txt)
falls into three folds: FVC2002 by finger number (two numbers per fold, the
same in every set: each finger stands for a person of its own), the persons
of uareu_sample and crossmatch_sample in turn (a person's fingers on both
sensors in one fold). For each fold and each training choice, the ic_type 1
values that decide how far a real pair gets through the decision (the
primary-path sets, the path-200 network, the second-stage sets and the
auxiliary model) are trained again the way staged.py trains them, on the
synthetic training records and on the real records of the pairs that touch no
finger or person of the fold; the reject lists and the false-accept tables
keep the committed values. Every real training pair whose probe finger lies
in the fold is then scored with those values (the decision score of
evaluate.py). Pooled over the folds, every real training pair is scored once,
by values that saw neither a genuine pair's person nor an impostor pair's
probe person, and is compared with every raw measurement of the pair as
evaluate.py compares them on the held-out pairs (FRR at FAR 1 % and 0.1 %,
thresholds chosen on the pooled pairs, a resampled 95 % interval of the
difference). The system-level records and the rematch that a changed
decision could start are left out: the records are those of the committed
values. --weights adds a training choice: the impostor records of budget.py's
three groups (the primary paths' sets, the path-200 network, the second-stage
sets with the auxiliary model) weigh that many times in their fits; every
other choice fits them at the weights the committed values were fitted at.

--by-set leaves each real set out in turn instead (FVC2002 DB1_B, DB2_B,
DB3_B, uareu_sample, crossmatch_sample). The same ic_type 1 values are
trained again as staged.py and budget.py train them, each group on the
records of its own stage of a staged run (--work: stage 1 for the primary
paths, stage 2 for the path-200 network, stage 3 for the second stage and
the auxiliary model; system-level records at their weight), without any
record of the left-out set: no pair record whose pair lies in it, no
system-level run on it. The set's real training pairs are then scored
with them, on every attempt the stages' pair files hold (read_attempts):
the comparison above, and the decision's own accepts under mode words 0
and 1 with their bounds; then the spread over the five sets. The choices are impostor-weight settings (--weights,
by default those of the committed values). It reads the stage folders and
writes nothing there. uareu_sample and crossmatch_sample hold the same
persons: leaving one of them out tests the sensor, not the person.
"""
import argparse
import copy
import csv
import json
import os
import sys

import numpy as np

import budget
import evaluate
import given
import real_windows
import records
import staged
import train

HERE = os.path.dirname(os.path.abspath(__file__))
# The exact bounds of a rate from the tools' kit (the accuracy benchmark's
# tables use them too).
sys.path.insert(0, os.path.join(staged.REPO, 'tools', 'kit'))
from rate_bounds import clopper_pearson  # noqa: E402

FOLDS = 3
SHARED_SETS = real_windows.real_pairs.SHARED_PERSON_SETS
# The real sets whose pair records the staged run collects, which the folds
# read.
PAIR_SETS = real_windows.real_pairs.REAL_SETS + SHARED_SETS
# The real record files whose fingers are persons * 100 + finger number.
SHARED_FILES = [name for name, sets, *_ in staged.REAL_PAIR_RUNS if tuple(sets) == SHARED_SETS]
AS_CUT_FILES = [name for name, _, as_cut, _ in staged.REAL_PAIR_RUNS if as_cut]
# (label, options of fold_values): the committed way first.
CHOICES = [
    (f'as staged.py trains them (path-200 network, regularisation {train.NETWORK_L2:g})', {}),
] + [(f'real pair records weigh {f:g} times as much', {'real_factor': f}) for f in (0.25, 0.5, 2.0, 4.0)] + [
    ('the as-cut real pairs left out of the training', {'leave_out': AS_CUT_FILES}),
] + [(f'path-200 network, regularisation {l2:g}', {'l2': l2}) for l2 in (1e-4, 1e-3, 1e-2, 1e-1)
     if l2 != train.NETWORK_L2]


def training_units(split_file=staged.SPLIT):
    """The sorted FVC2002 finger numbers and the sorted persons of the shared
    sets in the split file's training part."""
    fingers, persons = set(), set()
    for db, finger in real_windows.real_pairs.read_manifest(split_file, 'training', PAIR_SETS):
        if db in SHARED_SETS:
            persons.add(finger // 100)
        else:
            fingers.add(finger)
    return sorted(fingers), sorted(persons)


def training_fingers(split_file=staged.SPLIT):
    """The FVC2002 finger numbers of the split file's training part, sorted."""
    return training_units(split_file)[0]


def fold_of(fingers, folds=FOLDS):
    """The fold of every finger number: its place among the sorted numbers,
    cut into `folds` runs of (nearly) equal length."""
    ordered = sorted(fingers)
    return {f: k * folds // len(ordered) for k, f in enumerate(ordered)}


def person_fold_of(persons, folds=FOLDS):
    """The fold of every person: the sorted persons dealt out in turn (the
    persons give unequal numbers of fingers; dealing keeps the folds near
    each other in size)."""
    return {p: k % folds for k, p in enumerate(sorted(persons))}


def units(name, fingers):
    """What a real record file's finger numbers fold by: the person for the
    shared sets' files, else the finger number."""
    fingers = np.asarray(fingers, dtype=np.int64)
    return fingers // 100 if os.path.basename(name) in SHARED_FILES else fingers


def all_folds(split_file=staged.SPLIT):
    """The folds of every unit: FVC2002 finger numbers and shared persons
    (their numbers do not meet: fingers 101-110, persons below 100)."""
    fingers, persons = training_units(split_file)
    out = fold_of(fingers)
    out.update(person_fold_of(persons))
    return out


def split(probe, enrolled, folds, k):
    """(training, validation) masks of real pairs for fold k: the training
    pairs touch no finger of the fold, the validation pairs have their probe
    finger in it. Over the folds every pair is validated exactly once."""
    pf = np.array([folds[int(f)] for f in probe])
    ef = np.array([folds[int(f)] for f in enrolled])
    return (pf != k) & (ef != k), pf == k


def fold_values(base, synthetic, reals, real_names, real_factor=1.0, l2=None, leave_out=(), weights=None):
    """The committed values with the ic_type 1 primary-path sets, path-200
    network, second-stage sets and auxiliary model trained again on the
    synthetic record sets and the real record sets (their files named in
    real_names; those named in leave_out are not used), the real impostor
    records at their staged.py weight, every real record's weight times
    real_factor; weights: the impostor weight of each group of budget.KNOBS
    and the shift of each shift group (None: the committed values'
    weights)."""
    weights = weights or COMMITTED_WEIGHTS
    kept = [r for r, n in zip(reals, real_names) if n not in leave_out]
    rs = records.concatenate(list(synthetic) + kept)
    rs = rs.subset(rs.filled)
    train.weigh_real_impostors(rs, list(np.unique(rs.source)), staged.REAL_WEIGHED_FILES, staged.REAL_IMPOSTOR_WEIGHT)
    is_real = np.array([os.path.basename(s) in real_names for s in rs.source])
    rs.base_weight = rs.base_weight * np.where(is_real, real_factor, 1.0)
    params = copy.deepcopy(base)
    paths = train.routes(rs)
    quiet = lambda *_: None  # noqa: E731
    train.train_primary(params, rs, paths, quiet, ics=(1,), impostor_weight=weights['primary'])
    budget.shift_all(params, weights)
    train.train_path200(params, rs, paths, quiet, np.random.default_rng(train.SEED), ics=(1,), l2=l2,
                        impostor_weight=weights['path200'])
    train.train_second_stage(params, rs, paths, quiet, ics=(1,), impostor_weight=weights['second'])
    return params


def pair_fingers(rows):
    """(probe finger, enrolled finger) of every pair key of a record file's rows."""
    return {int(r['pair']): (int(r['probe_finger']), int(r['enrolled_finger'])) for r in rows}


def read_real(path, rows=None, rs=None):
    """A real record file as cross_validate uses it: the records, the pairs
    (evaluate.pair_table's form), their keys, the (probe, enrolled) units
    and the set of every pair key; rows and rs: the file's rows and records
    where the caller has read them (read_attempts)."""
    rows = records.read_rows(path) if rows is None else rows
    rs = records.read_csv(path) if rs is None else rs
    pairs = evaluate.pair_table(rows)
    fingers = pair_fingers(rows)
    keys = np.array([p['key'] for p in pairs])
    probe = units(path, [fingers[v][0] for v in keys])
    enrolled = units(path, [fingers[v][1] for v in keys])
    sets = {int(r['pair']): r.get('db', '') for r in rows}
    return {'path': path, 'records': rs, 'pairs': pairs, 'keys': keys, 'units': (probe, enrolled),
            'sets': np.array([sets[int(v)] for v in keys], dtype=object)}


def cross_validate(base, synthetic, reals, options):
    """The pooled validation pairs (evaluate.pair_table's form) and their
    decision scores under one training choice; reals: read_real of every
    real record file."""
    folds = all_folds()
    names = [os.path.basename(r['path']) for r in reals]
    pooled, scores = [], []
    for k in range(FOLDS):
        training = []
        for r in reals:
            rs = r['records']
            rows, _ = split(units(r['path'], rs.meta['probe_finger']), units(r['path'], rs.meta['enrolled_finger']),
                            folds, k)
            training.append(rs.subset(rows))
        params = fold_values(base, synthetic, training, names, **options)
        for r in reals:
            _, valid = split(*r['units'], folds, k)
            chosen = [p for p, v in zip(r['pairs'], valid) if v]
            rs = r['records']
            held = rs.subset(rs.filled & np.isin(rs.meta['pair'], r['keys'][valid]))
            pooled += chosen
            scores.append(evaluate.pair_scores(chosen, held, params))
    return pooled, np.concatenate(scores)


def system_set(name):
    """The set a system-level record file of the training fingers runs on
    (system_<set>[_cut][_everyday].csv), None for any other file."""
    b = os.path.basename(name)
    if not b.startswith('system_') or not b.endswith('.csv'):
        return None
    return b[len('system_'):-len('.csv')].removesuffix(staged.EVERYDAY_SUFFIX).removesuffix('_cut')


def finger_numbers(name, fingers, split_file=staged.SPLIT):
    """The finger numbers of a real record file's finger column: a
    system-level file numbers the training fingers of its set from 0 in the
    order of their names (kivrel_system_records reads the set's windows by
    finger name), a pair file gives the numbers themselves."""
    fingers = np.asarray(fingers, dtype=np.int64)
    db = system_set(name)
    if db is None:
        return fingers
    names = sorted(str(f) for _, f in real_windows.real_pairs.read_manifest(split_file, 'training', (db,)))
    return np.array([int(n) for n in names], dtype=np.int64)[fingers]


def record_units(rs, names):
    """Per record of a set read from many files: whether it comes from a real
    file (a pair file or a system-level file of a real set) and its probe and
    enrolled units (person for the shared sets, finger number for FVC2002;
    -1 for synthetic records)."""
    base = np.array([os.path.basename(s) for s in rs.source])
    real = np.isin(base, names)
    probe = np.full(len(base), -1, dtype=np.int64)
    enrolled = np.full(len(base), -1, dtype=np.int64)
    for b in np.unique(base[real]):
        sel = base == b
        shared = b in SHARED_FILES or system_set(b) in SHARED_SETS
        for out, column in ((probe, 'probe_finger'), (enrolled, 'enrolled_finger')):
            numbers = finger_numbers(b, rs.meta[column][sel])
            out[sel] = numbers // 100 if shared else numbers
    return real, probe, enrolled


def real_record_files(files):
    """The names of the real files among a stage's record files: the real pair
    files and the system-level files of the real sets, in either mode."""
    real_sets = {name for name, *_ in staged.SHARED_SYSTEM_SETS + staged.FVC_SYSTEM_SETS}
    out = []
    for f in files:
        b = os.path.basename(f)
        if b in staged.REAL_TRAINING_FILES or system_set(b) in real_sets:
            out.append(b)
    return out


def box_budgets(base, files, budgets, log=print):
    """Cross-validated reject lists and ic_type 1 false-accept tables: per
    fold and box budget, the lists and tables grown again (as staged.py's
    stage 4 grows them) from the stage's records that touch no person or
    finger of the fold, the other values those of base; then the accepts
    their trained rows remove on the fold's real records (pair and
    system-level), under mode words 0 and 1, against the given rows alone.
    Returns {budget: {mode word: [genuine removed, genuine accepted
    without, impostor removed, impostor accepted without]}}."""
    rs = staged.load(files)
    names = real_record_files(files)
    real, probe, enrolled = record_units(rs, names)
    folds = all_folds()
    fold = lambda u: np.array([folds.get(int(v), -1) for v in u])  # noqa: E731
    pf, ef = fold(probe), fold(enrolled)
    bare = copy.deepcopy(base)
    for name in ('b', 'a'):
        head, tail = train.given_list_rows(name)
        bare['list_' + name] = head + tail
    for name, *_ in given.FAR_SLOTS:
        shown = given.FAR_SHOWN_IC1.get(name)
        bare['far']['1'][name] = [list(shown)] if shown else []
    out = {}
    quiet = lambda *_: None  # noqa: E731
    for box_budget in budgets:
        counts = {0: np.zeros(4, dtype=np.int64), 1: np.zeros(4, dtype=np.int64)}
        for k in range(FOLDS):
            training = rs.subset(~(real & ((pf == k) | (ef == k))))
            valid = rs.subset(real & (pf == k))
            params = copy.deepcopy(base)
            rng = np.random.default_rng(train.SEED)
            paths = train.routes(training)
            train.train_lists(params, training, paths, quiet, rng, box_budget)
            train.train_far(params, training, paths, quiet, rng, box_budget, ics=(1,))
            vpaths = train.routes(valid)
            for g_td in (0, 1):
                full = train.Simulation(params, valid, vpaths, 1, g_td).final
                none = train.Simulation(bare, valid, vpaths, 1, g_td).final
                g = valid.genuine
                counts[g_td] += [int(((none > 0) & (full == 0) & g).sum()), int(((none > 0) & g).sum()),
                                 int(((none > 0) & (full == 0) & ~g).sum()), int(((none > 0) & ~g).sum())]
            log(f'  box budget {box_budget}, fold {k + 1}: done')
        out[box_budget] = counts
    return out


def box_records(tool, work, real_lists, everyday=False):
    """The record commands and files of the last staged run's stage 4 that
    box_budgets reads (with everyday, those of a --system-everyday run)."""
    return staged.training_records(tool, work, 4, real_lists, system=True, run_jobs=False,
                                   system_everyday=everyday)


def box_section(tool, work, real_lists, base, budgets, everyday=False):
    """The Markdown section of box_budgets on the records of stage 4."""
    _, files = box_records(tool, work, real_lists, everyday)
    missing = [f for f in files if not os.path.exists(f)]
    if missing:
        raise SystemExit(f'crossval.py --boxes: no records of stage 4 ({missing[0]}); run staged.py first')
    result = box_budgets(base, files, budgets)
    md = ['## Box budgets', '',
          'The reject lists and the ic_type 1 false-accept tables grown again per fold (as stage 4 of staged.py grows '
          'them, from the records of its stage 4 that touch no person or finger of the fold: pair and system-level, '
          'synthetic and real), every other value the committed one; on the fold\'s real records (pair and '
          'system-level), the accepts their trained rows remove against the given rows alone, pooled over the '
          'folds. A box budget lets a grown box hold that many genuine training records.'
          + (' The system-level records include those of the everyday mode (staged.py --system-everyday: '
             + ' '.join(staged.EVERYDAY_CLOCK) + ', mode word 0).' if everyday else ''), '',
          '| box budget | mode word | genuine accepts removed | impostor accepts removed |', '|---|---|---|---|']
    for box_budget, counts in result.items():
        for g_td, (gr, ga, ir, ia) in counts.items():
            md.append(f'| {box_budget} | {g_td} | {gr} of {ga} | {ir} of {ia} |')
    return md + ['']


def operating_point(score, genuine, reached):
    """The decision's own accepts (score 4 or more) as table cells: genuine
    pairs accepted of all and of those that reached the decision, impostor
    pairs accepted, each with its 95 % bounds."""
    accepted = score >= 4

    def cell(k, n):
        low, high = clopper_pearson(k, n)
        return f'{k} of {n} ({100 * k / max(n, 1):.1f} %; {100 * low:.2f} - {100 * high:.2f} %)'

    return (cell(int(accepted[genuine].sum()), int(genuine.sum())),
            cell(int(accepted[genuine & reached].sum()), int((genuine & reached).sum())),
            cell(int(accepted[~genuine].sum()), int((~genuine).sum())))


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


# ---- leaving each real set out (--by-set) -------------------------------------------------------

# The real sets left out in turn: the three FVC2002 sensors, then the two
# sensors of the shared persons.
LEFT_OUT_SETS = PAIR_SETS
# The impostor weights the committed values were fitted at and the shift of
# each shift group: the recipe's start (recipe.json, budget_start: the
# weights of the values the calibration attempts are collected with), then
# the false-accept budget's walk one step at a time as the training log
# lists them (its closing line gives them rounded). The folds by finger and
# person train at them, and --by-set compares them without --weights.
COMMITTED_WEIGHTS = {'primary': 1.0 * 2.25 * 2.25 * 1.25 * 2.25,
                     'path200': 266.9677734375,
                     'second': 1.0,
                     'shift': 95.0 + 5 + 5, 'shift1': 0.0, 'shift2': 5.0,
                     'shift4': 10.0}
# The stages whose records train the groups (stage 1 the primary paths, 2 the
# path-200 network, 3 the second stage: budget.refit), and the stages whose
# real pair records are scored (together: read_attempts; stage 4 where the run
# got that far).
TRAINING_STAGES = (1, 2, 3)
SCORED_STAGES = (1, 2, 3, 4)
MODE_WORDS = (0, 1)
# The 64 x 64 track's record files in a stage folder (staged_ic2.commands).
IC2_PREFIX = 'ic2_'


def weights_label(weights):
    return f'impostor weights {budget.fmt(weights)}'


def db_column(path):
    """The db column of every row of a record file ('' where it has none)."""
    with open(path, newline='') as f:
        reader = csv.reader(f)
        header = next(reader, [])
        at = header.index('db') if 'db' in header else None
        return np.array(['' if at is None else row[at] for row in reader if row], dtype=object)


def record_sets(source, db):
    """The real set of every record read from many files (source: its file,
    db: its db column), the set whose fold leaves it out: a real pair file
    gives each pair's set in its db column (a pair's windows come from one
    set), a system-level file of a real set runs on that set alone
    (system_<set>[_cut][_everyday].csv); '' for a synthetic record. A real
    pair record of no real set is refused: it would train every fold."""
    base = np.array([os.path.basename(s) for s in source], dtype=object)
    db = np.asarray(db, dtype=object)
    out = np.full(len(base), '', dtype=object)
    pair = np.isin(base, staged.REAL_TRAINING_FILES)
    unknown = pair & ~np.isin(db, LEFT_OUT_SETS)
    if unknown.any():
        k = int(np.flatnonzero(unknown)[0])
        raise SystemExit(f'crossval.py --by-set: a record of {base[k]} names no real set (db {db[k]!r})')
    out[pair] = db[pair]
    for b in set(base[~pair]):
        if system_set(b) in LEFT_OUT_SETS:
            out[base == b] = system_set(b)
    return out


def set_split(sets, left):
    """(training, validation) masks of records or pairs for the fold that
    leaves set `left` out: the training ones belong to no pair or run of
    that set (synthetic records train every fold), the validation ones to
    that set. Over the folds every real pair is validated exactly once."""
    sets = np.asarray(sets, dtype=object)
    return sets != left, sets == left


def staged_order(names):
    """Record file names of a stage in the order staged.py collects and loads
    them (training_records: the system-level runs, shared persons' first,
    then each again in the everyday mode, then the synthetic and the real
    pair files). Some of the logistic fits move with the order of their
    records (a weight by several units, where a fit is nearly separable),
    so in this order a fold that leaves nothing out trains the run's own
    values from its records. A name staged.py does not write is refused."""
    system = ([f'system_{name}' + ('' if mapped else '_cut')
               for name, _, mapped in staged.SHARED_SYSTEM_SETS + staged.FVC_SYSTEM_SETS]
              + [f'system_seed{r["seed"]}' for r in staged.SYSTEM_SYNTHETIC])
    order = ([n + '.csv' for n in system] + [n + staged.EVERYDAY_SUFFIX + '.csv' for n in system]
             + [f'synthetic_seed{r["seed"]}.csv' for r in staged.SYNTHETIC_TRAIN] + staged.REAL_TRAINING_FILES)
    unknown = [n for n in names if n not in order]
    if unknown:
        raise SystemExit(f'crossval.py --by-set: {unknown[0]} is no record file staged.py writes')
    return sorted(names, key=order.index)


def stage_files(work, stage):
    """The ic_type 1 record files of one stage of a staged run, in staged.py's
    order: every record file of its folder but the 64 x 64 track's; refused
    without the stage's pair files."""
    folder = os.path.join(work, f'stage{stage}')
    names = [n for n in os.listdir(folder) if n.endswith('.csv') and not n.startswith(IC2_PREFIX)] \
        if os.path.isdir(folder) else []
    wanted = [f'synthetic_seed{r["seed"]}.csv' for r in staged.SYNTHETIC_TRAIN] + staged.REAL_TRAINING_FILES
    missing = [n for n in wanted if n not in names]
    if missing:
        raise SystemExit(f'crossval.py --by-set: no {missing[0]} in {folder}; run staged.py with this --work first')
    return [os.path.join(folder, n) for n in staged_order(names)]


def read_attempts(name, folders):
    """read_real of the real pair file `name` over the stage folders: every
    attempt (pair, pass) once, from the first folder that holds it. A pair's
    records do not move with the decision's values; whether its rematch runs
    does (only after a rejected first attempt), so the folders together hold
    a rematch wherever the values of one of their stages started it. An
    attempt whose records differ between folders is refused."""
    rows, parts, keep, seen = [], [], [], {}
    for folder in folders:
        path = os.path.join(folder, name)
        if not os.path.exists(path):
            continue
        file_rows, rs = records.read_rows(path), records.read_csv(path)
        offset = sum(len(p) for p in parts)
        for k, r in enumerate(file_rows):
            key = (int(r['pair']), int(r.get('pass', 0)))
            record = rs.records[k].tobytes()
            if key in seen:
                if seen[key] != record:
                    raise SystemExit(f'crossval.py --by-set: pair {key[0]}, pass {key[1]} of {name} differs between '
                                     'stages')
                continue
            seen[key] = record
            rows.append(r)
            keep.append(offset + k)
        parts.append(rs)
    if not parts:
        raise SystemExit(f'crossval.py --by-set: no {name} in the stage folders')
    return read_real(os.path.join(folders[0], name), rows, records.concatenate(parts).subset(np.array(keep)))


def load_stage(files):
    """The filled records of a stage's files and the set of each (record_sets)."""
    rs = records.concatenate([records.read_csv(f) for f in files])
    db = np.concatenate([db_column(f) for f in files])
    if len(db) != len(rs):
        raise SystemExit(f'crossval.py --by-set: the db column of {len(db)} rows does not match {len(rs)} records')
    return rs.subset(rs.filled), record_sets(rs.source, db)[rs.filled]


def fold_records(rs, sets, files, left):
    """One stage's records for the fold that leaves set `left` out, weighed as
    staged.py weighs them: the real impostor records of the weighed files at
    their weight, the system-level records at theirs (a subset carries
    neither, so both are set on it)."""
    kept = rs.subset(set_split(sets, left)[0])
    train.weigh_real_impostors(kept, files, staged.REAL_WEIGHED_FILES, staged.REAL_IMPOSTOR_WEIGHT)
    return staged.mark_system(kept, files, staged.SYSTEM_DEFAULTS['system_weight'])


def retrained(base, stages, weights, left=None):
    """base with the ic_type 1 values of the folds trained again on the stages'
    records without those of set `left` (None leaves nothing out), as
    budget.refit trains them under the impostor weights."""
    stage_records = budget.StageRecords({})
    for stage in TRAINING_STAGES:
        rs = fold_records(*stages[stage], left)
        stage_records.sets[stage] = (rs, train.routes(rs))
    params = copy.deepcopy(base)
    budget.refit(params, weights, stage_records, budget.KNOBS[0], np.random.default_rng(train.SEED))
    return params


def differing_sets(a, b):
    """The ic_type 1 sets the folds train whose values differ between a and b."""
    out = [f'logit_ic1 {k}' for k in sorted(a['logit_ic1'], key=int) if a['logit_ic1'][k] != b['logit_ic1'].get(k)]
    out += ['aux 1'] if a['aux']['1'] != b['aux']['1'] else []
    return out + (['path200 ic1'] if a['path200']['ic1'] != b['path200']['ic1'] else [])


def pair_accepts(pairs, rs, params, g_td):
    """Whether the decision (Python reference, ic_type 1, mode word g_td)
    accepts each pair: one of its records accepted (the rematch runs only
    after the first attempt rejected)."""
    position = {p['key']: n for n, p in enumerate(pairs)}
    out = np.zeros(len(pairs), dtype=bool)
    if len(rs):
        final = train.Simulation(params, rs, train.routes(rs), 1, g_td).final
        for k in rs.meta['pair'][final > 0]:
            out[position[int(k)]] = True
    return out


def by_set(base, stages, reals, settings):
    """Per impostor-weight setting, per left-out set: the set's real training
    pairs (evaluate.pair_table's form), their decision scores and their
    accepts under each mode word of MODE_WORDS, under values trained without
    the set. stages: {stage: (records, sets, files)} of TRAINING_STAGES;
    reals: read_real of stage 4's real pair files."""
    out = [{} for _ in settings]
    for left in LEFT_OUT_SETS:
        for n, weights in enumerate(settings):
            params = retrained(base, stages, weights, left)
            pairs, scores, accepts = [], [], {g: [] for g in MODE_WORDS}
            for r in reals:
                valid = set_split(r['sets'], left)[1]
                chosen = [p for p, v in zip(r['pairs'], valid) if v]
                rs = r['records']
                held = rs.subset(rs.filled & np.isin(rs.meta['pair'], r['keys'][valid]))
                pairs += chosen
                scores.append(evaluate.pair_scores(chosen, held, params))
                for g in MODE_WORDS:
                    accepts[g].append(pair_accepts(chosen, held, params, g))
            out[n][left] = (pairs, np.concatenate(scores), {g: np.concatenate(a) for g, a in accepts.items()})
            print(f'  {left} left out, {weights_label(weights)}: {len(pairs)} pairs scored', flush=True)
    return out


def percent(v):
    """A rate in per cent: one decimal from 1 % up, two significant digits below."""
    return f'{100 * v:.1f} %' if v >= 0.01 else f'{100 * v:.2g} %'


def rate_cell(k, n):
    low, high = clopper_pearson(k, n)
    return f'{k} of {n} ({percent(k / max(n, 1))}; {percent(low)} - {percent(high)})'


def set_figures(pairs, score, accepts):
    """What the report gives of one left-out set (or of the pooled pairs):
    pair counts, the comparison per FAR target and the accepts per mode word
    as (genuine accepted, genuine, impostor accepted, impostor)."""
    g = np.array([p['genuine'] for p in pairs], dtype=bool)
    reached = np.array([p['reached'] for p in pairs], dtype=bool)
    return {'counts': (int(g.sum()), int((~g).sum()), int((g & reached).sum()), int((~g & reached).sum())),
            'comparison': comparison(pairs, score),
            'accepts': {w: (int((a & g).sum()), int(g.sum()), int((a & ~g).sum()), int((~g).sum()))
                        for w, a in accepts.items()}}


def spread_rows(figures):
    """(quantity, value of each set, the worse direction, how a value shows)
    of the spread table; figures: set_figures per left-out set."""
    rows = []
    for n, far in enumerate(evaluate.FAR_TARGETS):
        rows.append((f'decision score FRR at FAR {100 * far:g} %',
                     {s: f['comparison'][n][0] for s, f in figures.items()}, max, percent))
        rows.append((f'score minus best measurement at FAR {100 * far:g} %, points',
                     {s: f['comparison'][n][0] - f['comparison'][n][1] for s, f in figures.items()}, max,
                     lambda v: f'{100 * v:+.1f}'))
    for w in MODE_WORDS:
        rows.append((f'mode word {w}: genuine pairs accepted',
                     {s: f['accepts'][w][0] / max(f['accepts'][w][1], 1) for s, f in figures.items()}, min, percent))
        rows.append((f'mode word {w}: impostor pairs accepted',
                     {s: f['accepts'][w][2] / max(f['accepts'][w][3], 1) for s, f in figures.items()}, max, percent))
    return rows


def worst_sets(values, worse):
    """The sets whose value is the worst (worse: max or min), every one of
    them where several share it; 'all alike' where all do."""
    top = worse(values.values())
    tied = [name for name, v in values.items() if v == top]
    return 'all alike' if len(tied) == len(values) else ', '.join(tied)


def by_set_report(settings, results, stages, reals, differing, scored_stages):
    """The Markdown report of --by-set; differing: the sets whose values the
    folds' training, with nothing left out and the committed values'
    weights, does not give as committed; scored_stages: the stages whose
    pair files gave the scored attempts."""
    rematches = sum(int((r['records'].filled & (r['records'].pass_ != 0)).sum()) for r in reals)
    attempts = sum(int(r['records'].filled.sum()) for r in reals)
    stage_counts = {left: [int(set_split(stages[s][1], left)[0].sum()) for s in TRAINING_STAGES]
                    for left in LEFT_OUT_SETS}
    left_out = {left: [int(set_split(stages[s][1], left)[1].sum()) for s in TRAINING_STAGES] for left in LEFT_OUT_SETS}
    md = ['# Match decision: leaving each real set out', '',
          'Written by tools/train/decision/crossval.py --by-set from the values of tools/train/decision/MANIFEST '
          '(their reject lists and false-accept tables are kept) and the records of a staged run of them '
          '(the stage folders of its --work). It reads no held-out finger or person. '
          f'With nothing left out and the committed values\' impostor weights ({budget.fmt(COMMITTED_WEIGHTS)}), the '
          'training of the folds gives '
          + ('the committed ic_type 1 values exactly: the records are those they were trained on.' if not differing
             else 'other values than the committed ones (' + ', '.join(differing) + '): the records are not those '
             'the committed values were trained on.'), '',
          'Folds: each real set of the training part in turn: ' + ', '.join(LEFT_OUT_SETS) + '. Per fold and '
          'impostor-weight setting, the ic_type 1 primary-path sets (on stage 1\'s records), the path-200 network '
          '(stage 2\'s) and the second-stage sets with the auxiliary model (stage 3\'s) are trained again as '
          'staged.py trains them and budget.py refits them, every impostor record of a group weighing the group\'s '
          'weight times its weight otherwise: on the synthetic records and the records of the other four sets, '
          'pair and system-level (system-level records at their weight, '
          f'{staged.SYSTEM_DEFAULTS["system_weight"]:g}), without any pair record whose pair lies in the left-out set '
          'or any system-level run on it. The left-out set\'s real training pairs ('
          + ', '.join(f'`{os.path.basename(r["path"])}`' for r in reals) + ') are scored with those values on '
          'every attempt the pair files of stages ' + ', '.join(str(v) for v in scored_stages) + ' hold, each once: '
          'a pair\'s records do not move with the decision\'s values, only whether the rematch runs (after a '
          'rejected first attempt) does, so together they hold the rematch wherever one stage\'s values started it '
          f'({rematches} of the {attempts} records that reached the decision). A fold\'s values can still reject a '
          'first attempt whose rematch no stage ran; that pair then counts as rejected. Pooled, every real '
          'training pair is scored once.', '',
          'uareu_sample and crossmatch_sample hold the same persons (every training person on both sensors, '
          'mapped and as cut): a fold that leaves one of them out has trained on the same persons\' fingers on the '
          'other sensor, so it tests the sensor, not the person. The folds by finger and person (crossval.py '
          'without --by-set) test the person.', '',
          '| left-out set | training records, stages 1 / 2 / 3 | its records left out, stages 1 / 2 / 3 | '
          'genuine / impostor pairs scored | of them reaching the decision |', '|---|---|---|---|---|']
    figures = []
    for result in results:
        per = {left: set_figures(*result[left]) for left in LEFT_OUT_SETS}
        pairs = [p for left in LEFT_OUT_SETS for p in result[left][0]]
        score = np.concatenate([result[left][1] for left in LEFT_OUT_SETS])
        accepts = {w: np.concatenate([result[left][2][w] for left in LEFT_OUT_SETS]) for w in MODE_WORDS}
        figures.append((per, set_figures(pairs, score, accepts)))
    per, pooled = figures[0]
    for left in LEFT_OUT_SETS:
        g, i, gr, ir = per[left]['counts']
        md.append(f'| {left} | ' + ' / '.join(str(v) for v in stage_counts[left]) + ' | '
                  + ' / '.join(str(v) for v in left_out[left]) + f' | {g} / {i} | {gr} / {ir} |')
    g, i, gr, ir = pooled['counts']
    md.append(f'| pooled | {" / ".join(str(len(stages[s][0])) for s in TRAINING_STAGES)} (every record) | | '
              f'{g} / {i} | {gr} / {ir} |')
    md += ['', '## The decision score against the best single measurement', '',
           'As the folds by person report it: FRR at FAR 1 % and 0.1 % of the decision score (evaluate.py) and of '
           'the best single raw measurement, thresholds and the measurement chosen on the pairs of the row (a '
           'left-out set\'s, or all of them pooled); the interval is that of the difference, resampled '
           f'{evaluate.BOOTSTRAP_ROUNDS} times. A FAR of 0.1 % lets through no impostor pair where a set has fewer '
           'than 1,000.', '',
           '| impostor weights | left-out set | FAR | decision score FRR | best single measurement FRR | '
           'score minus measurement, 95 % interval |', '|---|---|---|---|---|---|']
    for weights, (per, pooled) in zip(settings, figures):
        for name, f in list(per.items()) + [('pooled', pooled)]:
            for far, (frr, best, measure, (low, high)) in zip(evaluate.FAR_TARGETS, f['comparison']):
                md.append(f'| {budget.fmt(weights)} | {name} | {100 * far:g} % | {100 * frr:.1f} % | '
                          f'{100 * best:.1f} % ({measure}) | {100 * (frr - best):+.1f} points '
                          f'({100 * low:+.1f} to {100 * high:+.1f}) |')
    md += ['', '## The decision\'s own accepts', '',
           'The pair match\'s own decision under the fold\'s values, in the Python reference (train.Simulation, '
           'ic_type 1, g_stage2_th 100): a pair is accepted when one of its records is (strong or weak accept). Mode '
           'word 0 is the everyday mode\'s (path 200 open), mode word 1 the weak-template mode\'s (reject lists B '
           'and A act). Counts of pairs with 95 % Clopper-Pearson bounds.', '',
           '| impostor weights | left-out set | mode word | genuine pairs accepted | impostor pairs accepted |',
           '|---|---|---|---|---|']
    for weights, (per, pooled) in zip(settings, figures):
        for name, f in list(per.items()) + [('pooled', pooled)]:
            for w in MODE_WORDS:
                ga, gn, ia, in_ = f['accepts'][w]
                md.append(f'| {budget.fmt(weights)} | {name} | {w} | {rate_cell(ga, gn)} | {rate_cell(ia, in_)} |')
    md += ['', '## Spread over the five sets', '',
           'Per quantity, the lowest and highest value over the five left-out sets, the set where it is worst '
           '(highest FRR, difference or impostor acceptance; lowest genuine acceptance) and the pooled value.', '',
           '| impostor weights | quantity | lowest to highest over the sets | worst set | pooled |',
           '|---|---|---|---|---|']
    for weights, (per, pooled) in zip(settings, figures):
        for (label, values, worse, show), (_, whole, _, _) in zip(spread_rows(per), spread_rows({'pooled': pooled})):
            md.append(f'| {budget.fmt(weights)} | {label} | {show(min(values.values()))} to '
                      f'{show(max(values.values()))} | {worst_sets(values, worse)} | {show(whole["pooled"])} |')
    return md + ['']


def by_set_main(args):
    """--by-set: reads the stage folders of --work, trains and scores each fold, writes the report."""
    work = os.path.abspath(args.work)
    settings = args.weights or [dict(COMMITTED_WEIGHTS)]
    with open(os.path.join(HERE, 'trained_values.json')) as f:
        base = json.load(f)
    stages = {}
    for stage in TRAINING_STAGES:
        files = stage_files(work, stage)
        stages[stage] = (*load_stage(files), files)
        print(f'stage {stage}: {len(stages[stage][0])} records of {len(files)} files', flush=True)
    scored_stages = [s for s in SCORED_STAGES if os.path.isdir(os.path.join(work, f'stage{s}'))]
    reals = [read_attempts(name, [os.path.join(work, f'stage{s}') for s in scored_stages])
             for name in staged.REAL_TRAINING_FILES]
    scored = np.concatenate([r['sets'] for r in reals])
    record_sets([reals[0]['path']] * len(scored), scored)  # refuses a pair of no real set
    empty = [left for left in LEFT_OUT_SETS if not (scored == left).any()]
    if empty:
        raise SystemExit(f'crossval.py --by-set: no real training pair of {empty[0]} in the stages\' pair files')
    differing = differing_sets(retrained(base, stages, COMMITTED_WEIGHTS), base)
    print('with nothing left out: ' + (', '.join(differing) + ' differ' if differing else 'the committed values'),
          flush=True)
    results = by_set(base, stages, reals, settings)
    md = by_set_report(settings, results, stages, reals, differing, scored_stages)
    with open(args.out, 'w') as f:
        f.write('\n'.join(md) + '\n')
    print('\n'.join(md))


def parse_args(argv=None):
    """The command line; --system-everyday only with --boxes, the one part
    that reads system-level records; --by-set without the parts of the folds
    by finger and person."""
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--build', default=os.path.join(staged.REPO, 'build', 'rel'))
    ap.add_argument('--work', default=os.path.join(staged.REPO, 'build', 'train-decision'))
    ap.add_argument('--reuse', action='store_true', help='keep the training record files of an earlier run '
                                                         '(--by-set never collects: it reads the stage folders)')
    ap.add_argument('--boxes', default='', help='also cross-validate these box budgets (e.g. 0,2,5) on the records '
                                                'of the last staged run\'s stage 4')
    ap.add_argument('--no-scores', action='store_true', help='leave out the training choices of the models')
    ap.add_argument('--by-set', action='store_true',
                    help='leave each real set out in turn (' + ', '.join(LEFT_OUT_SETS) + ') instead of the folds '
                         'by finger and person, training each group on its own stage\'s records of the staged run '
                         'in --work')
    ap.add_argument('--weights', type=staged.impostor_weights, action='append',
                    metavar='primary=K,path200=K,second=K[,shift=D,shift1=D,shift2=D,shift4=D]',
                    help='a training choice of impostor weights of the three groups and the shifts (repeatable); '
                         'with --by-set the choices compared (default: those of the committed values, '
                         + ','.join(f'{k}={COMMITTED_WEIGHTS[k]:g}' for k in budget.KNOBS) + ')')
    ap.add_argument('--out', help='the report (default docs/match-decision-crossval.md, with --by-set '
                                  'docs/match-decision-crossval-by-set.md)')
    staged.everyday_option(ap, 'with --boxes, stage 4\'s system-level runs in the everyday mode as well')
    args = ap.parse_args(argv)
    if args.system_everyday and not args.boxes:
        ap.error('--system-everyday needs --boxes (only the box budgets read system-level records)')
    if args.by_set and (args.boxes or args.no_scores):
        ap.error('--by-set scores the left-out sets\' pairs; --boxes and --no-scores belong to the folds by finger '
                 'and person')
    if args.out is None:
        args.out = os.path.join(staged.REPO, 'docs', 'match-decision-crossval' + ('-by-set' if args.by_set else '')
                                + '.md')
    return args


def main():
    args = parse_args()
    if args.by_set:
        return by_set_main(args)
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    tool = staged.build(args.build)
    real_lists, _ = staged.real_training_lists(tool, work)
    commands, files = staged.training_records(tool, work, 'final', real_lists, run_jobs=False)
    if not (args.reuse and all(os.path.exists(f) for f in files)):
        staged.collect(tool, commands)
    with open(os.path.join(HERE, 'trained_values.json')) as f:
        base = json.load(f)
    real_files = [f for f in files if os.path.basename(f) in staged.REAL_TRAINING_FILES]
    synthetic = [records.read_csv(f) for f in files if f not in real_files]
    reals = [read_real(f) for f in real_files]
    fingers, persons = training_units()
    folds = all_folds()
    md = ['# Match decision: cross-validation on the training persons', '',
          'Written by tools/train/decision/crossval.py with the values of tools/train/decision/MANIFEST built in. '
          'It reads no held-out finger or person. The real window pairs are those the training reads (the training '
          'part of tools/train/decision/data/real_split.txt, cut by real_windows.py, '
          f'{staged.REAL_TRAIN_IMPOSTORS} impostor windows per probe for FVC2002, {staged.real_windows.IMPOSTORS} for the '
          'shared persons: '
          + ', '.join(f'`{n}`' for n in staged.REAL_TRAINING_FILES) + '); the synthetic training records are those '
          'of seeds ' + ', '.join(str(r['seed']) for r in staged.SYNTHETIC_TRAIN) + '.', '',
          'Folds: FVC2002 by finger number, the same in every set; uareu_sample and crossmatch_sample by person, '
          'a person\'s fingers on both sensors in one fold: '
          + '; '.join(f'fold {k + 1}: fingers ' + ', '.join(str(f) for f in fingers if folds[f] == k)
                      + ', persons ' + ', '.join(str(p) for p in persons if folds[p] == k) for k in range(FOLDS))
          + '. Per fold and training choice, the ic_type 1 primary-path sets, the path-200 network, the second-stage '
          'sets and the auxiliary model are trained again on the synthetic records and the real pairs that touch no '
          'finger or person of the fold; the real pairs whose probe finger lies in the fold are scored with them '
          '(the decision score of evaluate.py; the reject lists and false-accept tables keep the committed values). '
          'Pooled, every real training pair is scored once. The best single raw measurement and every threshold are '
          'chosen on the pooled pairs, as evaluate.py does on the held-out pairs; the interval is that of the '
          f'difference, resampled {evaluate.BOOTSTRAP_ROUNDS} times.', '']
    md += ['Record files: ' + '; '.join(f'`{staged.show(c)}`' for c in commands) + '.', '',
           'A choice that ranks the pairs better here can still move the pair match\'s own accepts, since the '
           'design fixes the thresholds the models\' probabilities meet: a choice is adopted only after a staged '
           'run passes the validation seed (docs/accuracy-figures.md, "Trained values").', '']
    md += ['| training choice | FAR | decision score FRR | best single measurement FRR | score minus measurement, '
           '95 % interval |', '|---|---|---|---|---|']
    counts = None
    own = []
    choices = CHOICES + [(weights_label(w), {'weights': w}) for w in args.weights or []]
    for label, options in ([] if args.no_scores else choices):
        pairs, score = cross_validate(base, synthetic, reals, options)
        g = np.array([p['genuine'] for p in pairs], dtype=bool)
        reached = np.array([p['reached'] for p in pairs], dtype=bool)
        counts = (int(g.sum()), int((~g).sum()), int((g & reached).sum()), int((~g & reached).sum()))
        for far, (frr, best, measure, (low, high)) in zip(evaluate.FAR_TARGETS, comparison(pairs, score)):
            md.append(f'| {label} | {100 * far:g} % | {100 * frr:.1f} % | {100 * best:.1f} % ({measure}) | '
                      f'{100 * (frr - best):+.1f} points ({100 * low:+.1f} to {100 * high:+.1f}) |')
        print(md[-2], md[-1], sep='\n', flush=True)
        own.append((label, operating_point(score, g, reached)))
    md += ['', f'{counts[0]} genuine and {counts[1]} impostor pairs; {counts[2]} genuine and {counts[3]} impostor '
           'pairs reach the decision. The pairs that do not are rejected by every ranking alike.', '']
    md += ['The decision\'s own operating point on the same pooled pairs (a decision score of 4 or more: the pair '
           'match\'s strong and weak accepts under the design\'s fixed thresholds, mode word 0, g_stage2_th 100), '
           'what a choice does where the thresholds are not chosen afresh; 95 % Clopper-Pearson bounds:', '',
           '| training choice | genuine pairs accepted | of those that reach the decision | impostor pairs accepted |',
           '|---|---|---|---|']
    for label, (gen, reach, imp) in own:
        md.append(f'| {label} | {gen} | {reach} | {imp} |')
    if args.boxes:
        md += ['', *box_section(tool, work, real_lists, base, [int(b) for b in args.boxes.split(',')],
                                  args.system_everyday)]
    with open(args.out, 'w') as f:
        f.write('\n'.join(md) + '\n')
    print('\n'.join(md))


if __name__ == '__main__':
    main()
