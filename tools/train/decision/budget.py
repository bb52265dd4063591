#!/usr/bin/python3
"""The false-accept budget of the whole system: the impostor fit weights of
the decision's trained sets chosen so that, on training data, the whole
identification accepts at most a given share of impostor attempts (one probe
against one template, with the plug-in's retries) in every identify mode.

Calibration attempts. kivrel_system_records --impostor-sweep runs the
accuracy benchmark's protocol on training fingers only: every probe of the
training seeds' synthetic fingers against every other finger's template
(CALIBRATION_SYNTHETIC: at least 3 / budget impostor attempts in each mode
for budgets down to 1e-5) and every probe of the real sets' training
persons against other training fingers of its set (CALIBRATION_REAL), once right after
enrollment (the weak-template mode, mode word 1) and once two days later with
presses a minute apart (the everyday mode, mode word 0). Its --attempts file
counts the attempts; its rows are the records that reached the decision.

Identify modes. An attempt is decided in each mode on the records as
measured (a row that ran under the policy's feature adjustment holds the
shifted view the decision read: the shift is taken off again):
  weak-template   the right-after-enrollment records under mode word 1;
  everyday        the everyday records under mode word 0, none shifted;
  feature-adjust  the everyday records with the shift of g_feature_adj on
                  the first two passes: the policy's mode 2 follows a
                  matched press and applies to the first pass of the next
                  press and to the first retry of a failing one, so this is
                  what an impostor meets right after the owner's unlock.
An attempt counts as accepted when the decision accepts any of its records
(the component match can still leave a weak accept unmatched).

The walk. The impostor records of three groups of trained sets weigh k times
in their fits (train.weigh_impostors): the primary paths' logistic sets
(k_primary), the path-200 network (k_path200) and the second-stage sets with
the auxiliary model (k_second); the shift groups move the boundary of a
primary set along its own weights by d: the sets of paths 21 and 22 together
(SHIFT_KEYS: fits that a weight cannot move past the impostors among their
genuine records), and those of paths 1, 2 and 4 each alone (SHIFT_GROUPS).
The walk starts from the weights of the values without a budget and every
d = 0. At each step it tries every group at every factor of FACTORS (a
shift at every step of SHIFT_STEPS added), refitting that group and the
groups that train on what it lets through (stage 1, then 2, then 3, on the
staged run's own records), and takes the candidate that lowers the modes'
excess over the budget (summed) the most per genuine acceptance lost
(summed over the modes likewise, plus one genuine attempt's worth so that a
free step is not a division by zero).
The budget is met at the first step where every mode's rate is at most the
budget; where no candidate lowers the excess, the walk has reached the floor
of what these weights can do. A candidate that keeps less than half of the
genuine attempts accepted in some mode is refused (MAX_GENUINE_LOSS): where
only such steps lower the excess, that is the floor too. Reject lists and
false-accept tables then grow in stage 4 as without a budget.

The enrollment's own touches. kivrel_system_records --enrollment-touches
tries each touch a calibration enrollment took against every view of its own
template alone, in both clocks (own_*.csv beside the calibration files), and
writes the lines of all views as the touch's one attempt. The template holds
the very view each gave, so any sound decision accepts them, and the line of
that view (dissimilarity 0) is always there; a weight far enough out makes a
trained set reject records beyond all it was fitted on (the second-stage
set, weighted sixty times, rejected every such touch through path 2). A
candidate that accepts fewer of them in some mode than the walk's start is
refused as well (MAX_OWN_LOSS, none). Tried against the whole template, as
an identification tries it, a touch's lines would end at the first view that
accepts, most often another than its own: a candidate that rejected that
view's record counted the touch as lost though the identification goes on to
its own view, and every candidate lost a few so (1 to 4 % past the rung of
16 Dec 2026), while the library, with the values of a walk that let a step
lose 3 % (twelve steps instead of seven), still matched every touch, and so
do these records. The library itself settles it: kivrel_system_records
--enrollment-touches with the values built in counts every touch matched.

The walk reads, of the impostor records, only those that the values
without a budget accept in some mode (the genuine records are all kept): a
stricter set mostly rejects what a looser one rejected, and the sets after
the dispatcher only reject. Mostly, not always: a network fitted again at a
higher weight is not a stricter copy of the one before, and the reject lists
and false-accept tables grow again after the walk. So the walk's counts are
a lower bound, and the log's last figures of the final values count every
record (the committed values of 16 Dec 2026 accept 74 / 167 / 359 impostor
attempts weak-template / everyday / feature-adjust on every record, 62 /
148 / 307 on those the walk read). Where the walk meets the budget on the
records it reads, it adds those the values it reached accept and walks on
until the budget is met on them as well: met is said of every record.
Attempts that the calibration values accepted end at their accepting
record, so their later records are missing: calibration records collected
with stricter values (--budget-records) complete them.

Its commands (collect, walk, report) are budget_run.py's.
"""
import copy
import json
import os
import sys

