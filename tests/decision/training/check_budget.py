#!/usr/bin/python3
"""Checks the false-accept budget (budget.py, staged.py --fa-budget): the
calibration runs (every probe against every other template, both modes,
counted), how an attempt is read in each identify mode (the feature shift
taken off a row that ran under it, put on the first two passes for the
feature-adjust mode), that an attempt counts once over its records and its
rate is over every attempt made, which impostor records the walk keeps, how
the walk chooses its step, which steps it refuses and where it stops, and
staged.py's options.

    /usr/bin/python3 tests/decision/training/check_budget.py

Exit 0 when every case behaves, 1 otherwise, 77 when numpy is missing
(CTest decision_budget).
"""
import copy
import os
import shlex
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import training_path  # noqa: E402,F401 - puts tools/train/decision on sys.path
from check_support import check, finish, need_numpy, staged_system_options, write_file  # noqa: E402

need_numpy()
import numpy as np  # noqa: E402

import budget  # noqa: E402
import staged  # noqa: E402


def record_row(probe, enrolled, genuine, identify_pass, policy_mode=0, **fields):
    row = {'probe_finger': probe, 'enrolled_finger': enrolled, 'genuine': int(genuine),
           'identify_pass': identify_pass, 'policy_mode': policy_mode, 'score': 0.25, 'numRe': 12, 'num1': 10,
           'blk': 100, 'en': 100, 'Lhs': 60}
    row.update(fields)
    return row


def calibration_runs():
    jobs = budget.calibration_commands('bin/tool', 'cal', lambda name: f'images/{name}', 'split.txt')
    half = len(jobs) // 2
    weak, everyday = jobs[:half], jobs[half:]
    check('every calibration run comes twice, the second in the everyday mode with a file of its own',
          len(jobs) == 2 * half
          and all(c == [e if a == wf else budget.attempts_file(e) if a == budget.attempts_file(wf) else a
                        for a in w] + budget.EVERYDAY_CLOCK
                  for (c, e), (w, wf) in zip(everyday, weak))
          and all(budget.EVERYDAY_CLOCK[0] not in c for c, _ in weak)
          and [f for _, f in everyday] == [f[:-4] + '_everyday.csv' for _, f in weak])
    check('each run sweeps its impostor attempts and counts them in a file of its own',
          all('--impostor-sweep' in c and c[c.index('--attempts') + 1] == budget.attempts_file(f) for c, f in jobs))
    synthetic = [c for c, _ in weak if 'synthetic' in c]
    check('every synthetic probe meets every other finger\'s template',
          len(synthetic) == len(budget.CALIBRATION_SYNTHETIC)
          and all(int(c[c.index('--impostors') + 1]) == int(c[c.index('--fingers') + 1]) - 1 for c in synthetic))
    real = [c for c, _ in weak if 'windows' in c]
    check('the real sets\' runs read their training persons only, mapped',
          len(real) == len(budget.CALIBRATION_REAL)
          and all(c[c.index('--part') + 1] == 'training' and '--mapped' in c for c in real))
    check('without real images the real sets are left out',
          all('windows' not in c for c, _ in budget.calibration_commands('bin/tool', 'cal', None)))
    own = budget.own_touch_commands('bin/tool', 'cal', lambda name: f'images/{name}', 'split.txt')
    same = lambda c: [a for a in c if a not in ('--impostor-sweep', '--enrollment-touches')]
    check('the enrollment\'s own touches are tried with the calibration runs\' fingers and clocks, against their '
          'own template alone, each into an own_ file and its counts',
          len(own) == len(jobs)
          and all('--enrollment-touches' in c and '--impostor-sweep' not in c and c[c.index('--impostors') + 1] == '0'
                  and os.path.basename(f) == 'own_' + os.path.basename(cf)[len('cal_'):]
                  and c[c.index('--attempts') + 1] == budget.attempts_file(f)
                  and [a for k, a in enumerate(same(c)) if same(c)[k - 1] not in ('--impostors', '--csv', '--attempts')]
                  == [a for k, a in enumerate(same(cc)) if same(cc)[k - 1] not in ('--impostors', '--csv', '--attempts')]
                  for (c, f), (cc, cf) in zip(own, jobs)))


