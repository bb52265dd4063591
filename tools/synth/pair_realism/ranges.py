#!/usr/bin/python3
"""The simulator's appearance ranges against real sets: per window the fine
noise, sharpness, ridge share (duty) and mean grey of the foreground, per
genuine pair the change of ridge share and of sharpness between the two
touches (appearance.py, the same code on both sides), and, as cut, the
grey levels of ridges and valleys (the 5th and 95th percentile of a
window's foreground). Quantiles per set, so that a real set that lies
outside what the simulator draws shows.

    /usr/bin/python3 tools/synth/pair_realism/ranges.py NAME=LIST [NAME=LIST ...] [--markdown]

Each LIST is a pair list of kivrel_pair_records (`synthetic --windows DIR`
writes DIR/pairs.list; tools/train/decision/real_windows.py writes the real
ones, mapped or --as-cut); its genuine pairs are measured, grouped by the
list's set column (the db field; synthetic pairs carry the simulator's
own). Registration is not needed: no measure here compares the two
windows pixel by pixel.
"""
import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import appearance  # noqa: E402
import images  # noqa: E402

QUANTILES = (0.1, 0.5, 0.9)
MEASURES = [('noise', 'fine noise (grey levels)'), ('sharpness', 'sharpness (finest band / ridge band)'),
            ('duty', 'ridge share'), ('mean', 'mean grey of the foreground'),
            ('ridge_grey', 'ridge grey (5th percentile)'), ('valley_grey', 'valley grey (95th percentile)'),
            ('duty_diff', 'ridge share change between two touches'),
            ('sharpness_diff', 'sharpness change between two touches')]


def grey_levels(w):
    """(ridge grey, valley grey): the 5th and 95th percentile of the
    window's foreground."""
    mask = images.foreground(w).astype(bool)
    values = w[mask] if mask.sum() >= 200 else w.reshape(-1)
    return float(np.percentile(values, 5)), float(np.percentile(values, 95))


def measure(path):
    """{set: {measure: values}} of the genuine pairs of a pair list."""
    cache = {}

    def window(name):
        if name not in cache:
            w = images.read_pgm(name)
            m = appearance.window_measures(w)
            m['ridge_grey'], m['valley_grey'] = grey_levels(w)
            cache[name] = m
        return cache[name]

    out = {}
    for p in appearance.read_list(path):
        if not p['genuine']:
            continue
        a, b = window(p['probe']), window(p['enrolled'])
        row = out.setdefault(p['db'], {k: [] for k, _ in MEASURES})
        for k, _ in MEASURES[:6]:
            row[k] += [a[k], b[k]]
        row['duty_diff'].append(abs(a['duty'] - b['duty']))
        row['sharpness_diff'].append(abs(a['sharpness'] - b['sharpness']))
    return out


def cell(values):
    q = np.quantile(np.asarray(values, dtype=np.float64), QUANTILES)
    return ' / '.join(f'{v:.3g}' for v in q)


def table(groups):
    """Markdown: one row per measure, one column per (list, set)."""
    names = list(groups)
    lines = ['| measure (10th / 50th / 90th percentile) | ' + ' | '.join(names) + ' |',
             '|---|' + '---|' * len(names)]
    for key, label in MEASURES:
        lines.append(f'| {label} | ' + ' | '.join(cell(groups[n][key]) for n in names) + ' |')
    lines.append('| windows (two per genuine pair) | ' + ' | '.join(str(len(groups[n]['noise'])) for n in names)
                 + ' |')
    return '\n'.join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('lists', nargs='+', help='NAME=LIST')
    args = ap.parse_args()
    groups = {}
    for item in args.lists:
        name, path = item.split('=', 1)
        for db, values in measure(path).items():
            groups[f'{name} {db}'] = values
    print(table(groups))


if __name__ == '__main__':
    main()
