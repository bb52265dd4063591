#!/usr/bin/python3
"""Staged training of the match decision from the library's full pair match.

The records come from the matcher itself (`kivrel_pair_records ...
--full-match`: one row per attempt that reached the decision, with the path
the pair match took), so every stage trains on the records that the values
of the stages before it let through:

  0. a neutral start: the given values, every trained set with zero weights
     (the given bias alone), the path-200 networks' free parameters zero, no
     trained box; exported and built, so that a rerun starts from the same
     place whatever the committed values are;
  1. collect, train the primary paths' logistic sets;
  2. export, rebuild, collect, train the path-200 networks;
  3. export, rebuild, collect, train the second-stage sets and the
     auxiliary model;
  4. export, rebuild, collect, grow reject lists B and A and the false-accept
     tables.

Training pairs: synthetic fingers of the training seeds and window pairs of
the training fingers of the real sets (tools/train/decision/data/real_split.txt:
FVC2002 fingers 101-106 mapped; the training persons of uareu_sample and
crossmatch_sample mapped and as cut); never the held-out seed or the held-out
fingers and persons (evaluate.py and the final figures read those).

    cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIVREL_TESTS=OFF
    /usr/bin/python3 tools/train/decision/staged.py [--build build/rel] [--work build/train-decision]

Writes the generated sources, trained_values.json, MANIFEST and
TRAINING_LOG.md; deterministic.
"""
import argparse
import concurrent.futures
import copy
import json
import math
import os
import platform
import subprocess
import sys
import time

import numpy as np

import budget
import export
import given
import records
import real_windows
import reference
import staged_ic2
import system_report
import train

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, '..', '..', '..'))
TOOL = 'kivrel_pair_records'
SYNTHETIC_TRAIN = [{'seed': 1, 'fingers': 100, 'pairs': 12, 'impostors': 3},
                   {'seed': 3, 'fingers': 100, 'pairs': 12, 'impostors': 3}]
REFERENCE_RUN = ['--touches', '4000', '--seed', '1']
# System-level records (--system): the accuracy benchmark's protocol on the
# training fingers, every record that reaches the decision inside an
# identification (multi-view templates, the plug-in's retries, the state the
# identification sets).
SYSTEM_TOOL = 'kivrel_system_records'
SYSTEM_SYNTHETIC = [{'seed': 1, 'fingers': 40, 'probes': 8, 'impostors': 3},
                    {'seed': 3, 'fingers': 40, 'probes': 8, 'impostors': 3}]
# (set, dpi, mapped): the real sets' system-level runs, through the grey-level
# mapping and, for the two sets of shared persons (--shared-system), also as
# cut (those first: they take longest, 35 to 45 minutes each per stage on a
# busy machine).
FVC_SYSTEM_SETS = [('DB1_B', 500, True), ('DB2_B', 569, True), ('DB3_B', 500, True)]
SHARED_SYSTEM_SETS = [('uareu_sample', 500, True), ('uareu_sample', 500, False),
                      ('crossmatch_sample', 500, True), ('crossmatch_sample', 500, False)]
# The everyday mode's system-level runs (--system-everyday): every
# system-level run again two days after enrollment with presses a minute
# apart, so that its identifications meet the everyday mode (mode word 0,
# path 200 open) instead of the weak-template mode that a burst right after
# enrollment meets (mode word 1). Their record files take the suffix.
EVERYDAY_CLOCK = ['--hours-after-enrollment', '48', '--press-gap-seconds', '60']
EVERYDAY_SUFFIX = '_everyday'
# The held-out system-level report of the training log reads the held-out
# FVC2002 fingers only: persons 57 and 76 are measured once, by the final
# figures.
HELDOUT_SYSTEM_SETS = FVC_SYSTEM_SETS
SPLIT = real_windows.SPLIT
DATA = real_windows.real_pairs.data_root(REPO)
# The defaults of the system-level options, those of the committed values.
SYSTEM_DEFAULTS = {'system': True, 'system_weight': 0.25, 'box_budget': 0, 'shared_system': False,
                   'system_everyday': False}
# Impostor windows per probe of the real training pairs: four times the
# cut's default, so that four times as many real impostor records reach the
# decision; each weighs REAL_IMPOSTOR_WEIGHT in the fits, which keeps the
# class at the weight it had with the default.
REAL_TRAIN_IMPOSTORS = 12
REAL_IMPOSTOR_WEIGHT = real_windows.IMPOSTORS / REAL_TRAIN_IMPOSTORS
# The real training pairs: (record file, sets, as cut, impostor windows per
# probe). FVC2002 through the grey-level mapping as before; the two sets of
# shared persons mapped and as cut. Those hold five times as many fingers:
# the cut's default of impostor windows already gives them several times
# the real impostor records of FVC2002, at a quarter of the pair matches.
REAL_PAIR_RUNS = [('fvc2002_training.csv', real_windows.real_pairs.REAL_SETS, False, REAL_TRAIN_IMPOSTORS),
                  ('shared_training_mapped.csv', real_windows.real_pairs.SHARED_PERSON_SETS, False, None),
                  ('shared_training_cut.csv', real_windows.real_pairs.SHARED_PERSON_SETS, True, None)]
REAL_TRAINING_FILES = [name for name, *_ in REAL_PAIR_RUNS]
# The files whose impostor records weigh REAL_IMPOSTOR_WEIGHT.
REAL_WEIGHED_FILES = [name for name, _, _, impostors in REAL_PAIR_RUNS if impostors == REAL_TRAIN_IMPOSTORS]
JOBS = int(os.environ.get('KIVREL_TRAIN_JOBS', '3'))
F32 = np.float32
# Where a run writes the generated sources, trained_values.json, MANIFEST
# and TRAINING_LOG.md: the repository, or another root (configure) whose
# generated sources a build compiles through KIVREL_DECISION_VALUES_ROOT.
OUT_ROOT = REPO
# Whether the held-out system-level report ends the log (configure).
HELDOUT_REPORT = True


def configure(pair_synthetic, system_synthetic, real=True, heldout_report=True, out_root=REPO):
    """Sets the training data of a run (make_values.py gives them from a
    recipe): the synthetic pair runs and system-level runs, whether the real
    sets' training fingers give records (and with them the grey-level
    reference), whether the held-out report ends the log, and where the run
    writes what it makes."""
    global SYNTHETIC_TRAIN, SYSTEM_SYNTHETIC, REAL_PAIR_RUNS, REAL_TRAINING_FILES, REAL_WEIGHED_FILES
    global FVC_SYSTEM_SETS, SHARED_SYSTEM_SETS, HELDOUT_SYSTEM_SETS, HELDOUT_REPORT, OUT_ROOT
    SYNTHETIC_TRAIN = [dict(r) for r in pair_synthetic]
    SYSTEM_SYNTHETIC = [dict(r) for r in system_synthetic]
    if not real:
        REAL_PAIR_RUNS, FVC_SYSTEM_SETS, SHARED_SYSTEM_SETS, HELDOUT_SYSTEM_SETS = [], [], [], []
    REAL_TRAINING_FILES = [name for name, *_ in REAL_PAIR_RUNS]
    REAL_WEIGHED_FILES = [name for name, _, _, impostors in REAL_PAIR_RUNS if impostors == REAL_TRAIN_IMPOSTORS]
    HELDOUT_REPORT = heldout_report
    OUT_ROOT = os.path.abspath(out_root)


