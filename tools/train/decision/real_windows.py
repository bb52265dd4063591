"""Window pairs of real fingers for the match decision: the pair list of
`kivrel_pair_records list`, cut from the fingers of one part of
tools/train/decision/data/real_split.txt (training or held-out) of the
chosen sets (FVC2002's real sensors by default; uareu_sample and
crossmatch_sample, the same persons on two sensors, with --sets).

The decision needs labelled pairs as a sensor meets them, not a ground-truth
map, so the cut skips the slow registration of tools/synth/pair_realism:
for every pair of impressions i < j of a finger (real sensors only; DB4_B is
synthetic), `PROBES` times a probe window in i and an enrolled window in j,
each centred around its impression's foreground centre (sigma 24 across,
30 down, moved to the nearest valid corner). Genuine pairs therefore span
every overlap from none to full, as touches on a small sensor do. Each probe
also meets `IMPOSTORS` (or --impostors) enrolled windows of other fingers of the same set and
the same part. Windows go through the grey-level mapping to the simulated
sensor's reference, as the realism measurement does, or stay as cut
(--as-cut).

    /usr/bin/python3 tools/train/decision/real_windows.py --part training \\
        --reference REF.txt --out DIR [--impostors N] [--sets DB1_B,DB2_B,DB3_B] [--as-cut] \\
        [--data ../shared/data]

writes DIR/pairs.list and the PGM windows; deterministic for a seed.
"""
import argparse
import hashlib
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, '..', '..', '..'))
sys.path.insert(0, os.path.join(REPO, 'tools', 'synth', 'pair_realism'))

import images  # noqa: E402
import real_pairs  # noqa: E402

SPLIT = os.path.join(HERE, 'data', 'real_split.txt')
SEED = 20261216
PROBES = 2       # probe windows per pair of impressions
IMPOSTORS = 3    # enrolled windows of other fingers per probe


def finger_hash(data, db, finger):
    """SHA-256 of a finger's impressions, concatenated in order (data: the
    data root)."""
    h = hashlib.sha256()
    for k in range(1, real_pairs.impressions(db) + 1):
        with open(os.path.join(real_pairs.set_folder(data, db), f'{finger}_{k}.pgm'), 'rb') as f:
            h.update(f.read())
    return h.hexdigest()


def check_finger(data, db, finger, want):
    """The finger's impressions must be the ones the split names."""
    if finger_hash(data, db, finger) != want:
        sys.exit(f'{db} {finger}: impressions differ from {SPLIT}')


def split_hashes():
    out = {}
    for line in open(SPLIT):
        if line.startswith('#') or not line.strip():
            continue
        db, finger, _, sha = line.split()[:4]
        out[(db, int(finger))] = sha
    return out


def cut_finger(data, db, finger, rng):
    """(probe window, enrolled window, probe impression, enrolled impression)
    of one finger."""
    count = real_pairs.impressions(db)
    shots = [real_pairs.load_impression(data, db, finger, k) for k in range(1, count + 1)]
    out = []
    for i in range(count):
        for j in range(i + 1, count):
            a, ma, sa = shots[i]
            b, mb, sb = shots[j]
            for _ in range(PROBES):
                pc = real_pairs.probe_corner(rng, ma, sa)
                ec = real_pairs.probe_corner(rng, mb, sb)
                if pc is None or ec is None:
                    continue
                (pl, pt), (el, et) = pc, ec
                out.append((a[pt:pt + images.WINDOW_H, pl:pl + images.WINDOW_W].copy(),
                            b[et:et + images.WINDOW_H, el:el + images.WINDOW_W].copy(), i + 1, j + 1))
    return out


def write(folder, reference, fingers, cuts, rng, impostors=IMPOSTORS):
    """Writes the windows (mapped onto reference, or as cut where reference
    is None) and the pair list."""
    os.makedirs(folder, exist_ok=True)
    lines = []
    n = 0
    names = []   # (db, finger, enrolled impression, enrolled window file) of every genuine pair
    for (db, finger), pairs in zip(fingers, cuts):
        for probe, enrolled, pi, ei in pairs:
            p_name = os.path.join(folder, f'w{n:05d}_p.pgm')
            e_name = os.path.join(folder, f'w{n:05d}_e.pgm')
            images.write_pgm(p_name, probe if reference is None else images.specify_histogram(probe, reference))
            images.write_pgm(e_name, enrolled if reference is None else images.specify_histogram(enrolled, reference))
            names.append((db, finger, pi, ei, p_name, e_name))
            n += 1
    for db, finger, pi, ei, p_name, e_name in names:
        others = [k for k, q in enumerate(names) if q[0] == db and q[1] != finger]
        chosen = [int(k) for k in rng.choice(others, size=min(impostors, len(others)), replace=False)] \
            if others else []
        decoy = names[chosen[0]][5] if chosen else '-'
        lines.append(f'{p_name} {e_name} {decoy} real {db} {finger} {pi} {finger} {ei} 1 0 0 1 0 0 0 1 0')
        for k in chosen:
            q = names[k]
            lines.append(f'{p_name} {q[5]} - real {db} {finger} {pi} {q[1]} {q[3]} 0 0 0 0 0 0 0 0 0')
    path = os.path.join(folder, 'pairs.list')
    with open(path, 'w') as f:
        f.write('\n'.join(lines) + '\n')
    return path, len(names), len(lines) - len(names)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--part', choices=['training', 'held-out'], required=True)
    ap.add_argument('--reference', help='grey-level reference of kivrel_pair_records reference (not with --as-cut)')
    ap.add_argument('--out', required=True)
    ap.add_argument('--impostors', type=int, default=IMPOSTORS,
                    help=f'enrolled windows of other fingers per probe (default {IMPOSTORS})')
    ap.add_argument('--sets', default=','.join(real_pairs.REAL_SETS),
                    help='comma-separated real sets (default: FVC2002\'s real sensors)')
    ap.add_argument('--as-cut', action='store_true', help='write the windows as cut, not mapped')
    # A worktree does not lie beside ../shared: KIVREL_DATA names the data root then.
    ap.add_argument('--data', default=real_pairs.data_root(REPO), help='the data root (fvc2002/ and the other sets)')
    args = ap.parse_args()
    if not args.as_cut and not args.reference:
        sys.exit('real_windows.py: --reference is needed unless --as-cut')
    sets = args.sets.split(',')
    unknown = [s for s in sets if s not in real_pairs.ALL_REAL_SETS]
    if unknown:
        sys.exit(f'real_windows.py: not a real set: {", ".join(unknown)}')
    fingers = real_pairs.read_manifest(SPLIT, args.part, sets)
    offset = 0 if args.part == 'training' else 1
    rng = np.random.default_rng([SEED, offset])
    hashes = split_hashes()
    for db, finger in fingers:
        check_finger(args.data, db, finger, hashes[(db, finger)])
    cuts = [cut_finger(args.data, db, finger, rng) for db, finger in fingers]
    reference = None if args.as_cut else images.read_reference(args.reference)
    path, genuine, impostor = write(args.out, reference, fingers, cuts, rng, args.impostors)
    print(f'{args.part}: {len(fingers)} fingers, {genuine} genuine and {impostor} impostor pairs -> {path}')


if __name__ == '__main__':
    main()
