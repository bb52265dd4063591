#!/usr/bin/python3
"""Markdown tables of accuracy-benchmark results side by side: the figures
(FTE, FTA, FR, FA with 95 % Clopper-Pearson bounds, enrollment and
identification times), the funnel (where the genuine attempts ended, and the
floor: the share of genuine probes whose every chance ended before the
decision) and pooled rows over several sets.

    /usr/bin/python3 tools/bench/programs/accuracy_bench/figures_table.py [--pool NAME] [--run as_cut|mapped|synthetic] \\
        LABEL=RESULT.json [LABEL=RESULT.json ...]

LABEL names a column (or row) such as "before DB1_B"; each JSON is a
kivrel_accuracy_bench result. Every run of each file (synthetic, as_cut,
mapped) gives a row unless --run keeps one. --pool NAME adds a row that sums
the counts of every row with the same first word of its label ("before",
"after").
"""
import argparse
import json
import os
import sys

REPO = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', '..', '..'))
sys.path.insert(0, os.path.join(REPO, 'tools', 'kit'))
from rate_bounds import clopper_pearson  # noqa: E402

# The endings of a genuine attempt that no trained value can change: the
# gate refused the probe (it made no attempt), or every chance of every
# pass ended before the decision.
FLOOR_ENDINGS = ('no comparison', 'identify policy refused the comparison', 'fewer than 5 consensus points',
                 'rematch without gain', 'dissimilarity above 0.4')


def rate(k, n):
    """'k of n (rate; low - high)' with a scale that suits the rate."""
    low, high = clopper_pearson(k, n)
    if n == 0:
        return '0 of 0'
    r = k / n
    if r < 1e-2 and high < 0.05:
        return f'{k} of {n:,} ({r:.2e}; {low:.2e} - {high:.2e})'
    return f'{k} of {n:,} ({100 * r:.1f} %; {100 * low:.1f} - {100 * high:.1f} %)'


def counts(run):
    """The counts of one run of a result file."""
    funnel = {row['ending']: row['genuine'] for row in run.get('funnel', {}).get('rows', [])}
    probes = run['failure_to_acquire']['of']
    refused = run['failure_to_acquire']['count']
    floor = refused + sum(funnel.get(e, 0) for e in FLOOR_ENDINGS)
    return {
        'fte': (run['failure_to_enroll']['count'], run['failure_to_enroll']['of']),
        'fta': (refused, probes),
        'fr': (run['false_reject']['count'], run['false_reject']['of']),
        'fa': (run['false_accept']['count'], run['false_accept']['of']),
        # Genuine probes (acquired or not) whose every chance ended before the decision.
        'floor': (floor, probes) if funnel else None,
        'funnel': funnel,
        'enroll_ms': (run['enroll_ms_per_sample']['mean'], run['enroll_ms_per_sample']['p95']),
        'identify_ms': (run['identify_ms_per_attempt_1_template']['mean'],
                        run['identify_ms_per_attempt_1_template']['p95']),
        'probe_refusals': run.get('probe_refusals', {}),
    }


def pooled(rows):
    out = {}
    for key in ('fte', 'fta', 'fr', 'fa', 'floor'):
        if any(r[key] is None for r in rows):
            out[key] = None
            continue
        out[key] = (sum(r[key][0] for r in rows), sum(r[key][1] for r in rows))
    out['funnel'] = {}
    for r in rows:
        for e, n in r['funnel'].items():
            out['funnel'][e] = out['funnel'].get(e, 0) + n
    out['enroll_ms'] = out['identify_ms'] = None
    out['probe_refusals'] = {}
    for r in rows:
        for c, n in r['probe_refusals'].items():
            out['probe_refusals'][c] = out['probe_refusals'].get(c, 0) + n
    return out


def figures_table(rows):
    lines = ['| set | FTE | FTA | FR | FA | floor | enroll ms / sample (mean, p95) | identify ms / attempt (mean, p95) |',
             '|---|---|---|---|---|---|---|---|']
    for label, c in rows:
        times = [f'{c[k][0]:.1f}, {c[k][1]:.1f}' if c[k] else '' for k in ('enroll_ms', 'identify_ms')]
        floor = rate(*c['floor']) if c['floor'] else ''
        lines.append(f'| {label} | {rate(*c["fte"])} | {rate(*c["fta"])} | {rate(*c["fr"])} | {rate(*c["fa"])} | '
                     f'{floor} | {times[0]} | {times[1]} |')
    return lines


def funnel_table(rows):
    """Genuine probes by where they ended, one column per row of the figures."""
    endings = ['not acquired']
    for _, c in rows:
        for e in c['funnel']:
            if e not in endings:
                endings.append(e)
    lines = ['| genuine probes ended at | ' + ' | '.join(label for label, _ in rows) + ' |',
             '|---|' + '---|' * len(rows)]
    for e in endings:
        cells = []
        for _, c in rows:
            n = c['fta'][0] if e == 'not acquired' else c['funnel'].get(e, 0)
            cells.append(f'{n} ({100 * n / max(c["fta"][1], 1):.1f} %)' if n else '0')
        if any(cell != '0' for cell in cells):
            lines.append(f'| {e} | ' + ' | '.join(cells) + ' |')
    lines.append('| genuine probes | ' + ' | '.join(str(c['fta'][1]) for _, c in rows) + ' |')
    return lines


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('results', nargs='+', help='LABEL=RESULT.json')
    ap.add_argument('--run', help='keep only this run of each file (synthetic, as_cut, mapped)')
    ap.add_argument('--pool', help='add a pooled row per first word of the labels, named this')
    args = ap.parse_args()
    rows = []
    for item in args.results:
        label, path = item.split('=', 1)
        with open(path) as f:
            result = json.load(f)
        for name, run in result.items():
            if not isinstance(run, dict) or 'false_reject' not in run or (args.run and name != args.run):
                continue
            rows.append((f'{label} ({name})' if not args.run else label, counts(run)))
    if args.pool:
        groups = {}
        for label, c in rows:
            groups.setdefault(label.split()[0], []).append(c)
        rows += [(f'{group} {args.pool}', pooled(cs)) for group, cs in groups.items()]
    print('\n'.join(figures_table(rows)))
    print()
    print('\n'.join(funnel_table(rows)))


if __name__ == '__main__':
    sys.exit(main())