def out_path(name):
    """A file this folder's run writes (MANIFEST, TRAINING_LOG.md, trained_values.json), under OUT_ROOT."""
    return os.path.join(OUT_ROOT, os.path.relpath(HERE, REPO), name)


# ---- the neutral start -----------------------------------------------------------------------

def zero_set(dims, bias):
    return {'mean': [0.0] * dims, 'dev': [1.0] * dims, 'weight': [0.0] * dims, 'bias': float(F32(bias))}


def neutral_params():
    dims = reference.logit_inputs(np.zeros(1, dtype=records.RECORD_DTYPE)).shape[1]
    p = train.empty_params()
    p['logit_ic1']['3'] = train.key3_set()
    for key in train.PRIMARY_IC1:
        p['logit_ic1'][str(key)] = zero_set(dims, given.BIAS_IC1[key])
    for key in train.PRIMARY_IC2:
        p['logit_ic2_path'][str(key)] = zero_set(dims, given.BIAS_IC2_PATH[key])
    for key in train.REMATCH_IC2:
        p['logit_ic2_rematch'][str(key)] = zero_set(dims, given.BIAS_IC2_REMATCH[key])
    for key in train.PAIR_KEYS:
        p['logit_ic1'][str(key)] = zero_set(dims, given.BIAS_IC1[key])
        p['logit_ic2_pair'][str(key)] = zero_set(dims, given.BIAS_IC2_PAIR[key])
    for ic in (1, 2):
        p['aux'][str(ic)] = zero_set(dims + 3, given.BIAS_AUX[ic])
    hidden, inputs = 10, 17
    w = np.zeros((inputs, hidden), dtype=F32)
    w[0] = np.asarray(given.PATH200_IC1_W_ROW0, dtype=F32)
    p['path200']['ic1'] = {
        'mean': [float(F32(v)) for v in given.PATH200_IC1_MEAN], 'dev': [float(F32(v)) for v in given.PATH200_IC1_DEV],
        'hidden_weight': [float(v) for v in w.reshape(-1)],
        'hidden_bias': [float(F32(v)) for v in given.PATH200_IC1_B1],
        'output_weight': [float(F32(v)) for v in given.PATH200_IC1_W2],
        'output_bias': float(F32(given.PATH200_IC1_B2))}
    for name in ('ic2_a', 'ic2_b'):
        g = given.PATH200_IC2[name[-1]]
        mean = [0.0] * inputs
        mean[0] = float(F32(g['mean0']))
        bias = [0.0] * hidden
        bias[0] = float(F32(g['b1_0']))
        p['path200'][name] = {'mean': mean, 'dev': [1.0] * inputs, 'hidden_weight': [0.0] * (inputs * hidden),
                              'hidden_bias': bias, 'output_weight': [0.0] * hidden,
                              'output_bias': float(F32(g['b2']))}
    head_b, tail_b = train.given_list_rows('b')
    head_a, tail_a = train.given_list_rows('a')
    p['list_b'] = head_b + tail_b
    p['list_a'] = head_a + tail_a
    for ic in (1, 2):
        for name, *_ in given.FAR_SLOTS:
            shown = given.FAR_SHOWN_IC1.get(name) if ic == 1 else None
            p['far'][str(ic)][name] = [list(shown)] if shown else []
    return p


# ---- tools and record collection ----------------------------------------------------------------

def run(cmd, out=subprocess.DEVNULL):
    subprocess.run(cmd, check=True, stdout=out, cwd=REPO)


def build(build_dir, system=False):
    targets = [TOOL] + ([SYSTEM_TOOL, 'kivrel_cut_windows'] if system else [])
    run(['cmake', '--build', build_dir, '-j', str(JOBS), '--target'] + targets)
    return os.path.join(build_dir, 'bin', TOOL)


def show(cmd):
    """A command line as the MANIFEST records it: tool name, repository-relative
    paths, the data root as DATA wherever it lies."""
    out = [os.path.basename(cmd[0])]
    for a in cmd[1:]:
        if os.path.isabs(a) and a.startswith(os.path.abspath(DATA)):
            out.append('DATA' + a[len(os.path.abspath(DATA)):])
        else:
            out.append(os.path.relpath(a, REPO) if os.path.isabs(a) else a)
    return ' '.join(out)


def synthetic_command(tool, run_, csv):
    return [tool, 'synthetic', '--csv', csv, '--fingers', str(run_['fingers']), '--pairs', str(run_['pairs']),
            '--impostors', str(run_['impostors']), '--seed', str(run_['seed']), '--full-match']


def collect(tool, commands):
    """Runs the record commands, JOBS at a time."""
    with concurrent.futures.ThreadPoolExecutor(JOBS) as pool:
        list(pool.map(lambda c: run(c), commands))


def reference_table(tool, work):
    """The grey-level reference of the mapping (made once)."""
    ref = os.path.join(work, 'reference.txt')
    if not os.path.exists(ref):
        run([tool, 'reference', '--out', ref] + REFERENCE_RUN)
    return ref


def real_window_options(part, impostors=None, sets=real_windows.real_pairs.REAL_SETS, as_cut=False):
    """(folder name, real_windows.py options) of one cut of real window pairs."""
    name = ('fvc2002' if tuple(sets) == real_windows.real_pairs.REAL_SETS else '_'.join(sets)) + f'_{part}'
    name += ('_cut' if as_cut else '') + (f'_x{impostors}' if impostors else '')
    options = ['--part', part] + (['--impostors', str(impostors)] if impostors else [])
    if tuple(sets) != real_windows.real_pairs.REAL_SETS:
        options += ['--sets', ','.join(sets)]
    return name, options + (['--as-cut'] if as_cut else [])