def modes_and_counts(folder):
    score = 0.25
    shifted = float(np.float32(np.float64(np.float32(score)) - 0.01))
    weak = [record_row(0, 0, True, 1), record_row(0, 1, False, 1), record_row(0, 1, False, 2),
            record_row(0, 2, False, 3)]
    everyday = [record_row(0, 0, True, 1), record_row(0, 1, False, 1),
                record_row(0, 1, False, 2, policy_mode=2, score=shifted, numRe=13, num1=11, blk=102, en=102, Lhs=61),
                record_row(0, 2, False, 3)]
    write_file(folder, 'cal_seed1.csv', weak, (1, 40))
    write_file(folder, 'cal_seed1_everyday.csv', everyday, (1, 40))
    cal = budget.Calibration(folder)
    rs = {m: cal.modes[m][0] for m in budget.MODES}
    check('the weak-template mode reads the right-after-enrollment file under mode word 1, the others the '
          'everyday file under mode word 0',
          cal.modes['weak-template'][1] == 1 and cal.modes['everyday'][1] == 0 and cal.modes['feature-adjust'][1] == 0
          and len(rs['weak-template']) == 4 and len(rs['everyday']) == 4)
    ev = rs['everyday'].records
    check('a row that ran under the feature shift is read as measured (integers exactly, the score to within a '
          'single-precision step)',
          ev['numRe'][2] == 12 and ev['num1'][2] == 10 and ev['blk'][2] == 100 and ev['Lhs'][2] == 61 - 1
          and abs(float(ev['score'][2]) - score) < 1e-6)
    fa = rs['feature-adjust'].records
    check('the feature-adjust mode shifts the first two passes of an attempt and leaves the third',
          list(fa['numRe']) == [13, 13, 13, 12] and list(fa['blk']) == [102, 102, 102, 100])

    accept = {'weak-template': [False, True, True, False], 'everyday': [False, False, False, True],
              'feature-adjust': [True, False, True, True]}
    original = budget.train.Simulation
    budget.train.Simulation = lambda params, rs, paths, ic, g_td: type('S', (), {
        'final': np.array(accept[params[id(rs)]], dtype=np.int64)})()
    try:
        params = {id(cal.modes[m][0]): m for m in budget.MODES}
        rates = cal.rates(params)
    finally:
        budget.train.Simulation = original
    check('an attempt counts once however many of its records are accepted, over every attempt made',
          rates['weak-template'] == (0, 1, 1, 40) and rates['everyday'] == (0, 1, 1, 40)
          and rates['feature-adjust'] == (1, 1, 2, 40))
    text = budget.describe_walk(cal, folder, 'collected earlier')
    missing = text[text.index('not read: '):]
    check('the training log names the calibration files read and those of the full set it did not read',
          'cal_seed1.csv, cal_seed1_everyday.csv (of the full set' in text and 'cal_seed3.csv' in missing
          and 'cal_DB1_B_everyday.csv' in missing and 'cal_seed1.csv' not in missing)
    check('without files of the enrollment\'s own touches the log says the walk does not check them',
          not cal.own and 'does not check them' in text)
    # Two own touches, one of them seen through two views; the decision
    # accepts the second view only.
    own = [record_row(0, 0, True, 1), record_row(1, 1, True, 1, probe_impression=3),
           record_row(1, 1, True, 1, probe_impression=3)]
    write_file(folder, 'own_seed1.csv', own, (3, 0))
    write_file(folder, 'own_seed1_everyday.csv', own, (3, 0))
    cal = budget.Calibration(folder)
    budget.train.Simulation = lambda params, rs, paths, ic, g_td: type('S', (), {
        'final': np.array([0, 0, 1] if len(rs) == 3 else [0] * len(rs), dtype=np.int64)})()
    try:
        own_rates = cal.own_rates({})
    finally:
        budget.train.Simulation = original
    text = budget.describe_walk(cal, folder, 'collected earlier')
    check('the enrollment\'s own touches are read apart from the calibration attempts and count per touch, over '
          'every touch tried',
          len(cal.modes['everyday'][0]) == 4 and own_rates == {m: (1, 3) for m in budget.MODES}
          and 'own_seed1.csv, own_seed1_everyday.csv' in text and 'does not check them' not in text)