import numpy as np

import records
import reference
import train

HERE = os.path.dirname(os.path.abspath(__file__))
MODES = ('weak-template', 'everyday', 'feature-adjust')
KNOBS = ('primary', 'shift', 'shift1', 'shift2', 'shift4', 'path200', 'second')
FACTORS = (1.25, 1.5, 2.25)
# The shift group: the sets of paths 21 and 22 are fitted on records that a
# weight separates (their Newton steps do not settle: README, "Fits that do
# not settle"), so their boundary lies where the last step left it, and a
# higher impostor weight turns it without moving it past the impostor records
# that stand among the genuine ones. The shift moves each set's boundary
# along its own weights: its mean moves by dev * w * d / |w|^2, so that the
# set's weighted sum falls by d for every record; its weights, direction and
# the bias stay. The walk adds one of SHIFT_STEPS to d per step; d starts
# at 0 (the sets as fitted).
SHIFT_KEYS = ('21', '22')
# Every other trained primary set moves the same way, each as a group of its
# own (path 3's set is given in full): the primary weight turns every set at
# once, so a set whose boundary alone lets impostors through could only be
# moved with all the others; its own group moves it at its own cost.
SHIFT_GROUPS = {'shift': SHIFT_KEYS, 'shift1': ('1',), 'shift2': ('2',), 'shift4': ('4',)}
SHIFT_STEPS = (5, 10, 20)
MAX_STEPS = 60
# A step may not take away more than this share of the genuine attempts
# accepted in any mode. Past it lie values that reject nearly every genuine
# attempt, a touch the enrollment itself took included: the path-200
# network, weighted far enough, rejects every record it judges and the sets
# after it train on what it lets through. Such values meet any budget by
# recognising nobody; the walk refuses them and stops at that floor.
MAX_GENUINE_LOSS = 0.5
# A step may not leave the values accepting fewer of the enrollment's own
# touches, in any mode, than (1 - MAX_OWN_LOSS) of what the walk's start
# accepted (see "The enrollment's own touches" above). Each touch's lines
# hold its own view, which a sound decision never rejects: none may be lost.
MAX_OWN_LOSS = 0.0
JOBS = int(os.environ.get('KIVREL_TRAIN_JOBS', '3'))
TOOL = 'kivrel_system_records'
# Every probe against every other finger's template: 80 fingers, 8 probes
# give about 46,000 impostor attempts per seed and mode; ten training seeds
# (1 and 3 as the stages', and eight more that nothing else reads) about
# 460,000. A path whose boundary lets through one impostor in 100,000 shows
# a handful of them here, where six seeds could show none.
CALIBRATION_SYNTHETIC = [{'seed': s, 'fingers': 80, 'probes': 8} for s in (1, 3, 5, 7, 9, 11, 13, 15, 17, 19)]
# (set, dpi, impostor templates per probe): the real sets' training persons,
# through the grey-level mapping; every other finger of an FVC2002 set (six
# fingers), ten of the shared sets (about fifty fingers, forty probes each),
# forty of fcj2020 (147 fingers: its 160 training fingers less the 13 the
# split excludes as label slips; twenty probes each: its six impressions
# give two of probes).
CALIBRATION_REAL = [('DB1_B', 500, 399), ('DB2_B', 569, 399), ('DB3_B', 500, 399), ('uareu_sample', 500, 10),
                    ('crossmatch_sample', 500, 10), ('fcj2020', 500, 40)]
