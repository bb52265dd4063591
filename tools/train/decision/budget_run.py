#!/usr/bin/python3
"""The false-accept budget's commands (the walk and its calibration attempts
are budget.py's; this script joins them to a staged run's records and build):

    /usr/bin/python3 tools/train/decision/budget_run.py collect --build build/rel --out DIR
        collects the calibration attempts and the enrollment's own touches with the values built there
    /usr/bin/python3 tools/train/decision/budget_run.py walk --work WORK --records DIR --budgets B...
        the walk alone on a staged run's records, for several budgets in turn
    /usr/bin/python3 tools/train/decision/budget_run.py report --values VALUES.json --records DIR
        the three modes' rates of a values file on calibration attempts
"""
import argparse
import json
import os
import sys

import path200_weight
import staged
import train
from budget import (TOOL, Calibration, StageRecords, allocation, calibration_commands, own_touch_commands, start_weights,
                    walk)

HERE = os.path.dirname(os.path.abspath(__file__))

def stage_records_of(work):
    """The ic_type 1 record sets of stages 1 to 3 of a staged run's work
    folder, weighed and marked as staged.py weighs and marks them."""
    sets = {}
    for stage in (1, 2, 3):
        files = path200_weight.stage_files(os.path.join(work, f'stage{stage}'))
        rs = staged.load(files)
        train.weigh_real_impostors(rs, files, staged.REAL_WEIGHED_FILES, staged.REAL_IMPOSTOR_WEIGHT)
        staged.mark_system(rs, files, staged.SYSTEM_DEFAULTS['system_weight'])
        sets[stage] = (rs, train.routes(rs))
    return StageRecords(sets)


def walk_command(args):
    params = staged.lists_start(os.path.abspath(args.values))
    cal = Calibration(args.records, keep=params)
    sets = stage_records_of(args.work)
    weights = start_weights(args.path200_impostor_weight)
    for b in sorted(args.budgets, reverse=True):
        print(f'budget {b:g}:', flush=True)
        params, weights, steps, met = walk(params, weights, sets, cal, b, lambda t: print(t, flush=True))
        print(allocation(steps, b, met), flush=True)
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest='command', required=True)
    c = sub.add_parser('collect', help='collect calibration attempts with the values built in --build')
    c.add_argument('--build', default=os.path.join('build', 'rel'))
    c.add_argument('--out', required=True)
    c.add_argument('--no-real', action='store_true', help='leave out the real sets\' training persons')
    w = sub.add_parser('walk', help='the walk alone, on the records of a staged run\'s work folder, for a '
                                   'ladder of budgets (what each budget costs; the values come from staged.py)')
    w.add_argument('--values', default=os.path.join(HERE, 'trained_values.json'),
                   help='the staged run\'s values (their lists and tables are set back to the given rows)')
    w.add_argument('--work', required=True, help='the staged run\'s work folder (stage1 to stage3)')
    w.add_argument('--records', required=True, help='the calibration attempts')
    w.add_argument('--path200-impostor-weight', type=float, default=1.0)
    w.add_argument('--budgets', type=float, nargs='+', required=True)
    r = sub.add_parser('report', help='the three modes\' rates of a values file on calibration attempts')
    r.add_argument('--values', default=os.path.join(HERE, 'trained_values.json'))
    r.add_argument('--records', required=True)
    args = ap.parse_args()
    if args.command == 'collect':
        tool = staged.build(args.build, True)
        tool = os.path.join(os.path.dirname(tool), TOOL)
        os.makedirs(args.out, exist_ok=True)
        work = os.path.abspath(args.out)
        images = None if args.no_real else (lambda name: staged.part_images(work, name, 'training'))
        jobs = calibration_commands(tool, work, images, staged.SPLIT) + own_touch_commands(tool, work, images,
                                                                                            staged.SPLIT)
        staged.collect(tool, [cmd for cmd, _ in jobs])
        return 0
    if args.command == 'walk':
        return walk_command(args)
    with open(args.values) as f:
        params = json.load(f)
    cal = Calibration(args.records)
    for mode, (g, ng, i, ni) in cal.rates(params).items():
        print(f'{mode}: genuine accepted {g} of {ng} ({g / ng:.1%}), impostor accepted {i} of {ni} ({i / ni:.2e})')
    for mode, (g, ng) in cal.own_rates(params).items():
        print(f'{mode}: the enrollment\'s own touches accepted {g} of {ng}')
    return 0


if __name__ == '__main__':
    sys.exit(main())