def kept_records(folder):
    rows = [record_row(0, 0, True, 1), record_row(0, 1, False, 1), record_row(0, 2, False, 1),
            record_row(0, 3, False, 1)]
    write_file(folder, 'cal_seed1.csv', rows, (1, 3))
    write_file(folder, 'cal_seed1_everyday.csv', rows, (1, 3))
    # The looser values accept the genuine record and the impostor record of
    # finger 1 in the weak mode, that of finger 2 in the feature-adjust mode
    # only (the modes are decided in the order weak, everyday, feature-adjust).
    finals = iter([np.array([1, 1, 0, 0]), np.zeros(4, dtype=np.int64), np.array([0, 0, 1, 0])])
    original = budget.train.Simulation
    budget.train.Simulation = lambda *_: type('S', (), {'final': next(finals)})()
    try:
        cal = budget.Calibration(folder, keep={})
    finally:
        budget.train.Simulation = original
    weak = cal.modes['weak-template'][0]
    everyday = cal.modes['everyday'][0]
    check('the walk keeps every genuine record and the impostor records the looser values accept in some mode',
          list(weak.meta['enrolled_finger']) == [0, 1] and list(everyday.meta['enrolled_finger']) == [0, 2]
          and list(cal.modes['feature-adjust'][0].meta['enrolled_finger']) == [0, 2])
    # The final values (networks fitted again, lists and tables grown) can
    # accept a record the looser values rejected: the log counts them on
    # every record. Here they accept every record in every mode.
    lines = []
    budget.train.Simulation = lambda params, rs, paths, ic, g_td: type('S', (), {
        'final': np.ones(len(rs), dtype=np.int64)})()
    try:
        staged.budget_result(cal, {}, lines.append)
    finally:
        budget.train.Simulation = original
    check('the final values are counted on every calibration record, those the walk left out included',
          any('impostor 3 of 3' in t for t in lines)
          and all(t.count('impostor 3 of 3') == 3 for t in lines if 'final values' in t))


class StubCalibration:
    """Rates as a function of the weights: a group removes its impostor
    acceptance at its own genuine cost once its weight reaches 2; a floor
    that no group removes stays."""
    REMOVES = {'primary': (300, 50), 'path200': (600, 10), 'second': (100, 90)}
    SHIFT_REMOVES = {}  # shift group: (impostors removed, genuine lost) once its shift reaches 15

    def __init__(self, floor=0):
        self.floor = floor
        self.modes = {m: None for m in budget.MODES}

    OWN_LOST = 0  # own touches the second-stage set rejects past weight 2, of 200

    def widened(self, params):
        return self  # its rates count every record already

    def own_rates(self, params):
        return {m: (200 - self.OWN_LOST * (params['w']['second'] >= 2), 200) for m in budget.MODES}

    def rates(self, params):
        w = params['w']
        i = self.floor + sum(imp for k, (imp, _) in self.REMOVES.items() if w[k] < 2)
        g = 1000 - sum(cost for k, (_, cost) in self.REMOVES.items() if w[k] >= 2)
        for knob, (imp, cost) in self.SHIFT_REMOVES.items():
            if w[knob] >= 15:
                i -= imp
                g -= cost
        return {m: (g, 1000, i, 100000) for m in budget.MODES}