EVERYDAY_CLOCK = ['--hours-after-enrollment', '48', '--press-gap-seconds', '60']
EVERYDAY_SUFFIX = '_everyday'
OWN_PREFIX = 'own_'  # the record files of the enrollment's own touches
STRING_COLUMNS = ('set', 'db', 'stop')


# ---- calibration attempts ---------------------------------------------------------------------

def calibration_commands(tool, folder, real_images, split=None, synthetic=None, real=None):
    """(command, record file) of every calibration run, weak-template mode
    first, each again in the everyday mode. real_images(name) gives the
    folder of the training part's images of a real set and split the split
    file (None leaves the real sets out). synthetic and real choose runs of
    their own (a recipe's) in place of CALIBRATION_SYNTHETIC and
    CALIBRATION_REAL: synthetic a list like it, real the names of the real
    sets."""
    out = []
    for r in CALIBRATION_SYNTHETIC if synthetic is None else synthetic:
        csv = os.path.join(folder, f'cal_seed{r["seed"]}.csv')
        out.append(([tool, 'synthetic', '--fingers', str(r['fingers']), '--probes', str(r['probes']),
                     '--impostors', str(r['fingers'] - 1), '--seed', str(r['seed'])], csv))
    if real_images is not None:
        for name, dpi, impostors in CALIBRATION_REAL:
            if real is not None and name not in real:
                continue
            csv = os.path.join(folder, f'cal_{name}.csv')
            out.append(([tool, 'windows', '--images', real_images(name), '--dpi', str(dpi), '--list', split,
                         '--set', name, '--part', 'training', '--mapped', '--impostors', str(impostors)], csv))
    jobs = []
    for cmd, csv in out:
        jobs.append((cmd + ['--impostor-sweep', '--csv', csv, '--attempts', attempts_file(csv)], csv))
    for cmd, csv in out:
        everyday = csv[:-4] + EVERYDAY_SUFFIX + '.csv'
        jobs.append((cmd + ['--impostor-sweep', '--csv', everyday, '--attempts', attempts_file(everyday)]
                     + EVERYDAY_CLOCK, everyday))
    return jobs


def own_touch_commands(tool, folder, real_images, split=None, synthetic=None, real=None):
    """(command, record file) of the runs that try the touches each
    calibration enrollment took against their own template: the calibration
    runs' fingers and clocks, genuine attempts only."""
    out = []
    for cmd, csv in calibration_commands(tool, folder, real_images, split, synthetic, real):
        cmd = [a for a in cmd if a != '--impostor-sweep']
        cmd[cmd.index('--impostors') + 1] = '0'
        own = os.path.join(os.path.dirname(csv), OWN_PREFIX + os.path.basename(csv)[len('cal_'):])
        cmd[cmd.index('--csv') + 1] = own
        cmd[cmd.index('--attempts') + 1] = attempts_file(own)
        out.append((cmd + ['--enrollment-touches'], own))
    return out


def attempts_file(csv):
    return csv[:-4] + '.attempts.json'


def calibration_files(folder, prefix='cal_'):
    """The record files of a calibration folder: (weak-template files,
    everyday files); with OWN_PREFIX those of the enrollment's own touches."""
    names = sorted(n for n in os.listdir(folder) if n.startswith(prefix) and n.endswith('.csv'))
    everyday = [os.path.join(folder, n) for n in names if n.endswith(EVERYDAY_SUFFIX + '.csv')]
    weak = [os.path.join(folder, n) for n in names if not n.endswith(EVERYDAY_SUFFIX + '.csv')]
    return weak, everyday


def read_records(path):
    """A record file of kivrel_system_records read with numpy's loader (the
    files hold hundreds of thousands of rows): the same RecordSet as
    records.read_csv, filled rows only."""
    with open(path) as f:
        header = f.readline().strip().split(',')
    numeric = [k for k, name in enumerate(header) if name not in STRING_COLUMNS]
    names = [header[k] for k in numeric]
    data = np.loadtxt(path, delimiter=',', skiprows=1, usecols=numeric, dtype=np.float64, ndmin=2)
    n = len(data)
    column = {name: data[:, k] for k, name in enumerate(names)}
    recs = np.zeros(n, dtype=records.RECORD_DTYPE)
    for name, *_ in records.RECORD_FIELDS:
        if not name.startswith('reserved') and name in column:
            recs[name] = column[name].astype(records.RECORD_DTYPE[name])

    def meta(name, default):
        return column[name].astype(np.int64) if name in column else np.full(n, default, dtype=np.int64)

    rs = records.RecordSet(recs, meta('genuine', 0).astype(bool), meta('alt_adopted', 0), meta('pass', 0),
                           np.array([path] * n, dtype=object), np.ones(n, dtype=bool),
                           {name: meta(name, -1) for name in records.META_INT})
    return rs