def prepare_real(tool, work, part, impostors=None, sets=real_windows.real_pairs.REAL_SETS, as_cut=False):
    """The grey-level reference and the cut windows of one part of the split
    in the given sets (made once: they do not depend on the decision's
    values); impostors sets the impostor windows per probe where
    real_windows.py's default is not wanted; as_cut leaves the windows'
    grey levels as they are."""
    ref = reference_table(tool, work)
    name, options = real_window_options(part, impostors, sets, as_cut)
    # Relative to the repository (the tools run there), so that the pair
    # list and its hash do not depend on where the repository lies.
    folder = os.path.relpath(os.path.join(work, name), REPO)
    listing = os.path.join(REPO, folder, 'pairs.list')
    if not os.path.exists(listing):
        run(['/usr/bin/python3', os.path.join(HERE, 'real_windows.py'), '--reference', ref, '--out', folder,
             '--data', DATA] + options)
    return ref, listing


def real_training_lists(tool, work):
    """The pair lists of the real training pairs, in the order of REAL_PAIR_RUNS,
    and the MANIFEST's input lines for them."""
    lists, inputs = [], []
    for _, sets, as_cut, impostors in REAL_PAIR_RUNS:
        ref, listing = prepare_real(tool, work, 'training', impostors, sets, as_cut)
        _, options = real_window_options('training', impostors, sets, as_cut)
        lists.append(listing)
        inputs.append(('train', 'real_windows.py ' + ' '.join(options) + f' --reference {os.path.relpath(ref, REPO)}',
                       listing))
    return lists, inputs


def part_images(work, name, part):
    """A folder of links to the images of the split's `part` of set `name`
    alone, each finger checked against its hash: the record tools cut every
    image of the folder they are given, and the other part's images must
    not be read."""
    folder = os.path.join(work, 'images', f'{name}_{part}')
    hashes = real_windows.split_hashes()
    source = real_windows.real_pairs.set_folder(DATA, name)
    os.makedirs(folder, exist_ok=True)
    for db, finger in real_windows.real_pairs.read_manifest(SPLIT, part, (name,)):
        real_windows.check_finger(DATA, db, finger, hashes[(db, finger)])
        for k in range(1, real_windows.real_pairs.impressions(db) + 1):
            link = os.path.join(folder, f'{finger}_{k}.pgm')
            if not os.path.lexists(link):
                os.symlink(os.path.abspath(os.path.join(source, f'{finger}_{k}.pgm')), link)
    return folder


def system_sets(shared):
    """The (set, dpi, mapped) runs of the system-level training records."""
    return (SHARED_SYSTEM_SETS if shared else []) + FVC_SYSTEM_SETS


def system_commands(tool_dir, folder, shared, everyday=False):
    """The system-level record commands of the training fingers, with their
    record files; with everyday, each of them again in the everyday mode."""
    tool = os.path.join(tool_dir, SYSTEM_TOOL)
    out = system_window_commands(tool, folder, 'training', 'system', system_sets(shared))
    for r in SYSTEM_SYNTHETIC:
        csv = os.path.join(folder, f'system_seed{r["seed"]}.csv')
        out.append(([tool, 'synthetic', '--csv', csv, '--fingers', str(r['fingers']), '--probes', str(r['probes']),
                     '--impostors', str(r['impostors']), '--seed', str(r['seed'])], csv))
    return out + (everyday_commands(out) if everyday else [])


def everyday_commands(jobs):
    """The system-level record commands (command, record file) again in the
    everyday mode: the clock options EVERYDAY_CLOCK added, each record file
    named with EVERYDAY_SUFFIX before its extension."""
    out = []
    for cmd, csv in jobs:
        stem, ext = os.path.splitext(csv)
        everyday = stem + EVERYDAY_SUFFIX + ext
        out.append(([everyday if a == csv else a for a in cmd] + EVERYDAY_CLOCK, everyday))
    return out


def system_window_commands(tool, folder, part, prefix, sets):
    """The system-level record commands of one part of the split in the
    given (set, dpi, mapped) runs, with their record files."""
    out = []
    work = os.path.dirname(os.path.abspath(folder))
    for name, dpi, mapped in sets:
        csv = os.path.join(folder, f'{prefix}_{name}' + ('' if mapped else '_cut') + '.csv')
        out.append(([tool, 'windows', '--images', part_images(work, name, part), '--dpi', str(dpi),
                     '--list', SPLIT, '--set', name, '--part', part] + (['--mapped'] if mapped else [])
                    + ['--impostors', '3', '--csv', csv], csv))
    return out


def training_records(tool, work, stage, real_lists, system=False, run_jobs=True, shared_system=False,
                     system_everyday=False):
    """The record commands of one stage's training and their files, run
    unless run_jobs is False (files an earlier run left are read again);
    system_everyday adds the system-level runs in the everyday mode."""
    folder = os.path.join(work, f'stage{stage}')
    os.makedirs(folder, exist_ok=True)
    jobs = [(synthetic_command(tool, r, csv), csv) for r in SYNTHETIC_TRAIN
            for csv in [os.path.join(folder, f'synthetic_seed{r["seed"]}.csv')]]
    for name, real_list in zip(REAL_TRAINING_FILES, real_lists):
        csv = os.path.join(folder, name)
        jobs.append(([tool, 'list', '--in', real_list, '--csv', csv, '--full-match'], csv))
    if system:
        # The longest first, so that the jobs end together.
        jobs = system_commands(os.path.dirname(tool), folder, shared_system, system_everyday) + jobs
    if run_jobs:
        collect(tool, [c for c, _ in jobs])
    return [c for c, _ in jobs], [f for _, f in jobs]


def load(files):
    rs = records.concatenate([records.read_csv(p) for p in files])
    return rs.subset(rs.filled)


def mark_system(rs, files, weight):
    """Marks the records of the system-level files for the fits (their weight,
    the classes scaled back to the balance of the pair records)."""
    rs.system = np.isin(rs.source, [f for f in files if os.path.basename(f).startswith('system_')])
    rs.system_weight = weight
    return rs


def heldout_system_commands(tool_dir, folder, everyday=False):
    """System-level record commands of held-out data (the held-out seed, the
    held-out fingers): read after the values are final, to report what the
    lists and tables remove there; no value depends on them. With everyday,
    each of them again in the everyday mode."""
    tool = os.path.join(tool_dir, SYSTEM_TOOL)
    csv = os.path.join(folder, 'system_heldout_seed2.csv')
    out = [([tool, 'synthetic', '--csv', csv, '--fingers', '30', '--probes', '8', '--impostors', '5', '--seed', '2'],
            csv)]
    out += system_window_commands(tool, folder, 'held-out', 'system_heldout', HELDOUT_SYSTEM_SETS)
    return out + (everyday_commands(out) if everyday else [])


