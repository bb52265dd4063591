#!/usr/bin/python3
"""How far two real touches of one finger turn and stretch from each other:
the relative rotation and scale of every pair of the enrollment impressions
(1-4) of the training fingers of the split (the global map of
register.register_global, whose fine step is 0.5 degrees; scales 0.97, 1,
1.03, or finer with --scale-step). Pairs whose map correlates below
--min-score are counted apart (a failed map says nothing about the touch).

    /usr/bin/python3 tools/synth/pair_realism/touch_geometry.py --sets uareu_sample [--jobs 2] \\
        [--scale-step 0.01] [--limit N] [--out pairs.txt]

Prints one line per pair (set, finger, i, j, degrees, scale, score) to
--out and the percentiles of |rotation| and |scale - 1| to the terminal.
"""
import argparse
import itertools
import multiprocessing
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
REPO = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
MANIFEST = os.path.join(REPO, "tools", "train", "decision", "data", "real_split.txt")

import real_pairs  # noqa: E402
import register  # noqa: E402

ENROLLMENT_IMPRESSIONS = (1, 2, 3, 4)


def finger_geometry(job):
    data, db, finger, scales = job
    register.FINE_SCALES = scales
    loaded = {}
    for i in ENROLLMENT_IMPRESSIONS:
        image, mask, _ = real_pairs.load_impression(data, db, finger, i)
        loaded[i] = (image.astype(np.float64), mask)
    rows = []
    for i, j in itertools.combinations(ENROLLMENT_IMPRESSIONS, 2):
        m, score = register.register_global(loaded[i][0], loaded[i][1], loaded[j][0], loaded[j][1])
        rows.append((db, finger, i, j, register.map_angle(m), float(np.sqrt(abs(np.linalg.det(m[:, :2])))), score))
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sets", default=",".join(real_pairs.REAL_SETS))
    ap.add_argument("--data", default=real_pairs.data_root(REPO))
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--scale-step", type=float, default=0.03)
    ap.add_argument("--limit", type=int, default=0, help="the first N fingers only (0: all)")
    ap.add_argument("--min-score", type=float, default=0.25)
    ap.add_argument("--out", default="")
    args = ap.parse_args()
    fingers = real_pairs.read_manifest(MANIFEST, "training", tuple(args.sets.split(",")))
    if args.limit:
        fingers = fingers[:args.limit]
    steps = int(round(0.03 / args.scale_step))
    scales = tuple(1.0 + args.scale_step * k for k in range(-steps, steps + 1))
    jobs = [(args.data, db, finger, scales) for db, finger in fingers]
    rows = []
    with multiprocessing.Pool(args.jobs) as pool:
        for part in pool.imap(finger_geometry, jobs):
            rows.extend(part)
    if args.out:
        with open(args.out, "w") as f:
            for r in rows:
                f.write(" ".join(str(v) for v in r) + "\n")
    kept = [r for r in rows if r[6] >= args.min_score]
    turn = np.abs([r[4] for r in kept])
    stretch = np.abs([r[5] - 1.0 for r in kept])
    print(f"{len(fingers)} fingers, {len(rows)} pairs of impressions, {len(kept)} mapped with score >= {args.min_score}")
    print("|rotation|, degrees, percentiles 50 / 75 / 90 / 95: " +
          " / ".join(f"{v:.1f}" for v in np.percentile(turn, [50, 75, 90, 95])))
    print("|scale - 1|, percentiles 50 / 75 / 90 / 95: " +
          " / ".join(f"{v:.3f}" for v in np.percentile(stretch, [50, 75, 90, 95])) +
          f"; within 0.015: {np.mean(stretch < 0.015):.0%}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