def walk():
    original = budget.refit
    budget.refit = lambda params, weights, sets, first, rng: params.update({'w': dict(weights)})
    try:
        lines = []
        weights = budget.start_weights()
        params, reached, steps, met = budget.walk({'w': dict(weights)}, weights, None, StubCalibration(), 1e-3,
                                                   lines.append)
        first = [k for k in budget.KNOBS if steps[1][0][k] != weights[k]]
        check('the walk takes first the group that removes the most impostor acceptance per genuine acceptance lost',
              first == ['path200'])
        check('and stops at the first step where every mode meets the budget',
              met and budget.worst_rate(steps[-1][1]) <= 1e-3 and budget.worst_rate(steps[-2][1]) > 1e-3)
        check('the weights it reached are those of its values', params['w'] == reached)
        lines = []
        weights = budget.start_weights()
        _, _, steps, met = budget.walk({'w': dict(weights)}, weights, None, StubCalibration(floor=500), 1e-3,
                                       lines.append)
        check('a floor that no weight removes ends the walk unmet and says so',
              not met and any('floor' in t for t in lines))
        # The path-200 network removes the most impostors per genuine
        # acceptance lost, but takes away 600 of 1,000 accepted genuine
        # attempts: refused, the others are taken, and the 600 impostors it
        # alone removes are the floor.
        lines = []
        weights = budget.start_weights()
        removes = dict(StubCalibration.REMOVES)
        StubCalibration.REMOVES = dict(removes, path200=(600, 600))
        try:
            _, reached, steps, met = budget.walk({'w': dict(weights)}, weights, None, StubCalibration(), 1e-3,
                                                 lines.append)
        finally:
            StubCalibration.REMOVES = removes
        check('a step that takes away more than half the accepted genuine attempts is refused, however much it removes',
              reached['path200'] < 2 and reached['primary'] >= 2 and reached['second'] >= 2
              and all(s[1]['everyday'][0] >= 850 for s in steps))
        check('and where only such steps are left the walk ends unmet at that floor and says why',
              not met and any(t.startswith('  refused') and 'path200' in t for t in lines)
              and any('collapses genuine acceptance' in t for t in lines))
        # The second-stage weight removes impostors but rejects touches the
        # enrollment took: refused, though it loses few genuine attempts.
        lines = []
        weights = budget.start_weights()
        StubCalibration.OWN_LOST = 5
        try:
            _, reached, steps, met = budget.walk({'w': dict(weights)}, weights, None, StubCalibration(), 5e-4,
                                                 lines.append)
        finally:
            StubCalibration.OWN_LOST = 0
        check('a step that rejects a touch the enrollment itself took is refused and the walk ends at that floor',
              reached['second'] < 2 and reached['path200'] >= 2 and not met
              and any(t.startswith('  refused, it rejects touches the enrollment itself took: second') for t in lines)
              and any('rejects touches the enrollment itself took' in t and 'floor' in t for t in lines))
        # Each touch's lines hold its own view: one touch of 200 lost is a
        # decision that rejects the very view the enrollment stored.
        StubCalibration.OWN_LOST = 1
        try:
            _, reached, _, met = budget.walk({'w': dict(weights)}, weights, None, StubCalibration(), 5e-4,
                                             lambda t: None)
        finally:
            StubCalibration.OWN_LOST = 0
        check('a step that loses a single one of them is refused', reached['second'] < 2 and not met)
        # The shift removes what no weight does, cheaply: the walk adds its
        # steps to it from 0 (the sets as fitted) until it reaches 15.
        reached, lines, met = shift_walk({'shift': (500, 20)})
        check('the shift is a group of the walk: its steps add to it and the walk meets the budget through it',
              met and reached['shift'] >= 15 and reached['shift'] in {a + b for a in (0,) + budget.SHIFT_STEPS
                                                                     for b in (0,) + budget.SHIFT_STEPS}
              and any(' shift +' in t for t in lines))
        # Each shift group moves on its own: where only path 4's set holds
        # the impostors left, the walk moves it and leaves the others as
        # fitted; where two groups remove the same share, the cheaper is
        # taken.
        reached, lines, met = shift_walk({'shift4': (500, 5), 'shift2': (500, 200)})
        check('a shift group of one path is a group of the walk of its own, and the cheapest group is moved',
              met and reached['shift4'] >= 15 and reached['shift'] == reached['shift1'] == reached['shift2'] == 0
              and any(' shift4 +' in t for t in lines) and not any(' shift2 +' in t for t in lines))
    finally:
        budget.refit = original


def shift_walk(removes):
    """The walk (refit stubbed) on a floor of 500 that the shift groups of
    removes take away: the weights reached, the log's lines, whether met."""
    weights = budget.start_weights()
    StubCalibration.SHIFT_REMOVES = removes
    lines = []
    try:
        _, reached, _, met = budget.walk({'w': dict(weights)}, weights, None, StubCalibration(floor=500), 1e-3,
                                         lines.append)
    finally:
        StubCalibration.SHIFT_REMOVES = {}
    return reached, lines, met


class WideningCalibration(StubCalibration):
    """The records the walk reads, which lack `hidden` impostor attempts:
    widened gives them, attempts that only the second stage's weight
    removes, or that stand as a floor where `floor` is set."""

    def __init__(self, hidden, floor=False):
        super().__init__()
        self.hidden, self.hidden_floor, self.widenings = hidden, floor, []

    def widened(self, params):
        self.widenings.append(dict(params['w']))
        if not self.hidden:
            return self
        wide = WideningCalibration(0)
        if self.hidden_floor:
            wide.floor = self.hidden
        else:
            imp, cost = self.REMOVES['second']
            wide.REMOVES = dict(self.REMOVES, second=(imp + self.hidden, cost))
        return wide