def heldout_system_report(build_dir, work, log, inputs, everyday=False):
    """Builds the final values, collects the held-out system-level records (with
    everyday, in both modes) and logs what each list and table with trained
    rows removes there."""
    tool = build(build_dir, True)
    folder = os.path.join(work, 'heldout')
    os.makedirs(folder, exist_ok=True)
    jobs = heldout_system_commands(os.path.dirname(tool), folder, everyday)
    collect(tool, [c for c, _ in jobs])
    for c, f in jobs:
        inputs.append(('held-out', show(c), f))
    with open(out_path('trained_values.json')) as f:
        params = json.load(f)
    md = []
    system_report.part_table([f for _, f in jobs], params, md)
    log('### Held-out system-level records')
    log('')
    log('Read only after the values were final (held-out seed 2 and the held-out fingers 107-110 of '
        + ', '.join(n for n, *_ in HELDOUT_SYSTEM_SETS) + ', mapped, through kivrel_system_records built with the final '
        'values' + ('; each run also in the everyday mode, ' + ' '.join(EVERYDAY_CLOCK) + ', whose identifications '
                    'come under mode word 0' if everyday else '')
        + '); what the trained rows of each list and table remove on their own there:')
    log('')
    for line in md:
        log(line)


def fit_weight(text):
    """argparse type of a fit weight: a finite number above 0."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f'{text!r} is not a number')
    if not math.isfinite(value) or value <= 0:
        raise argparse.ArgumentTypeError(f'{text} is not a finite number above 0')
    return value


def impostor_weights(text):
    """argparse type of a training choice of impostor weights (--budget-start
    here, --weights of crossval.py): GROUP=K for every group of budget.KNOBS
    once, comma-separated, each K a finite number above 0; a shift (a
    finite number, 0 or more) may be left out and is then 0."""
    weights = {}
    for part in text.split(','):
        name, sep, value = (v.strip() for v in part.partition('='))
        if not sep or name not in budget.KNOBS:
            raise argparse.ArgumentTypeError(f'{part!r} is not GROUP=K with GROUP one of {", ".join(budget.KNOBS)}')
        if name in weights:
            raise argparse.ArgumentTypeError(f'{name} is given twice in {text!r}')
        weights[name] = shift_value(value) if name in budget.SHIFT_GROUPS else fit_weight(value)
    for name in budget.SHIFT_GROUPS:
        weights.setdefault(name, 0.0)
    missing = [k for k in budget.KNOBS if k not in weights]
    if missing:
        raise argparse.ArgumentTypeError(f'{text!r} gives no weight for {", ".join(missing)}')
    return weights


def shift_value(text):
    """argparse type of a shift in an impostor-weight choice: a finite number, 0 or more."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f'{text!r} is not a number')
    if not math.isfinite(value) or value < 0:
        raise argparse.ArgumentTypeError(f'{text} is not a finite number of 0 or more')
    return value


def system_options(ap):
    ap.add_argument('--system', action=argparse.BooleanOptionalAction, default=SYSTEM_DEFAULTS['system'],
                    help='also train on system-level records (kivrel_system_records: enroll/identify runs of the '
                         'training fingers)')
    ap.add_argument('--system-weight', type=float, default=SYSTEM_DEFAULTS['system_weight'],
                    help='with --system: fit weight of a system-level record against a pair record (each class '
                         'then scaled back to the weight of its pair records)')
    ap.add_argument('--box-budget', type=int, default=SYSTEM_DEFAULTS['box_budget'],
                    help='genuine training records a grown reject box or false-accept row may hold')
    ap.add_argument('--shared-system', action=argparse.BooleanOptionalAction,
                    default=SYSTEM_DEFAULTS['shared_system'],
                    help='with --system: also system-level records of the training persons of uareu_sample and '
                         'crossmatch_sample, mapped and as cut (four runs of 35 to 45 minutes per stage)')
    ap.add_argument('--system-everyday', action=argparse.BooleanOptionalAction,
                    default=SYSTEM_DEFAULTS['system_everyday'],
                    help='with --system: collect every system-level run a second time in the everyday mode ('
                         + ' '.join(EVERYDAY_CLOCK) + ': mode word 0, path 200 open), record files *'
                         + EVERYDAY_SUFFIX + '.csv; doubles the system-level collection of every stage')
    budget_options(ap)


def budget_options(ap):
    """The false-accept budget's options (budget.py)."""
    ap.add_argument('--fa-budget', type=fa_budget, metavar='B',
                    help='false accepts per impostor attempt (one probe against one template) that the whole '
                         'system may make on training data in every identify mode (weak-template, everyday, '
                         'feature-adjust): after stage 3 the impostor fit weights of the primary sets, the path-200 '
                         'network and the second-stage sets are walked up until the calibration attempts meet it '
                         '(budget.py)')
    ap.add_argument('--budget-records', metavar='DIR',
                    help='with --fa-budget: the calibration attempts of an earlier budget_run.py collect (collected '
                         'with stricter values, so that attempts those values accepted are complete); by default '
                         'they are collected after stage 3 with its values')
    ap.add_argument('--budget-start', type=impostor_weights, metavar='primary=K,path200=K,second=K[,shift=D,...]',
                    help='with --fa-budget: the impostor weights and shifts the walk starts from (the sets are fitted '
                         'at them first), for example those of the committed rung, so that the walk goes on from '
                         'it on wider calibration attempts; by default every weight 1 (the path-200 network\'s '
                         '--path200-impostor-weight) and every shift 0')


def everyday_option(ap, reads):
    """--system-everyday for a tool that reads a staged run's records again:
    reads says which of them it then reads as a --system-everyday run wrote
    them."""
    ap.add_argument('--system-everyday', action='store_true',
                    help='read the records of a staged.py --system-everyday run: ' + reads + ' (record files *'
                         + EVERYDAY_SUFFIX + '.csv, ' + ' '.join(EVERYDAY_CLOCK) + ')')


def system_rerun(args):
    """The options of this run that differ from the defaults, as the MANIFEST's command gives them."""
    out = ''
    if args.system != SYSTEM_DEFAULTS['system']:
        out += ' --system' if args.system else ' --no-system'
    if args.system and args.system_weight != SYSTEM_DEFAULTS['system_weight']:
        out += f' --system-weight {args.system_weight:g}'
    if args.box_budget != SYSTEM_DEFAULTS['box_budget']:
        out += f' --box-budget {args.box_budget}'
    if args.system and args.shared_system != SYSTEM_DEFAULTS['shared_system']:
        out += ' --shared-system' if args.shared_system else ' --no-shared-system'
    if args.system and args.system_everyday != SYSTEM_DEFAULTS['system_everyday']:
        out += ' --system-everyday' if args.system_everyday else ' --no-system-everyday'
    if args.fa_budget is not None:
        out += f' --fa-budget {args.fa_budget:g}'
        if args.budget_records:
            out += f' --budget-records {os.path.relpath(os.path.abspath(args.budget_records), REPO)}'
        if args.budget_start:
            out += ' --budget-start ' + ','.join(f'{k}={args.budget_start[k]:.17g}' for k in budget.KNOBS)
    return out