def measured(rs):
    """The records with the feature shift of the rows that ran under the
    policy's feature adjustment (policy mode 2) taken off again."""
    adj = np.where(rs.meta['policy_mode'] == 2, 2, 0)
    rs.records = reference.feature_shift(rs.records, adj)
    return rs


def attempt_keys(rs):
    """One number per attempt (file, probe finger, probe, enrolled finger) for every record."""
    files = {s: k for k, s in enumerate(sorted(set(rs.source)))}
    f = np.array([files[s] for s in rs.source], dtype=np.int64)
    key = np.stack([f, rs.meta['probe_finger'], rs.meta['probe_impression'], rs.meta['enrolled_finger']], axis=1)
    return np.unique(key, axis=0, return_inverse=True)[1].reshape(-1)


def counted_attempts(files):
    """Genuine and impostor attempts of the record files' attempt counts."""
    g = i = 0
    for path in files:
        with open(attempts_file(path)) as f:
            c = json.load(f)
        g += c['genuine_attempts']
        i += c['impostor_attempts']
    return g, i


class Calibration:
    """The calibration attempts of a folder: per identify mode the records it
    decides (shifted as the mode shifts them), their attempt numbers, the
    mode word and the attempts counted per class."""

    def __init__(self, folder, keep=None):
        """keep: values, or a list of them; the impostor records none of
        them accepts in any mode are left out (keep_possible)."""
        self.folder = folder
        weak, everyday = calibration_files(folder)
        if not weak or not everyday:
            sys.exit(f'budget: no calibration records in {folder}')
        self.files = weak + everyday
        self.modes = self.read_modes(weak, everyday)
        self.keep = None if keep is None else (list(keep) if isinstance(keep, list) else [keep])
        if self.keep is not None:
            self.keep_possible(self.keep)
        for entry in self.modes.values():
            entry.extend(keyed(entry[0]))
        # The enrollment's own touches, where the folder holds them.
        own_weak, own_everyday = calibration_files(folder, OWN_PREFIX)
        self.own_files = own_weak + own_everyday
        self.own = {}
        if own_weak and own_everyday:
            self.own = self.read_modes(own_weak, own_everyday)
            for entry in self.own.values():
                entry.extend(keyed(entry[0]))

    @staticmethod
    def read_modes(weak, everyday):
        """Per identify mode: [records, mode word, (genuine, impostor) attempts]."""
        modes = {}
        for mode, files, g_td in (('weak-template', weak, 1), ('everyday', everyday, 0)):
            rs = records.concatenate([measured(read_records(p)) for p in files])
            modes[mode] = [rs, g_td, counted_attempts(files)]
        rs = modes['everyday'][0]
        shifted = records.RecordSet(rs.records, rs.genuine, rs.alt_adopted, rs.pass_, rs.source, rs.filled,
                                    dict(rs.meta))
        first_two = np.isin(rs.meta['identify_pass'], (1, 2))
        shifted.records = reference.feature_shift(rs.records, np.where(first_two, 1, 0))
        modes['feature-adjust'] = [shifted, 0, modes['everyday'][2]]
        return modes

    def keep_possible(self, kept):
        """Keeps every genuine record and the impostor records that some
        values of the list `kept` (the loosest values the walk reaches)
        accept in some mode."""
        accepted = {}
        for mode, (rs, g_td, _) in self.modes.items():
            paths = train.routes(rs)
            accepted[mode] = np.zeros(len(rs.genuine), dtype=bool)
            for params in kept:
                accepted[mode] |= train.Simulation(params, rs, paths, 1, g_td).final > 0
        # The three modes share the everyday records' order.
        everyday = accepted['everyday'] | accepted['feature-adjust']
        for mode, (rs, g_td, counts) in list(self.modes.items()):
            ok = accepted[mode] if mode == 'weak-template' else everyday
            self.modes[mode][0] = rs.subset(rs.genuine | ok)

    def widened(self, params):
        """The calibration with the impostor records that params accept in
        some mode added to those kept (the folder read again); itself where
        it keeps every record or params add none."""
        if self.keep is None:
            return self
        wider = Calibration(self.folder, keep=self.keep + [params])
        if all(len(wider.modes[m][0].genuine) == len(self.modes[m][0].genuine) for m in self.modes):
            return self
        return wider

    def accepted(self, params):
        """Per mode: the decision of every record and, per attempt, whether
        it is accepted and the path of its first accepting record."""
        out = {}
        for mode, (rs, g_td, counts, keys, paths) in self.modes.items():
            sim = train.Simulation(params, rs, paths, 1, g_td)
            out[mode] = sim.final
        return out

    def accepts_by_path(self, params):
        """Per mode: impostor attempts accepted, by the path of the attempt's
        first accepting record (0 the direct accept)."""
        out = {}
        finals = self.accepted(params)
        for mode, (rs, g_td, counts, keys, paths) in self.modes.items():
            seen, by = set(), {}
            for k in np.flatnonzero((finals[mode] > 0) & ~rs.genuine):
                if keys[k] in seen:
                    continue
                seen.add(keys[k])
                p = 0 if paths[k] == train.path_tree.DIRECT else int(paths[k])
                by[p] = by.get(p, 0) + 1
            out[mode] = by
        return out

    def rates(self, params):
        """Per mode: (genuine accepted, genuine attempts, impostor accepted, impostor attempts)."""
        return mode_rates(self.modes, params)

    def own_rates(self, params):
        """Per mode: (the enrollment's own touches accepted, tried); empty
        without their files."""
        return {mode: (g, ng) for mode, (g, ng, _, _) in mode_rates(self.own, params).items()}