class FloorWideningCalibration(StubCalibration):
    """A floor of 150 impostor attempts on the records the walk reads;
    widened once, 200 more that path 4's shift alone removes."""

    def __init__(self):
        super().__init__(floor=150)
        self.widenings = []

    def widened(self, params):
        self.widenings.append(dict(params['w']))
        wide = StubCalibration(floor=350)
        wide.SHIFT_REMOVES = {'shift4': (200, 5)}
        wide.widened = lambda p: wide  # it holds every record already
        return wide


def widening_walk():
    """The budget is met only where it is met on every impostor record the
    values accept, not only on those the walk read from its start."""
    original = budget.refit
    budget.refit = lambda params, weights, sets, first, rng: params.update({'w': dict(weights)})
    try:
        weights = budget.start_weights()
        # 100 of 100,000 allowed: the path-200 and primary groups meet it on
        # the records read; the hidden 150 need the second stage too.
        cal = WideningCalibration(150)
        lines = []
        _, reached, steps, met = budget.walk({'w': dict(weights)}, weights, None, cal, 1e-3, lines.append)
        check('met on the records the walk reads, the walk counts again with the records its values accept',
              len(cal.widenings) == 1 and cal.widenings[0]['second'] < 2
              and any(t.startswith('  met on the records the walk reads') for t in lines))
        check('and walks on until the budget is met on them',
              met and reached['second'] >= 2 and budget.worst_rate(steps[-1][1]) <= 1e-3)
        cal = WideningCalibration(200, floor=True)
        lines = []
        _, reached, steps, met = budget.walk({'w': dict(weights)}, weights, None, cal, 1e-3, lines.append)
        check('where no step meets it on them, the walk ends unmet at that floor',
              not met and any('floor' in t for t in lines) and budget.worst_rate(steps[-1][1]) > 1e-3)
        cal = WideningCalibration(0)
        _, _, _, met = budget.walk({'w': dict(weights)}, weights, None, cal, 1e-3, lambda t: None)
        check('where the values accept no record the walk left out, it is met as it was', met and len(cal.widenings) == 1)
        # A floor of 150 on the records read; the records left out hold 200
        # more impostor attempts that only path 4's shift removes, which the
        # records read gave no cause to move.
        cal = FloorWideningCalibration()
        lines = []
        _, reached, steps, met = budget.walk({'w': dict(weights)}, weights, None, cal, 1e-3, lines.append)
        check('at a floor on the records the walk reads, the walk counts again with the records its values accept',
              len(cal.widenings) == 1 and cal.widenings[0]['shift4'] == 0
              and any(t.startswith('  at the floor on the records the walk reads') for t in lines))
        check('and walks on with the step that removes them, ending at the floor of every record it now reads',
              not met and reached['shift4'] >= 15 and steps[-1][1]['everyday'][2] == 150)
    finally:
        budget.refit = original


def shift():
    """The shift moves a set's boundary along its own weights: the weighted
    sum of every record falls by d; weights, deviations and bias stay, and
    only the sets of the shift's paths move."""
    rng = np.random.default_rng(3)
    x = rng.normal(size=(200, 4)).astype(np.float32) * 5
    sets = {k: {'mean': [1.0, -2.0, 0.5, 3.0], 'dev': [2.0, 0.5, 1.0, 4.0], 'weight': [0.7, -1.2, 0.0, 2.5],
                'bias': -0.25} for k in ('2',) + budget.SHIFT_KEYS}
    sets[budget.SHIFT_KEYS[1]]['weight'] = [0.0] * 4
    params = {'logit_ic1': copy.deepcopy(sets)}
    budget.shift_sets(params, 3.0)

    def z(s):  # the set's weighted sum, as the decision forms it before the logistic
        return ((x - np.array(s['mean'])) / np.array(s['dev'])) @ np.array(s['weight']) + s['bias']

    moved = params['logit_ic1'][budget.SHIFT_KEYS[0]]
    check('a shift of 3 lowers the weighted sum of every record by 3',
          np.allclose(z(sets[budget.SHIFT_KEYS[0]]) - z(moved), 3.0, atol=1e-3))
    check('and keeps the weights, the deviations and the bias',
          all(moved[k] == sets[budget.SHIFT_KEYS[0]][k] for k in ('dev', 'weight', 'bias')))
    check('a set with no weight to move along and the sets of other paths stay as they were',
          params['logit_ic1'][budget.SHIFT_KEYS[1]] == sets[budget.SHIFT_KEYS[1]]
          and params['logit_ic1']['2'] == sets['2'])