def check_system_options(ap, args):
    """Refuses (argparse's usage error) a system-level option that needs --system without it, and a budget
    option without what it needs."""
    if args.system_everyday and not args.system:
        ap.error('--system-everyday needs --system (it collects the system-level runs a second time)')
    if args.fa_budget is not None and getattr(args, 'lists_only', None):
        ap.error('--fa-budget trains the sets of stages 1 to 3 again; --lists-only keeps them')
    if args.fa_budget is not None and not args.system:
        ap.error('--fa-budget needs --system (the calibration attempts are system-level runs)')
    if args.budget_records and args.fa_budget is None:
        ap.error('--budget-records needs --fa-budget')
    if args.budget_start and args.fa_budget is None:
        ap.error('--budget-start needs --fa-budget')
    if args.budget_records and not (os.path.isdir(args.budget_records)
                                    and budget.calibration_files(args.budget_records)[0]):
        ap.error(f'--budget-records: no calibration attempts in {args.budget_records}')


def fa_budget(text):
    """argparse type of a false-accept budget: a number above 0 and below 1."""
    value = fit_weight(text)
    if value >= 1:
        raise argparse.ArgumentTypeError(f'{text} is not below 1')
    return value


def budget_stage(args, params, params_ic2, stage_sets, work, inputs, log, head):
    """After stage 3: the calibration attempts (collected now with stage 3's
    values unless --budget-records names earlier ones), then the walk of the
    impostor weights until every identify mode meets the budget there; the
    values reached replace stage 3's ic_type 1 sets in params. Returns the
    calibration attempts."""
    folder = args.budget_records
    if args.calibration is not None:
        # Collected beside the stages by make_values.py, with the recipe's
        # calibration values built in.
        folder = args.calibration.folder
        for c, f in args.calibration.wait():
            inputs.append(('budget', show(c), f))
            inputs.append(('budget', show(c) + ' (attempts)', budget.attempts_file(f)))
    elif not folder:
        folder = os.path.join(work, 'budget')
        os.makedirs(folder, exist_ok=True)
        export_params(staged_ic2.merged(params, params_ic2), head)
        tool_dir = os.path.dirname(build(args.build, True))
        images = lambda name: part_images(work, name, 'training')
        tool = os.path.join(tool_dir, SYSTEM_TOOL)
        jobs = (budget.calibration_commands(tool, folder, images, SPLIT)
                + budget.own_touch_commands(tool, folder, images, SPLIT))
        if not (args.reuse_records and all(os.path.exists(budget.attempts_file(f)) for _, f in jobs)):
            collect(None, [c for c, _ in jobs])
        for c, f in jobs:
            inputs.append(('budget', show(c), f))
            inputs.append(('budget', show(c) + ' (attempts)', budget.attempts_file(f)))
    else:
        weak, everyday = budget.calibration_files(folder)
        own_weak, own_everyday = budget.calibration_files(folder, budget.OWN_PREFIX)
        for f in weak + everyday + own_weak + own_everyday:
            for g in (f, budget.attempts_file(f)):
                inputs.append(('budget', 'given ' + os.path.relpath(os.path.abspath(g), REPO), g))
    weights = args.budget_start or budget.start_weights(args.path200_impostor_weight)
    if args.budget_start:
        # The walk's steps fit the sets at their weights; its start has to be
        # fitted at them as well.
        budget.refit(params, weights, budget.StageRecords(stage_sets), budget.KNOBS[0],
                     np.random.default_rng(train.SEED))
    cal = budget.Calibration(folder, keep=params)
    log(f'### The false-accept budget: at most {args.fa_budget:g} per impostor attempt')
    log('')
    how = None
    if args.calibration is not None:
        how = args.calibration.how
    elif args.budget_records is not None:
        how = 'collected earlier with stricter values (--budget-records)'
    log(budget.describe_walk(cal, folder, how))
    log('')
    if args.budget_start:
        log(f'The walk starts from impostor weights {budget.fmt(weights)} (--budget-start), the sets fitted at them.')
        log('')
    reached, weights, steps, met = budget.walk(params, weights, budget.StageRecords(stage_sets), cal,
                                               args.fa_budget, log)
    params.update(reached)
    log('')
    log(budget.allocation(steps, args.fa_budget, met))
    log('')
    log(unsettled_fits(params, weights, stage_sets))
    log('')
    return cal


def unsettled_fits(params, weights, stage_sets):
    """The walk's fits at the weights it reached (refitted on a copy of
    params as its steps fitted them; the walk itself fits quietly), named
    where their Newton steps did not settle."""
    lines = []
    budget.refit(copy.deepcopy(params), weights, budget.StageRecords(stage_sets), budget.KNOBS[0],
                 np.random.default_rng(train.SEED), log=lines.append)
    unsettled = [t.strip() for t in lines if 'NOT SETTLED' in t]
    if not unsettled:
        return 'Every ic_type 1 set the walk fits settles at the weights it reached.'
    return ('Of the ic_type 1 sets the walk fits, these do not settle at the weights it reached (their values are the '
            'last Newton step, not a minimum; the README, "Fits that do not settle"):\n'
            + '\n'.join(f'- {t}' for t in unsettled))


def budget_result(cal, params, log):
    """The final values (reject lists and false-accept tables grown) on the calibration attempts, and the
    impostor attempts they still accept by the path that accepted them. Counted on every record of the
    calibration attempts: the walk reads only the impostor records its loosest values accept, and the
    final values (networks fitted again, lists and tables grown) can accept records those rejected."""
    cal = budget.Calibration(cal.folder)
    log('The final values on the calibration attempts (Python reference, every record): '
        + budget.describe_rates(cal.rates(params))
        + (f'; the enrollment\'s own touches accepted: {budget.describe_own(cal.own_rates(params))}' if cal.own else '')
        + '. Impostor attempts accepted, by the path of the first '
        'accepting record (0 the direct accept): '
        + '; '.join(f'{mode} ' + (', '.join(f'path {p}: {n}' for p, n in sorted(by.items())) or 'none')
                    for mode, by in cal.accepts_by_path(params).items()) + '.')
    log('')


def describe_system_everyday():
    """The log's paragraph on the everyday mode's system-level records."""
    return ('Every system-level run is collected a second time in the everyday mode (--system-everyday): '
            'kivrel_system_records ' + ' '.join(EVERYDAY_CLOCK) + ', two days after enrollment with presses a '
            'minute apart, where the identify policy runs the identifications under mode word 0 and path 200 is '
            'open (the first runs come right after enrollment as one burst, under mode word 1, where path 200 is '
            'closed but for wet fingers); record files *' + EVERYDAY_SUFFIX + '.csv. They are system-level '
            'records like the others: the same fit weight and class scaling, in every stage. The path-200 '
            'networks already train on system-level records: on every record, pair or system-level, that the '
            'primary paths send to path 200 under mode word 0 in the Python reference; with these runs they '
            'also meet the records that reach path 200 inside identifications that run under mode word 0 (the '
            'records of an impostor that path 200 accepts end its identification there, as they do in daily use). '
            'Each stage\'s summary gives the system-level records by the mode word they were collected under.')