def keyed(rs):
    """The attempt numbers and routes of a mode's records."""
    return [attempt_keys(rs), train.routes(rs)]


def mode_rates(modes, params):
    """Per mode: (genuine accepted, genuine attempts, impostor accepted,
    impostor attempts); an attempt is accepted when any of its records is."""
    out = {}
    for mode, (rs, g_td, (ng, ni), keys, paths) in modes.items():
        sim = train.Simulation(params, rs, paths, 1, g_td)
        acc = sim.final > 0
        hit = np.zeros(keys.max() + 1 if len(keys) else 0, dtype=bool)
        np.logical_or.at(hit, keys, acc)
        genuine = np.zeros(len(hit), dtype=bool)
        genuine[keys] = rs.genuine
        out[mode] = (int((hit & genuine).sum()), ng, int((hit & ~genuine).sum()), ni)
    return out


def worst_rate(rates):
    return max(r[2] / r[3] for r in rates.values())


def describe_rates(rates):
    return '; '.join(f'{mode}: genuine {g} of {ng}, impostor {i} of {ni} ({i / ni:.2e})'
                     for mode, (g, ng, i, ni) in rates.items())


# ---- the walk -------------------------------------------------------------------------------------

class StageRecords:
    """The records the staged run's stages 1 to 3 trained on, with their routes."""

    def __init__(self, sets):
        self.sets = sets  # {stage: (rs, paths)}


def start_weights(path200=1.0):
    """The walk's start: every impostor weight 1 (the path-200 network's
    as given) and every shifted set as fitted."""
    return dict({'primary': 1.0, 'path200': path200, 'second': 1.0}, **{k: 0.0 for k in SHIFT_GROUPS})


def shift_sets(params, d, keys=SHIFT_KEYS):
    """Moves the boundary of the ic_type 1 sets of keys by d along their
    own weights (see SHIFT_KEYS), in place."""
    if not d:
        return
    for key in keys:
        s = params['logit_ic1'][key]
        w = np.array(s['weight'], dtype=np.float64)
        norm = float(w @ w)
        if norm == 0.0:
            continue  # no weight to move along: the bias alone decides
        mean = np.array(s['mean'], dtype=np.float64) + np.array(s['dev'], dtype=np.float64) * w * (d / norm)
        s['mean'] = [float(v) for v in mean.astype(np.float32)]