def shift_groups():
    """Every shift group moves its own sets by its own shift; a group at 0
    or left out, and path 3's given set, stay as they were."""
    x = np.random.default_rng(5).normal(size=(100, 2)).astype(np.float32)
    sets = {k: {'mean': [0.5, -1.0], 'dev': [1.0, 2.0], 'weight': [1.5, -0.5], 'bias': 0.0}
            for k in ('1', '2', '3', '4', '21', '22')}
    params = {'logit_ic1': copy.deepcopy(sets)}
    budget.shift_all(params, {'shift': 4.0, 'shift2': 0.0, 'shift4': 2.0})

    def fall(key):  # how far every record's weighted sum fell
        before, after = sets[key], params['logit_ic1'][key]
        z = lambda s: ((x - np.array(s['mean'])) / np.array(s['dev'])) @ np.array(s['weight'])  # noqa: E731
        return z(before) - z(after)

    check('each shift group moves the sets of its own paths by its own shift',
          all(np.allclose(fall(k), d, atol=1e-3) for k, d in (('21', 4.0), ('22', 4.0), ('4', 2.0))))
    check('a shift group at 0 or left out, and the given set of path 3, stay as they were',
          all(params['logit_ic1'][k] == sets[k] for k in ('1', '2', '3')))
    check('no shift group moves path 3\'s set, which is given in full',
          all('3' not in keys for keys in budget.SHIFT_GROUPS.values()))


def parse(argv):
    return staged_system_options(staged, argv, ('--lists-only',))


def options(folder):
    check('a budget is a number above 0 and below 1',
          all(parse(['--fa-budget', v]) is None for v in ('0', '1', '-1e-5', 'nan', 'x'))
          and parse(['--fa-budget', '2e-5']).fa_budget == 2e-5)
    check('the budget needs the system-level records and the stages it retrains',
          parse(['--no-system', '--fa-budget', '2e-5']) is None
          and parse(['--fa-budget', '2e-5', '--lists-only', 'v.json']) is None)
    check('calibration records need a budget and a folder that holds them',
          parse(['--budget-records', folder]) is None
          and parse(['--fa-budget', '2e-5', '--budget-records', os.path.join(folder, 'none')]) is None
          and parse(['--fa-budget', '2e-5', '--budget-records', folder]) is not None)
    check('the MANIFEST\'s command gives the budget, nothing without one',
          staged.system_rerun(parse(['--fa-budget', '2e-5'])) == ' --fa-budget 2e-05'
          and staged.system_rerun(parse([])) == '')
    start = 'primary=6.328125,path200=266.9677734375,second=1,shift=95,shift2=5'
    given = parse(['--fa-budget', '2e-5', '--budget-start', start])
    check('the walk\'s start takes every group\'s weight, a shift left out at 0, and needs a budget',
          given is not None and given.budget_start == dict(primary=6.328125, path200=266.9677734375, second=1.0,
                                                           shift=95.0, shift1=0.0, shift2=5.0, shift4=0.0)
          and parse(['--budget-start', start]) is None
          and parse(['--fa-budget', '2e-5', '--budget-start', 'primary=2,second=1']) is None)
    check('and the MANIFEST\'s command gives it back exactly',
          parse(shlex.split(staged.system_rerun(given))).budget_start == given.budget_start)


def main():
    calibration_runs()
    with tempfile.TemporaryDirectory() as folder:
        modes_and_counts(folder)
    with tempfile.TemporaryDirectory() as folder:
        kept_records(folder)
    walk()
    widening_walk()
    shift()
    shift_groups()
    with tempfile.TemporaryDirectory() as folder:
        write_file(folder, 'cal_seed1.csv', [record_row(0, 0, True, 1)], (1, 0))
        write_file(folder, 'cal_seed1_everyday.csv', [record_row(0, 0, True, 1)], (1, 0))
        options(folder)
    return finish()


if __name__ == '__main__':
    sys.exit(main())