def describe_mode_words(rs):
    """The system-level records by the mode word (the file's mode_word column) they were collected under."""
    system = getattr(rs, 'system', None)
    if system is None or not system.any():
        return 'No system-level records.'
    words = rs.meta['mode_word'][system]
    parts = [f'{int((words == w).sum())} under mode word {w}' for w in sorted(set(int(v) for v in words))]
    return f'System-level records by the mode word they were collected under: {", ".join(parts)}.'



def pairs_of(files):
    """Genuine and impostor pairs in the files, and their final decisions."""
    out = {}
    for p in files:
        rs = records.read_csv(p)
        pair, final = rs.meta['pair'], rs.meta['final_decision']
        first = np.unique(pair, return_index=True)[1]
        g = rs.genuine[first]
        f = final[first]
        for key, sel in (('genuine', g), ('impostor', ~g)):
            c = out.setdefault(key, np.zeros(3, dtype=np.int64))
            for d in (0, 1, 2):
                c[d] += int((f[sel] == d).sum())
    return out


def stage_summary(log, stage, rs, files, title):
    log(f'### Stage {stage}: {title}')
    log('')
    p = pairs_of(files)
    log(f'Collected with the values of the stage before: {describe_pairs(p)}; {train.describe(rs.genuine)} reached '
        f'the decision ({int((rs.pass_ != 0).sum())} of them of the rematch attempt).')
    log('')


def log_paths(log, paths):
    counts = {}
    for p in paths:
        counts[p] = counts.get(p, 0) + 1
    log('Paths: ' + ', '.join(f'{k}: {v}' for k, v in sorted(counts.items(), key=lambda kv: str(kv[0]))))
    log('')


def describe_pairs(p):
    g, i = p['genuine'], p['impostor']
    return (f'{int(g.sum())} genuine pairs (decisions 0 / 1 / 2: {g[0]} / {g[1]} / {g[2]}), {int(i.sum())} impostor '
            f'pairs ({i[0]} / {i[1]} / {i[2]})')


# ---- the ic_type 2 track ----------------------------------------------------------------------------

def ic2_stage(tool, stage, params, params_ic2, commands, files, inputs, log, rng, path200_impostor_weight,
              reuse=False):
    """Collects the 64 x 64 records of the stage's training commands (with
    reuse, files an interrupted run left are read again) and trains the
    stage's ic_type 2 values from them (staged_ic2.py)."""
    jobs = staged_ic2.commands(commands, files)
    if not (reuse and all(os.path.exists(f) for _, f in jobs)):
        collect(tool, [c for c, _ in jobs])
    for c, f in jobs:
        inputs.append((f'stage{stage}', show(c), f))
    rs = staged_ic2.load([f for _, f in jobs])
    train.weigh_real_impostors(rs, [f for _, f in jobs], ['ic2_' + n for n in REAL_WEIGHED_FILES],
                               REAL_IMPOSTOR_WEIGHT)
    paths = train.routes(rs)
    log('#### ic_type 2 on 64 x 64 windows')
    log('')
    p = pairs_of([f for _, f in jobs])
    log(f'Collected at ic_type 2 with the values of the stage before: {describe_pairs(p)}; '
        f'{train.describe(rs.genuine)} reached the decision ({int((rs.pass_ != 0).sum())} of them of the rematch '
        'attempt).')
    log('')
    log_paths(log, paths)
    staged_ic2.train_stage(stage, params, params_ic2, rs, paths, log, rng, path200_impostor_weight)
    log('')
    return rs, paths


# ---- the run -------------------------------------------------------------------------------------

# The log's last section holds figures measured after the training (the
# accuracy benchmark before and after, on data no training read); a run
# keeps it as it stands, so that what the run writes stays byte for byte
# the same.
MEASURED_AFTER = '## Measured after the training'


def write_log(path, lines):
    """Writes the run's log, keeping the section MEASURED_AFTER of the log it
    replaces."""
    kept = ''
    if os.path.exists(path):
        with open(path) as f:
            old = f.read()
        at = old.find('\n' + MEASURED_AFTER + '\n')
        if at >= 0:
            kept = old[at:]
    with open(path, 'w') as f:
        f.write('\n'.join(lines) + '\n' + kept)


def in_order_of(value, template):
    """value with its dictionaries' keys in the order of template's (a values
    file is written with sorted keys; the generated sources list the sets in
    the order a full run builds them)."""
    if not isinstance(value, dict) or not isinstance(template, dict):
        return value
    keys = [k for k in template if k in value] + [k for k in value if k not in template]
    return {k: in_order_of(value[k], template.get(k)) for k in keys}


def lists_start(path, keep_ic2_tables=False):
    """The values a --lists-only run starts from: those of the file (the
    values of an earlier full run), their reject lists and false-accept
    tables back at the neutral start (the ic_type 2 tables kept as they are
    with keep_ic2_tables)."""
    with open(path) as f:
        params = json.load(f)
    neutral = neutral_params()
    params = in_order_of(params, neutral)
    params['list_b'], params['list_a'] = neutral['list_b'], neutral['list_a']
    params['far']['1'] = neutral['far']['1']
    if not keep_ic2_tables:
        params['far']['2'] = neutral['far']['2']
    return params


def kept_ic2_tables(params_ic2, source):
    """The log's lines on the ic_type 2 false-accept tables a run without
    the ic_type 2 track kept: every table the matcher compiles is named with
    its rows, as a trained one is ("- ic_type 2 NAME: ...; R rows of the
    design's N"), so that the log accounts for every compiled table."""
    lines = [f'The ic_type 2 false-accept tables, kept from {source} (--no-ic2):']
    for name, _, rows in given.FAR_SLOTS:
        if rows:
            lines.append(f'- ic_type 2 {name}: kept; {len(params_ic2["far"]["2"][name])} rows of the design\'s {rows}')
    return lines + ['']


def export_params(params, head):
    return export.write_all(OUT_ROOT, params, head)


