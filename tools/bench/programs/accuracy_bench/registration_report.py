#!/usr/bin/python3
"""Whether the enrolled views of a finger register to each other.

Reads the JSON of kivrel_accuracy_bench runs made with --registrations and
prints, per run:

- every registration's match against each component of the store before it,
  by the overlap of the new sample with the component's views: for synthetic
  fingers the true overlap (the largest with one of its views); for cut
  windows the nominal overlap of their cells (the windows' centres 32
  pixels apart across and 40 down, jitter and moves to a valid window
  ignored), split into pairs cut
  from one impression (the same pixels: the overlap holds to the jitter)
  and pairs from two impressions (the impressions' foreground centres
  stand for the same finger point: a rough overlap);
- how those matches ended: joined (the component match's strong result, the
  only one registration joins on), weak (the pair match accepted weakly and
  the component's fusion left it weak), a decision step, a dissimilarity
  above the bound, fewer than 5 consensus points;
- for cut windows, how many registrations joined a component holding an
  overlapping window cut from the same impression (the same touch, pixel
  for pixel), and how often the registrations whose store held no such
  window joined: the real counterpart of a synthetic finger, whose every
  sample is a touch of its own;
- per finger its views, components and views alone, registrations that
  joined, refusals of an area already enrolled, and false rejects, and the
  false rejects of the fingers grouped by those refusals.

    /usr/bin/python3 tools/bench/programs/accuracy_bench/registration_report.py RUN.json [RUN.json ...]
"""
import argparse
import json
import sys

REACH = {0: 'no pair match', 1: 'fewer than 5 consensus points', 2: 'rematch without gain',
         3: 'dissimilarity above 0.4', 4: 'decision', 5: 'pair accepted'}
BINS = [(-1.0, 0.0, 'none'), (0.0, 0.25, '0-25 %'), (0.25, 0.5, '25-50 %'), (0.5, 0.75, '50-75 %'),
        (0.75, 1.01, '75-100 %')]
ROWS = 4  # the inner grid's rows; the ring's rows -1 and 4 are cut from impressions 1 and 4


def nominal_overlap(a, b):
    """The overlap of two cells' windows, their centres 32 pixels apart
    across and 40 down per cell."""
    dx, dy = 32 * abs(a[0] - b[0]), 40 * abs(a[1] - b[1])
    return max(0, 64 - dx) / 64 * max(0, 80 - dy) / 80


def impression(cell):
    """The impression (0-3) a cell's row is cut from."""
    return min(max(cell[1], 0), ROWS - 1)


def same_impression_neighbour(r, c, cells):
    """Whether component c holds a window cut from the registered window's
    impression that overlaps it (nominally); None for synthetic fingers,
    whose every view is a touch of its own."""
    if any(x >= 0 for x in c.get('true_overlap', [])):
        return None
    here = (r['column'], r['row'])
    return any(v < len(cells) and here[1] >= -1 and cells[v][1] >= -1 and impression(here) == impression(cells[v])
               and nominal_overlap(here, cells[v]) > 0 for v in c['views'])


def outcome(c):
    if c['result'] == 1:
        return 'joined (strong)'
    if c['result'] == 2:
        return 'weak, not joined'
    if c['reach'] == 5:
        return 'pair accepted, fusion 0'
    if c['reach'] == 4:
        return 'decision: ' + c['step']
    return REACH.get(c['reach'], '?')


def bin_of(x):
    for lo, hi, name in BINS:
        if x is None:
            return 'unknown'
        if (x <= 0 and lo < 0) or (lo < x <= hi and lo >= 0):
            return name
    return 'unknown'


def table(title, counts):
    if not counts:
        return
    outcomes = sorted({o for b in counts.values() for o in b})
    order = [b for _, _, b in BINS] + ['unknown']
    bins = [b for b in order if b in counts]
    print(f'\n{title}')
    print('| outcome | ' + ' | '.join(bins) + ' |')
    print('|---|' + '---|' * len(bins))
    totals = {b: sum(counts[b].values()) for b in bins}
    for o in outcomes:
        cells = []
        for b in bins:
            n = counts[b].get(o, 0)
            cells.append(f'{n} ({100.0 * n / totals[b]:.0f} %)' if totals[b] else '0')
        print(f'| {o} | ' + ' | '.join(cells) + ' |')
    print('| component matches | ' + ' | '.join(str(totals[b]) for b in bins) + ' |')


