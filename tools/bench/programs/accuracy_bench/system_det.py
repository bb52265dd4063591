#!/usr/bin/python3
"""The whole system's DET: false rejects against false accepts of the
accuracy benchmark at each rung of a ladder of trained false-accept
budgets, one line per identify mode through the measured rungs.

    /usr/bin/python3 tools/bench/programs/accuracy_bench/system_det.py --rung LABEL WEAK.json EVERYDAY.json [--rung ...] \\
        [--out PREFIX] [--requirement 2e-5]

Each rung names the label of its values (for example the budget it was
trained at) and two JSON files of kivrel_accuracy_bench on the same seed:
one run right after enrollment (the weak-template mode) and one with
--hours-after-enrollment 48 --press-gap-seconds 60 (the everyday mode).
Writes PREFIX.md (the table: per rung and mode, false rejects and false
accepts with their 95 % Clopper-Pearson bounds, as the benchmark gives
them; then the false accepts by the path that accepted them, from the
runs' attempts) and PREFIX.png (log axes; each point at its measured rates with its
bounds drawn; a rung without a false accept is drawn at its upper bound
with an arrow towards zero; the requirement marked).
"""
import argparse
import json
import os
import sys

MODES = (('weak-template', 0), ('everyday', 1))


def read_run(path):
    with open(path) as f:
        doc = json.load(f)
    runs = [v for k, v in doc.items() if isinstance(v, dict) and 'false_accept' in v]
    if len(runs) != 1:
        sys.exit(f'system_det: {path} holds {len(runs)} runs, not one')
    settings = doc.get('settings', {})
    return runs[0], settings


def check_modes(path_weak, weak, path_everyday, everyday):
    """Refuses a pair of runs whose clocks do not give the two modes."""
    if weak.get('hours_after_enrollment', 0) >= 24 and weak.get('press_gap_seconds', 0) > 6.647:
        sys.exit(f'system_det: {path_weak} ran in the everyday mode, not right after enrollment')
    if everyday.get('hours_after_enrollment', 0) < 24 or everyday.get('press_gap_seconds', 0) <= 6.647:
        sys.exit(f'system_det: {path_everyday} did not run in the everyday mode (over 24 hours after enrollment, '
                 'presses more than 6.647 s apart)')


def rate_text(r):
    if r['count'] == 0:
        return f'0 of {r["of"]:,} (0; 0 - {r["ci95_high"]:.1e})'
    return (f'{r["count"]:,} of {r["of"]:,} ({r["rate"]:.2e}; {r["ci95_low"]:.2e} - {r["ci95_high"]:.2e})'
            if r['rate'] < 1e-2 else
            f'{r["count"]:,} of {r["of"]:,} ({100 * r["rate"]:.1f} %; {100 * r["ci95_low"]:.1f} - '
            f'{100 * r["ci95_high"]:.1f} %)')


def table(rungs, requirement):
    lines = ['| values | mode | FR | FA | FA upper bound within the requirement |', '|---|---|---|---|---|']
    for label, runs in rungs:
        for mode, k in MODES:
            run = runs[k]
            fa = run['false_accept']
            lines.append(f'| {label} | {mode} | {rate_text(run["false_reject"])} | {rate_text(fa)} | '
                         f'{"yes" if fa["ci95_high"] <= requirement else "no"} |')
    return '\n'.join(lines) + '\n'


def accepts_by_path(rungs):
    """Per rung and mode, the false accepts by the path that accepted them
    and the policy mode of the pass that did (2: feature adjustment)."""
    lines = ['| values | mode | false accepts | by accepting path (policy mode 2: feature-adjust pass) |',
             '|---|---|---|---|']
    for label, runs in rungs:
        for mode, k in MODES:
            by = {}
            for a in runs[k].get('attempts', []):
                if a['genuine'] or a['matched_at_pass_level'] <= 0:
                    continue
                key = (a['path'], a['policy_mode'] == 2)
                by[key] = by.get(key, 0) + 1
            parts = [f'path {p}{" (feature-adjust)" if adj else ""}: {n}'
                     for (p, adj), n in sorted(by.items(), key=lambda kv: (-kv[1], kv[0]))]
            lines.append(f'| {label} | {mode} | {runs[k]["false_accept"]["count"]} | {", ".join(parts) or "none"} |')
    return '\n'.join(lines) + '\n'


def picture(rungs, requirement, path):
    import matplotlib
    matplotlib.use('Agg')
    import matplotlib.pyplot as plt
    fig, ax = plt.subplots(figsize=(7.5, 5.5), dpi=120)
    colours = {'weak-template': '#1f5fa8', 'everyday': '#c0392b'}
    floor = min([run["false_accept"]["ci95_high"] / 10 for _, runs in rungs for run in runs] + [requirement / 3])
    for mode, k in MODES:
        xs, ys = [], []
        for label, runs in rungs:
            fa, fr = runs[k]['false_accept'], runs[k]['false_reject']
            x = fa['rate'] if fa['count'] else fa['ci95_high']
            xs.append(x)
            ys.append(fr['rate'])
            ax.errorbar([x], [fr['rate']], yerr=[[fr['rate'] - fr['ci95_low']], [fr['ci95_high'] - fr['rate']]],
                        xerr=None if not fa['count'] else [[x - fa['ci95_low']], [fa['ci95_high'] - x]],
                        fmt='o', color=colours[mode], capsize=3, lw=1)
            if not fa['count']:
                ax.annotate('', xy=(x / 3, fr['rate']), xytext=(x, fr['rate']),
                            arrowprops={'arrowstyle': '->', 'color': colours[mode]})
            # weak-template labels above their points, everyday ones below, so
            # that rungs of the two modes close together stay readable
            ax.annotate(label, (x, fr['rate']), textcoords='offset points', xytext=(5, 5 if k == 0 else -11),
                        fontsize=7, color=colours[mode])
        ax.plot(xs, ys, '-', color=colours[mode], lw=1.2, label=f'{mode} mode')
    ax.axvline(requirement, color='#333333', ls='--', lw=1, label=f'requirement: FA {requirement:g}')
    ax.axhline(0.05, color='#777777', ls=':', lw=1, label='FR target 5 %')
    ax.set_xscale('log')
    ax.set_yscale('log')
    ax.set_xlim(left=floor)
    ax.set_xlabel('false accepts per impostor attempt (95 % bounds; no false accept: at the upper bound, arrow)')
    ax.set_ylabel('false rejects per genuine attempt (95 % bounds)')
    ax.set_title('The whole system at each trained false-accept budget')
    ax.grid(True, which='both', alpha=0.3)
    ax.legend(fontsize=8, loc='lower left')
    fig.tight_layout()
    fig.savefig(path)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--rung', nargs=3, action='append', required=True, metavar=('LABEL', 'WEAK', 'EVERYDAY'))
    ap.add_argument('--out', default='system_det')
    ap.add_argument('--requirement', type=float, default=2e-5)
    args = ap.parse_args(argv)
    rungs = []
    for label, weak_path, everyday_path in args.rung:
        weak, weak_settings = read_run(weak_path)
        everyday, everyday_settings = read_run(everyday_path)
        check_modes(weak_path, weak_settings, everyday_path, everyday_settings)
        rungs.append((label, (weak, everyday)))
    text = table(rungs, args.requirement) + '\n' + accepts_by_path(rungs)
    with open(args.out + '.md', 'w') as f:
        f.write(text)
    picture(rungs, args.requirement, args.out + '.png')
    sys.stdout.write(text)
    print(f'wrote {args.out}.md and {args.out}.png')
    return 0


if __name__ == '__main__':
    sys.exit(main())