def main(argv=None, recipe=None, calibration=None):
    """A run with the options argv (the command line's by default). A
    recipe run (make_values.py) gives the recipe, as (its path, the command
    that replays it), and its calibration attempts: an object with the
    folder they are collected into, how (the log's words for where they come
    from) and wait(), which returns the (command, record file) of each once
    they are collected; MANIFEST then names the recipe's command."""
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--build', default=os.path.join(REPO, 'build', 'rel'))
    ap.add_argument('--work', default=os.path.join(REPO, 'build', 'train-decision'))
    ap.add_argument('--impostors', type=int, default=SYNTHETIC_TRAIN[0]['impostors'],
                    help='impostor touches per synthetic probe (more impostor records reach the decision; the '
                         'class balance, and with it the operating point of the design\'s fixed thresholds, moves)')
    system_options(ap)
    ap.add_argument('--lists-only', metavar='VALUES_JSON',
                    help='train stage 4 alone (reject lists B and A, the false-accept tables of both IC types), '
                         'from the values of an earlier full run (repository-relative path), collected once')
    ap.add_argument('--ic2', action=argparse.BooleanOptionalAction, default=True,
                    help='also the ic_type 2 track (its own 64 x 64 records, sets, networks and false-accept '
                         'tables); without it the ic_type 2 values stay those of the values file (--lists-only) or '
                         'of the committed values (a full run: the 80 x 64 sensor alone is trained)')
    ap.add_argument('--path200-impostor-weight', type=fit_weight, default=1.0, metavar='K',
                    help='multiply the fit weight of every impostor record of the path-200 networks by K (above 1 '
                         'the networks give up genuine records to keep more impostors below the fixed threshold; '
                         '1, the default, is the plain fit)')
    ap.add_argument('--reuse-records', action='store_true',
                    help='read the record files an interrupted run of the same command left in --work instead of '
                         'collecting them again (they are hashed into MANIFEST as collected ones are)')
    ap.add_argument('--ic2-values', metavar='VALUES_JSON', default=os.path.join(HERE, 'trained_values.json'),
                    help='with --no-ic2: the values file whose ic_type 2 values the run keeps (the committed values '
                         'by default)')
    args = ap.parse_args(argv)
    args.calibration = calibration
    if calibration is not None and (args.fa_budget is None or args.budget_records):
        ap.error('the calibration attempts of a recipe need --fa-budget and no --budget-records')
    check_system_options(ap, args)
    default_impostors = SYNTHETIC_TRAIN[0]['impostors']
    for run_ in SYNTHETIC_TRAIN:
        run_['impostors'] = args.impostors
    rerun = '' if args.impostors == default_impostors else f' --impostors {args.impostors}'
    rerun += system_rerun(args)
    if args.path200_impostor_weight != 1.0:
        rerun += f' --path200-impostor-weight {args.path200_impostor_weight:g}'
    if args.lists_only:
        rerun += f' --lists-only {args.lists_only}'
    if not args.ic2:
        rerun += ' --no-ic2'
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    started = time.time()
    import torch
    log = train.Log()
    rng = np.random.default_rng(train.SEED)
    head = ['Generated by tools/train/decision/staged.py (seed %d) from the match records listed in' % train.SEED,
            'tools/train/decision/MANIFEST. Do not edit: regenerate with the command given there.']
    log('# Match decision training log')
    log('')
    log(f'Written by tools/train/decision/staged.py (seed {train.SEED}, python {platform.python_version()}, numpy '
        f'{np.__version__}, torch {torch.__version__}); inputs in MANIFEST.')
    log('')
    log('The records come from the library\'s full pair match (feature_match_80x64_ml) through its record tap: '
        'kivrel_pair_records --full-match writes one row per attempt that reached the decision, with the path the '
        'pair match took, the attempt (0 first, 1 rematch) and the decision it ended with. The tool runs ic_type 1 '
        'under mode word 0 and g_stage2_th 100. ' + staged_ic2.DESCRIPTION + ' Training pairs: synthetic fingers of seeds '
        + ', '.join(str(r['seed']) for r in SYNTHETIC_TRAIN) + ' and window pairs cut by real_windows.py from the '
        'training fingers of the split (tools/train/decision/data/real_split.txt): fingers 101-106 of DB1_B, DB2_B, '
        'DB3_B of FVC2002 through the grey-level mapping, and the training persons of uareu_sample and '
        'crossmatch_sample (every person but 57 and 76) mapped and as cut. FVC2002 pairs meet '
        f'{REAL_TRAIN_IMPOSTORS} impostor windows per probe, each impostor record weighing {REAL_IMPOSTOR_WEIGHT:g} in '
        f'the fits (the weight of the class as with {real_windows.IMPOSTORS}); the shared persons\' pairs '
        f'{real_windows.IMPOSTORS}, at full weight. The held-out seed and FVC2002 fingers '
        'are read only by evaluate.py' + (' and by the report at the end of this log, after the values are final'
                                          if args.system else '') + '; persons 57 and 76 by nothing here.')
    log('')
    if args.system:
        log('System-level records as well (--system): kivrel_system_records runs the accuracy benchmark\'s protocol '
            'on training fingers only (synthetic seeds ' + ', '.join(str(r['seed']) for r in SYSTEM_SYNTHETIC)
            + ', ' + ', '.join(f'{r["fingers"]} fingers, {r["probes"]} probes, {r["impostors"]} impostor templates '
                               'per probe' for r in SYSTEM_SYNTHETIC[:1])
            + '; the training fingers of '
            + ', '.join(sorted({n for n, *_ in system_sets(args.shared_system)}, key=str.lower))
            + ' through the grey-level mapping' + (', those of uareu_sample and crossmatch_sample also as cut'
                                                    if args.shared_system else '')
            + ') and writes every record that reaches the decision inside an identification: each view of the '
            'multi-view template that the component match tries, each retry, under the mode word the '
            'identification sets (1 after an enrollment). In the fits a system-level record weighs '
            f'{args.system_weight:g} against a pair record, and each class is scaled back to the weight of its pair '
            'records, so that the classes keep the balance the design\'s fixed biases were given for.')
        log('')
        if args.system_everyday:
            log(describe_system_everyday())
            log('')
    if args.path200_impostor_weight != 1.0:
        log(f'Every impostor record of the path-200 networks\' fits weighs {args.path200_impostor_weight:g} times '
            'its weight otherwise (--path200-impostor-weight), after the classes are scaled.')
        log('')
    if args.box_budget:
        log(f'A grown reject box or false-accept row may hold up to {args.box_budget} genuine training records '
            '(--box-budget).')
        log('')
    if args.lists_only:
        log(f'Stage 4 alone (--lists-only): the logistic sets, path-200 networks, second-stage sets and auxiliary '
            f'models of {args.lists_only} (the values of the earlier full run, with stages 1 to 3 trained on FVC2002 '
            'and synthetic records only; its MANIFEST and log are in the history of this file), their reject lists '
            'and false-accept tables back at the neutral start (the given rows alone); the records are collected '
            'once with those values and the lists and tables grow from them as in a full run. A rerun starts from '
            'that file whatever values are committed, so the run is reproducible. No held-out system-level report '
            'in this mode.' + ('' if args.ic2 else ' Without the ic_type 2 track (--no-ic2): the ic_type 2 '
                               'false-accept tables stay those of the values file (grown under its reject lists).'))
        params = lists_start(os.path.join(REPO, args.lists_only), keep_ic2_tables=not args.ic2)
    else:
        log('Stage 0, the neutral start: the given values, every trained logistic set with zero weights (its given '
            'bias alone decides), the free parameters of the path-200 networks zero, no trained box. A rerun starts '
            'from here whatever values are committed, so the run is reproducible.')
        params = neutral_params()
    log('')
    params_ic2 = staged_ic2.start(params)
    kept_ic2 = None
    if not args.ic2 and not args.lists_only:
        # The committed ic_type 2 values, copied before this run rewrites the
        # values file, so that the MANIFEST can name what was kept.
        kept_ic2 = os.path.join(work, 'kept_ic2_values.json')
        with open(args.ic2_values) as f:
            committed = f.read()
        with open(kept_ic2, 'w') as f:
            f.write(committed)
        params_ic2 = json.loads(committed)
        log('Without the ic_type 2 track (--no-ic2): the ic_type 2 sets, networks, auxiliary set and false-accept '
            'tables are those of the values committed before this run (their file is hashed in MANIFEST); the '
            '80 x 64 sensor\'s values train as in a full run.')
        log('')
    rng_ic2 = staged_ic2.rng()
    export_params(staged_ic2.merged(params, params_ic2), head)
    tool = build(args.build, args.system)
    real_lists, real_inputs = real_training_lists(tool, work)
    inputs = list(real_inputs)
    if REAL_PAIR_RUNS:
        ref = reference_table(tool, work)
        inputs.insert(0, ('reference', show([tool, 'reference', '--out', ref] + REFERENCE_RUN), ref))
    if args.lists_only:
        inputs.insert(0, ('start', args.lists_only, os.path.join(REPO, args.lists_only)))
    if kept_ic2:
        source = os.path.relpath(os.path.abspath(args.ic2_values), REPO)
        inputs.insert(0, ('ic2-values', f'{source}, ic_type 2 parts kept', kept_ic2))
    stages = [
        (1, 'primary paths', lambda rs, paths: train.train_primary(params, rs, paths, log)),
        (2, 'path 200', lambda rs, paths: train.train_path200(params, rs, paths, log, rng,
                                                              impostor_weight=args.path200_impostor_weight)),
        (3, 'second stage and auxiliary model', lambda rs, paths: train.train_second_stage(params, rs, paths, log)),
        (4, 'reject lists and false-accept tables',
         lambda rs, paths: (train.train_lists(params, rs, paths, log, rng, args.box_budget), log(''),
                            train.train_far(params, rs, paths, log, rng, args.box_budget,
                                            ics=(1, 2) if args.ic2 else (1,)))),
    ]
    if args.lists_only:
        stages = stages[3:]
    rs = paths = calibration = None
    stage_sets = {}
    for stage, title, step in stages:
        if stage > 1:
            export_params(staged_ic2.merged(params, params_ic2), head)
            tool = build(args.build, args.system)
        t0 = time.time()
        commands, files = training_records(tool, work, stage, real_lists, args.system, run_jobs=False,
                                           shared_system=args.shared_system, system_everyday=args.system_everyday)
        if not (args.reuse_records and all(os.path.exists(f) for f in files)):
            collect(tool, commands)
        for c, f in zip(commands, files):
            inputs.append((f'stage{stage}', show(c), f))
        rs = load(files)
        train.weigh_real_impostors(rs, files, REAL_WEIGHED_FILES, REAL_IMPOSTOR_WEIGHT)
        if args.system:
            mark_system(rs, files, args.system_weight)
        paths = train.routes(rs)
        stage_summary(log, stage, rs, files, title)
        if args.system_everyday:
            log(describe_mode_words(rs))
            log('')
        log_paths(log, paths)
        step(rs, paths)
        log('')
        stage_sets[stage] = (rs, paths)
        if args.ic2:
            rs_ic2, paths_ic2 = ic2_stage(tool, stage, params, params_ic2, commands, files, inputs, log, rng_ic2,
                                          args.path200_impostor_weight, args.reuse_records)
        if stage == 3 and args.fa_budget is not None:
            calibration = budget_stage(args, params, params_ic2, stage_sets, work, inputs, log, head)
        print(f'stage {stage}: {time.time() - t0:.0f} s', flush=True)
    if not args.ic2:
        for line in kept_ic2_tables(params_ic2, 'the values file' if args.lists_only else 'the committed values'):
            log(line)
    train.evaluate(params, rs, paths, log, 'Training records of stage 4 under the final values (Python reference)')
    if args.fa_budget is not None:
        budget_result(calibration, params, log)
    params = staged_ic2.merged(params, params_ic2)
    if args.ic2:
            train.evaluate(params, rs_ic2, paths_ic2, log, 'The 64 x 64 training records of stage 4 under the final '
                       'values (Python reference; under ic_type 2, mode word 0 it gives the matcher\'s own decision '
                       f'for {100 * staged_ic2.agreement(params, rs_ic2, paths_ic2):.1f} % of them)', ics=(2,))
    hashes = export_params(params, head)
    if args.system and not args.lists_only and HELDOUT_REPORT:
        heldout_system_report(args.build, work, log, inputs, args.system_everyday)
    write_log(out_path('TRAINING_LOG.md'), log.lines)
    if recipe is not None:
        path, command = recipe
        manifest = ['# Inputs and outputs of the match decision training (tools/train/decision/make_values.py).',
                    '# Made again, with the generated sources and TRAINING_LOG.md, from a checkout by:',
                    '#   ' + command,
                    'recipe ' + os.path.relpath(os.path.abspath(path), REPO) + ' sha256 ' + train.sha256_file(path)]
    else:
        manifest = ['# Inputs and outputs of the staged match decision training (tools/train/decision/staged.py).',
                    '# Regenerate the generated sources, this file and TRAINING_LOG.md with:',
                    '#   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIVREL_TESTS=OFF',
                    '#   /usr/bin/python3 tools/train/decision/staged.py' + rerun]
    manifest += [f'seed {train.SEED}',
                f'tools python {platform.python_version()} numpy {np.__version__} torch {torch.__version__}',
                'real split tools/train/decision/data/real_split.txt sha256 ' + train.sha256_file(SPLIT)]
    for role, command, path in inputs:
        manifest.append(f'{role} {command} sha256 {train.sha256_file(path)}')
    manifest += [f'generated {h} {rel}' for rel, h in hashes.items()]
    with open(out_path('MANIFEST'), 'w') as f:
        f.write('\n'.join(manifest) + '\n')
    print(f'staged training: {time.time() - started:.0f} s')


if __name__ == '__main__':
    sys.exit(main())