def add(counts, key, o):
    counts.setdefault(key, {})
    counts[key][o] = counts[key].get(o, 0) + 1


def read_run(path):
    """The JSON of one run, or None after a line saying why it cannot be read."""
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError) as e:
        print(f'registration_report: {path}: {getattr(e, "strerror", None) or e}', file=sys.stderr)
        return None


def report(path, data):
    for label, run in data.items():
        if not isinstance(run, dict) or 'fingers' not in run:
            continue
        truth, one_impression, two_impressions = {}, {}, {}
        # Registrations of cut windows (enrolled fingers): joined, joined onto
        # a window of the same impression; those with no such window in the
        # store, joined.
        cut = [0, 0, 0, 0, 0]
        fingers = run['fingers']
        for finger in fingers:
            regs = finger.get('registration_list', [])
            cells = [(r['column'], r['row']) for r in regs]
            for r in regs:
                same = [same_impression_neighbour(r, c, cells) for c in r['components']]
                if finger['enrolled'] and r['components'] and not any(x is None for x in same):
                    cut[0] += 1
                    cut[1] += bool(r['joined'])
                    cut[2] += bool(r['joined'] and any(s and c['result'] == 1 for s, c in zip(same, r['components'])))
                    if not any(same):
                        cut[3] += 1
                        cut[4] += bool(r['joined'])
                for c in r['components']:
                    o = outcome(c)
                    overlaps = [x for x in c.get('true_overlap', []) if x >= 0]
                    if overlaps:
                        add(truth, bin_of(max(overlaps)), o)
                        continue
                    best_same, best_other = None, None
                    here = (r['column'], r['row'])
                    for v in c['views']:
                        if v >= len(cells) or here[1] < -1 or cells[v][1] < -1:
                            continue
                        x = nominal_overlap(here, cells[v])
                        if impression(here) == impression(cells[v]):
                            best_same = x if best_same is None else max(best_same, x)
                        else:
                            best_other = x if best_other is None else max(best_other, x)
                    if best_same is not None and best_same > 0:
                        add(one_impression, bin_of(best_same), o)
                    elif best_other is not None:
                        add(two_impressions, bin_of(best_other), o)
        print(f'## {path}: {label}')
        table('Registration against a component, by the true overlap of the sample with its views', truth)
        table('... by the nominal overlap, a view cut from the same impression', one_impression)
        table('... by the nominal overlap, views cut from other impressions only', two_impressions)
        if cut[0]:
            print(f'\nRegistrations of cut windows: {cut[1]} of {cut[0]} joined, {cut[2]} of them onto a component '
                  f'holding an overlapping window of the same impression; with no such window in the store '
                  f'{cut[4]} of {cut[3]} joined ({100.0 * cut[4] / max(cut[3], 1):.1f} %)')
        enrolled = [f for f in fingers if f['enrolled']]
        if not enrolled:
            continue
        n = len(enrolled)
        print(f'\n{n} templates: {sum(f["views"] for f in enrolled) / n:.1f} views, '
              f'{sum(f["components"] for f in enrolled) / n:.1f} components, '
              f'{sum(f["views_alone"] for f in enrolled) / n:.1f} views alone, '
              f'{sum(f["registrations_joined"] for f in enrolled) / n:.1f} registrations joined on average')
        groups = {}
        for f in enrolled:
            key = 'at most 1 same-area refusal' if f['refusals']['same_area'] <= 1 else '2 or more'
            g = groups.setdefault(key, [0, 0, 0, 0, 0])
            g[0] += 1
            g[1] += f['genuine_attempts']
            g[2] += f['false_rejects']
            g[3] += f['components']
            g[4] += f['views']
        print('\n| fingers | count | genuine attempts | false rejects | components per view |')
        print('|---|---|---|---|---|')
        for key, g in sorted(groups.items()):
            print(f'| {key} | {g[0]} | {g[1]} | {g[2]} ({100.0 * g[2] / max(g[1], 1):.1f} %) | '
                  f'{g[3] / max(g[4], 1):.2f} |')
        print()


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('runs', nargs='+', metavar='RUN.json', help='JSON of a kivrel_accuracy_bench --registrations run')
    args = ap.parse_args(argv[1:])
    runs = [read_run(path) for path in args.runs]
    if any(run is None for run in runs):
        return 2
    for path, run in zip(args.runs, runs):
        report(path, run)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
