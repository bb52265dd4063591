#!/usr/bin/python3
"""How the matcher sees synthetic and real window pairs, side by side.

    /usr/bin/python3 tools/synth/pair_realism/run.py cut --work DIR [--data ../shared/data/fvc2002]
    /usr/bin/python3 tools/synth/pair_realism/run.py measure --work DIR --tool build/rel/bin/kivrel_pair_records \\
        --label after
    /usr/bin/python3 tools/synth/pair_realism/run.py report --work DIR --labels before,after --docs docs

cut:     registers every pair of impressions of the manifest's training
         fingers and cuts real window pairs (DIR/real_cut.npz); slow (about
         half an hour on four cores), done once.
measure: the simulator's grey-level reference, synthetic pairs, the real
         pairs through the grey-level mapping to that reference, their match
         records (DIR/LABEL/*.csv) and the appearance measures of the
         windows (DIR/LABEL/appearance.npz).
report:  the distributions side by side, binned by overlap, with the
         tolerance check; PNG plots and a Markdown summary in --docs.
"""
import argparse
import multiprocessing
import os
import subprocess
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
REPO = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
MANIFEST = os.path.join(REPO, "tools", "train", "decision", "data", "fvc2002_split.txt")

import real_pairs  # noqa: E402

CUT_SEED = 20261214
PROBES_PER_IMPRESSION_PAIR = 3
IMPOSTORS_PER_PROBE = 3


def _cut_one(job):
    data, db, finger = job
    pairs = real_pairs.finger_pairs(data, db, finger, PROBES_PER_IMPRESSION_PAIR, CUT_SEED)
    print(f"  {db} {finger}: {len(pairs)} pairs", flush=True)
    return pairs


def cut(args):
    fingers = real_pairs.read_manifest(MANIFEST, "training")
    jobs = [(args.data, db, f) for db, f in fingers]
    with multiprocessing.Pool(args.jobs) as pool:
        results = pool.map(_cut_one, jobs, chunksize=1)
    pairs = [p for r in results for p in r]
    partners = real_pairs.impostor_partners(pairs, IMPOSTORS_PER_PROBE, CUT_SEED + 1)
    os.makedirs(args.work, exist_ok=True)
    real_pairs.save(os.path.join(args.work, "real_cut.npz"), pairs, partners)
    print(f"cut: {len(pairs)} genuine pairs of {len(fingers)} fingers -> {args.work}/real_cut.npz")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("cut")
    p.add_argument("--work", required=True)
    p.add_argument("--data", default=os.path.join(REPO, "..", "shared", "data", "fvc2002"))
    p.add_argument("--jobs", type=int, default=4)
    args = parser.parse_args()
    {"cut": cut}[args.command](args)


if __name__ == "__main__":
    main()