def shift_all(params, weights):
    """Moves the sets of every shift group of SHIFT_GROUPS by its shift in
    weights (a group left out: 0), in place."""
    for knob, keys in SHIFT_GROUPS.items():
        shift_sets(params, weights.get(knob, 0.0), keys)


def stepped(weights, knob, step):
    """The weights with one step of the walk on knob: a shift adds,
    the impostor weights multiply."""
    w = dict(weights)
    w[knob] = w[knob] + step if knob in SHIFT_GROUPS else w[knob] * step
    return w


def step_text(knob, step):
    return f'{knob} +{step:g}' if knob in SHIFT_GROUPS else f'{knob} x{step:g}'


def refit(params, weights, stage_records, first, rng, log=None):
    """Fits the ic_type 1 sets of the groups from `first` on (in the order
    they depend on each other) with the impostor weights, and moves the
    shifted sets' boundaries, in place; log, where given, takes the fits'
    lines. A shift applies to freshly fitted primary sets, so a step on
    one fits them again."""
    out = log or (lambda *_: None)
    order = KNOBS[KNOBS.index(first):]
    if 'primary' in order or any(k in order for k in SHIFT_GROUPS):
        rs, paths = stage_records.sets[1]
        train.train_primary(params, rs, paths, out if 'primary' in order else (lambda *_: None), ics=(1,),
                            impostor_weight=weights['primary'])
        shift_all(params, weights)
    if 'path200' in order:
        rs, paths = stage_records.sets[2]
        train.train_path200(params, rs, paths, out, rng, ics=(1,), impostor_weight=weights['path200'])
    rs, paths = stage_records.sets[3]
    train.train_second_stage(params, rs, paths, out, ics=(1,), impostor_weight=weights['second'])


def acceptance(rates):
    """(impostor, genuine) acceptance summed over the modes, as rates."""
    return (sum(i / ni for _, _, i, ni in rates.values()), sum(g / ng for g, ng, _, _ in rates.values()))


def excess(rates, budget):
    """How far the modes' impostor rates stand above the budget, summed."""
    return sum(max(0.0, i / ni - budget) for _, _, i, ni in rates.values())


def genuine_acceptance(rates):
    return sum(g / ng for g, ng, _, _ in rates.values())


# The walk's state while candidates are tried in worker processes (fork: the
# records are shared, not copied).
_WALK = {}


def _candidate(job):
    knob, factor = job
    params, weights, stage_records, calibration, seed = (_WALK[k] for k in
                                                         ('params', 'weights', 'records', 'calibration', 'seed'))
    w = stepped(weights, knob, factor)
    p = copy.deepcopy(params)
    refit(p, w, stage_records, knob, np.random.default_rng(seed))
    return knob, factor, w, p, calibration.rates(p), calibration.own_rates(p)


def candidates(params, weights, stage_records, calibration, seed):
    """Every group's weight times every factor of FACTORS (each shift plus
    every step of SHIFT_STEPS), each refitted and decided on the calibration
    attempts, in KNOBS and FACTORS order."""
    jobs = [(knob, f) for knob in KNOBS for f in (SHIFT_STEPS if knob in SHIFT_GROUPS else FACTORS)]
    _WALK.update(params=params, weights=weights, records=stage_records, calibration=calibration, seed=seed)
    if JOBS > 1:
        import multiprocessing
        with multiprocessing.get_context('fork').Pool(min(JOBS, len(jobs))) as pool:
            return pool.map(_candidate, jobs)
    return [_candidate(j) for j in jobs]


