#!/usr/bin/python3
"""What reaches the match decision at the system level, and what the decision
does there: record files of kivrel_system_records (one row per attempt of a
pair match inside an identification) read with the committed values.

For each file: identification attempts and the pair matches and records that
reached the decision, by class; the share of records whose decision the
Python reference gives under each ic_type and mode word (the identification
sets the mode word itself; the one that agrees throughout is the one it ran
under); the pair matches each path accepted; and what the reject lists and
the false-accept tables remove of the accepts (train.removals). Then,
over all files, what the trained rows of each list and table remove on
their own (the decisions with them against those without them).

    /usr/bin/python3 tools/train/decision/system_report.py FILE.csv... [--values trained_values.json]

Prints Markdown.
"""
import argparse
import copy
import json
import os
import sys

import numpy as np

import given
import records
import train

HERE = os.path.dirname(os.path.abspath(__file__))


def attempts(path):
    """Identification attempts with at least one record, and those accepted, by class."""
    rows = records.read_rows(path)
    seen = {}
    for r in rows:
        key = (r['probe_finger'], r['probe_impression'], r['enrolled_finger'])
        seen[key] = (r['genuine'] == '1', int(r['attempt_level']) > 0)
    out = {True: [0, 0], False: [0, 0]}
    for genuine, accepted in seen.values():
        out[genuine][0] += 1
        out[genuine][1] += accepted
    return out


def agreement(rs, params, paths):
    out = []
    for ic in (1, 2):
        for g_td in (0, 1):
            sim = train.Simulation(params, rs, paths, ic, g_td)
            out.append((ic, g_td, float((sim.final == rs.meta['decision']).mean()) if len(rs) else 1.0))
    return out


def accepts_by_path(rs, paths):
    """Pair matches accepted (their last attempt's decision above 0), by the path of that attempt."""
    out = {}
    last = {}
    for k, pair in enumerate(rs.meta['pair']):
        last[int(pair)] = k
    for k in last.values():
        if rs.meta['final_decision'][k] > 0:
            key = (paths[k], bool(rs.genuine[k]))
            out[key] = out.get(key, 0) + 1
    return out


def trained_parts(params):
    """(label, ic_types, params with that part's trained rows left out) for
    every reject list and false-accept table that holds trained rows."""
    out = []
    for name in ('b', 'a'):
        head, tail = train.given_list_rows(name)
        rows = params['list_' + name]
        if len(rows) > len(head) + len(tail):
            p = copy.deepcopy(params)
            p['list_' + name] = head + tail
            out.append((f'reject list {name.upper()} ({len(rows) - len(head) - len(tail)} trained rows)', (1, 2), p))
    for ic in (1, 2):
        for name, *_ in given.FAR_SLOTS:
            shown = given.FAR_SHOWN_IC1.get(name) if ic == 1 else None
            rows = params['far'][str(ic)].get(name, [])
            kept = [list(shown)] if shown else []
            if len(rows) > len(kept):
                p = copy.deepcopy(params)
                p['far'][str(ic)][name] = kept
                out.append((f'ic_type {ic} {name} ({len(rows) - len(kept)} trained rows)', (ic,), p))
    return out


def part_removals(rs, params):
    """Per list and table with trained rows: the accepts (records) its trained
    rows remove or demote, by class, under mode words 0 and 1 of the ic_types
    it serves (the decisions with the part against those without it)."""
    paths = train.routes(rs)
    cache = {}

    def final(p, key, ic, g_td):
        if (key, ic, g_td) not in cache:
            cache[(key, ic, g_td)] = train.Simulation(p, rs, paths, ic, g_td).final
        return cache[(key, ic, g_td)]

    lines = []
    for label, ics, without in trained_parts(params):
        for ic in ics:
            row = [label, ic]
            for g_td in (0, 1):
                full, bare = final(params, 'full', ic, g_td), final(without, label, ic, g_td)
                for cls in (True, False):
                    sel = rs.genuine == cls
                    row.append((int(((bare > 0) & (full == 0) & sel).sum()),
                                int(((bare == 1) & (full == 2) & sel).sum())))
            lines.append(row)
    return lines


def part_table(files, params, md):
    """The Markdown table of part_removals over the records of files together."""
    rs = records.concatenate([records.read_csv(p) for p in files])
    rs = rs.subset(rs.filled)
    md.append(f'{train.describe(rs.genuine)}; accepts removed / demoted, under mode word 0 and mode word 1:')
    md.append('')
    md.append('| list or table | ic_type | genuine, mode word 0 | impostor, mode word 0 | genuine, mode word 1 | '
              'impostor, mode word 1 |')
    md.append('|---|---|---|---|---|---|')
    lines = part_removals(rs, params)
    for label, ic, g0, i0, g1, i1 in lines:
        md.append(f'| {label} | {ic} | ' + ' | '.join(f'{r} / {d}' for r, d in (g0, i0, g1, i1)) + ' |')
    if not lines:
        md.append('| no trained rows | | | | | |')
    md.append('')


def report(path, params, md):
    rs = records.read_csv(path)
    rs = rs.subset(rs.filled)
    paths = train.routes(rs)
    a = attempts(path)
    md.append(f'#### {os.path.basename(path)}')
    md.append('')
    for cls, name in ((True, 'genuine'), (False, 'impostor')):
        sel = rs.genuine == cls
        pairs = len(set(int(p) for p in rs.meta['pair'][sel]))
        md.append(f'- {name}: {a[cls][0]} attempts that reached the decision ({a[cls][1]} accepted), {pairs} pair '
                  f'matches, {int(sel.sum())} records ({int((sel & (rs.pass_ != 0)).sum())} of the rematch)')
    agree = agreement(rs, params, paths)
    md.append('- the reference gives the matcher\'s decision for ' + ', '.join(
        f'{100 * v:.1f} % under ic_type {ic}, mode word {g}' for ic, g, v in agree) + ' of the records')
    by_path = accepts_by_path(rs, paths)
    md.append('- accepted pair matches by path (genuine / impostor): ' + (', '.join(
        f'{p}: {by_path.get((p, True), 0)} / {by_path.get((p, False), 0)}'
        for p in sorted({p for p, _ in by_path}, key=str)) or 'none'))
    md.append('')
    md.append('| ic_type | mode word | genuine accepted | genuine accepts removed by lists / tables, demoted by '
              'tables | impostor accepted | impostor accepts removed by lists / tables, demoted by tables |')
    md.append('|---|---|---|---|---|---|')
    lines, _ = train.removals(rs, params)
    for ic, g_td, ga, gl, gt, gd, ia, il, it, idm in lines:
        md.append(f'| {ic} | {g_td} | {ga} | {gl} / {gt}, {gd} | {ia} | {il} / {it}, {idm} |')
    md.append('')


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('files', nargs='+')
    ap.add_argument('--values', default=os.path.join(HERE, 'trained_values.json'))
    args = ap.parse_args()
    with open(args.values) as f:
        params = json.load(f)
    md = []
    for path in args.files:
        report(path, params, md)
    md.append('#### Each list and table with trained rows, all files')
    md.append('')
    part_table(args.files, params, md)
    print('\n'.join(md))


if __name__ == '__main__':
    sys.exit(main())