def walk(params, weights, stage_records, calibration, budget, log, seed=train.SEED):
    """Walks the impostor weights from `weights` until every mode's rate on
    the calibration attempts is at most `budget`; returns the values and the
    weights reached, the list of steps (weights, rates) and whether the
    budget was met. Each step tries every group at every factor and takes
    the candidate that lowers the excess over the budget (summed over the
    modes) the most per genuine acceptance lost; where none lowers it, the
    walk has reached the floor of what these weights can do; a candidate
    that collapses genuine acceptance (collapses_genuine) or accepts fewer
    of the enrollment's own touches than the start (loses_own) is refused.
    Where every mode meets the budget on the records the walk reads (the
    impostor records its start accepts), or the walk stops at a floor there,
    the impostor records the values reached accept are added
    (Calibration.widened) and the walk goes on from there until the budget
    is met on those too, or a floor on them: a floor, like the budget, holds
    only where it holds on every impostor record the values accept."""
    steps = []
    rates = calibration.rates(params)
    own0 = calibration.own_rates(params)
    steps.append((dict(weights), rates))
    log(f'  start, weights {fmt(weights)}: {describe_rates(rates)}'
        + (f'; the enrollment\'s own touches accepted: {describe_own(own0)}' if own0 else ''))
    genuine_unit = 1.0 / min(ng for _, ng, _, _ in rates.values())
    while True:
        params, weights, rates, ended = walk_steps(params, weights, rates, steps, stage_records, calibration, budget,
                                                  log, seed, own0, genuine_unit)
        if ended and len(steps) > MAX_STEPS:
            return params, weights, steps, False
        # Met, or at a floor, on the records the walk reads; the impostor
        # records it left out may hold attempts these values accept, which
        # a step the walk has not tried yet may remove.
        wider = calibration.widened(params)
        if wider is calibration:
            return params, weights, steps, not ended
        calibration = wider
        rates = calibration.rates(params)
        steps[-1] = (dict(weights), rates)
        log(f'  {"at the floor" if ended else "met"} on the records the walk reads; with the impostor records these '
            f'values accept added to them: {describe_rates(rates)}')
        if worst_rate(rates) <= budget:
            return params, weights, steps, True


def walk_steps(params, weights, rates, steps, stage_records, calibration, budget, log, seed, own0, genuine_unit):
    """The walk's steps from params until every mode's rate on the
    calibration records is at most budget (ended False) or the floor or
    MAX_STEPS is reached (ended True); appends each step to steps."""
    while worst_rate(rates) > budget:
        if len(steps) > MAX_STEPS:
            log(f'  no budget reached in {MAX_STEPS} steps')
            return params, weights, rates, True
        best = None
        collapses = []
        over0, gen0 = excess(rates, budget), genuine_acceptance(rates)
        rejects_own = []
        for knob, factor, w, p, r, own in candidates(params, weights, stage_records, calibration, seed):
            over = excess(r, budget)
            if over >= over0:
                continue
            if collapses_genuine(rates, r):
                collapses.append(f'{step_text(knob, factor)} ({describe_rates(r)})')
                continue
            if loses_own(own0, own):
                rejects_own.append(f'{step_text(knob, factor)} (accepted: {describe_own(own)})')
                continue
            ratio = (over0 - over) / (max(gen0 - genuine_acceptance(r), 0.0) + genuine_unit)
            if best is None or ratio > best[0]:
                best = (ratio, knob, factor, w, p, r)
        for c in collapses:
            log(f'  refused, it loses more than {MAX_GENUINE_LOSS:.0%} of the genuine attempts accepted in a mode: {c}')
        for c in rejects_own:
            log(f'  refused, it rejects touches the enrollment itself took: {c}')
        if best is None:
            if collapses or rejects_own:
                log('  floor: every step that lowers the excess over the budget collapses genuine acceptance'
                    ' or rejects touches the enrollment itself took')
            else:
                log(f'  floor: no group lowers the excess over the budget at up to {FACTORS[-1]:g} times its weight'
                    f' or {SHIFT_STEPS[-1]:g} more shift')
            return params, weights, rates, True
        _, knob, factor, weights, params, rates = best
        steps.append((dict(weights), rates))
        log(f'  step {len(steps) - 1}: {step_text(knob, factor)}, weights {fmt(weights)}: {describe_rates(rates)}')
    return params, weights, rates, False


def collapses_genuine(before, after):
    """Whether a step from rates `before` to `after` keeps less than
    1 - MAX_GENUINE_LOSS of the genuine attempts accepted in some mode."""
    return any(after[m][0] < (1.0 - MAX_GENUINE_LOSS) * before[m][0] for m in before)


def loses_own(start, after):
    """Whether values accept fewer of the enrollment's own touches in some
    mode than 1 - MAX_OWN_LOSS of those the walk's start accepted."""
    return any(after[m][0] < (1.0 - MAX_OWN_LOSS) * start[m][0] for m in start)


def describe_own(own):
    return '; '.join(f'{mode} {g} of {ng}' for mode, (g, ng) in own.items())


def describe_walk(cal, folder, given=None):
    """The log's paragraph on the calibration attempts; given says where
    they come from when the walk did not collect them itself."""
    parts = []
    for mode, (rs, g_td, (ng, ni), keys, paths) in cal.modes.items():
        parts.append(f'{mode} (mode word {g_td}): {ng} genuine and {ni} impostor attempts, '
                     f'{int(rs.genuine.sum())} genuine and {int((~rs.genuine).sum())} impostor records kept')
    how = given or 'collected after stage 3 with its values'
    read = sorted(os.path.basename(f) for f in cal.files)
    expected = sorted(os.path.basename(f) for _, f in calibration_commands('', '', lambda name: '', ''))
    missing = [n for n in expected if n not in read]
    if cal.own:
        own = ('The enrollment\'s own touches (kivrel_system_records --enrollment-touches, the calibration '
               'enrollments\' stored touches against their own template) from ' + ', '.join(
                   sorted(os.path.basename(f) for f in cal.own_files)) + ': ' + '; '.join(
                   f'{mode} {ng} attempts' for mode, (_, _, (ng, _), _, _) in cal.own.items())
               + f'; a step that accepts fewer than {1 - MAX_OWN_LOSS:.0%} of those the start accepted is refused. ')
    else:
        own = 'No record files of the enrollment\'s own touches (own_*.csv): the walk does not check them. '
    return ('Calibration attempts (budget.py), ' + how + ': kivrel_system_records --impostor-sweep (every probe '
            'against every other finger\'s template; the real sets\' training persons mapped), right after '
            'enrollment and again two days later with presses a minute apart, from the record files '
            + ', '.join(read) + ('' if not missing else ' (of the full set, not read: ' + ', '.join(missing) + ')')
            + '. ' + '; '.join(parts) + '. ' + own + 'An attempt is accepted when the '
            'decision accepts one of its records; the feature-adjust mode shifts the first two passes. The walk '
            'multiplies one group\'s impostor weight by one of ' + ', '.join(f'{f:g}' for f in FACTORS)
            + ' or moves the boundary of ' + ', '.join('the sets of paths ' + ' and '.join(keys) if len(keys) > 1
                                                       else 'the set of path ' + keys[0]
                                                       for keys in SHIFT_GROUPS.values())
            + ' (each a group) by one of ' + ', '.join(f'{f:g}' for f in SHIFT_STEPS)
            + ' more per step: the group and step that lower the '
            'modes\' excess over the budget the most per genuine acceptance lost:')


def allocation(steps, budget, met):
    """The log's account of how the budget came to be shared."""
    weights, rates = steps[-1]
    counts = {k: 0 for k in KNOBS}
    for (before, _), (after, _) in zip(steps, steps[1:]):
        for k in KNOBS:
            counts[k] += after[k] != before[k]
    lines = [('Met' if met else 'Not met') + f' after {len(steps) - 1} steps ('
             + ', '.join(f'{counts[k]} on {k}' for k in KNOBS) + f'); impostor weights {fmt(weights)}.',
             '',
             '| mode | genuine accepted, start | genuine accepted, end | impostor accepted, start | '
             'impostor accepted, end | budget |',
             '|---|---|---|---|---|---|']
    start = steps[0][1]
    for mode in MODES:
        g0, ng, i0, ni = start[mode]
        g1, _, i1, _ = rates[mode]
        lines.append(f'| {mode} | {g0} of {ng} ({g0 / ng:.1%}) | {g1} ({g1 / ng:.1%}) | {i0} of {ni} ({i0 / ni:.2e}) '
                     f'| {i1} ({i1 / ni:.2e}) | {budget * ni:.1f} |')
    return '\n'.join(lines)


def fmt(weights):
    """The weights as the log gives them; a shift group that has not
    moved is left out."""
    return ', '.join(f'{k} {weights[k]:.4g}' for k in KNOBS if weights.get(k, 0.0) or k not in SHIFT_GROUPS)
