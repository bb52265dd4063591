#!/usr/bin/python3
"""How the matcher sees synthetic and real window pairs, side by side.

    /usr/bin/python3 tools/synth/pair_realism/run.py cut --work DIR [--data ../shared/data]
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
MANIFEST = os.path.join(REPO, "tools", "train", "decision", "data", "real_split.txt")

import appearance  # noqa: E402
import images  # noqa: E402
import real_pairs  # noqa: E402
import report  # noqa: E402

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


def run_tool(command):
    print("  " + " ".join(command), flush=True)
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)


def measure(args):
    out = os.path.join(args.work, args.label)
    os.makedirs(out, exist_ok=True)
    reference = args.reference or os.path.join(out, "reference.txt")
    have = lambda name: args.reuse and os.path.exists(os.path.join(out, name))
    if not args.reference and not have("reference.txt"):
        run_tool([args.tool, "reference", "--out", reference, "--touches", "4000", "--seed", "1"])
    cut = dict(np.load(os.path.join(args.work, "real_cut.npz")))
    # The synthetic pairs meet the real pairs' relative rotations: the
    # comparison is of appearance, not of how far touches turn.
    rotations = os.path.join(out, "real_rotations.txt")
    np.savetxt(rotations, cut["rotation"], fmt="%.2f")
    if not have("synthetic.csv"):
        run_tool([args.tool, "synthetic", "--csv", os.path.join(out, "synthetic.csv"), "--fingers", str(args.fingers),
                  "--pairs", str(args.pairs), "--impostors", "3", "--seed", str(args.seed), "--rotations", rotations,
                  "--windows", os.path.join(out, "synthetic_windows")])
    real_list = real_pairs.write_list(cut, images.read_reference(reference), os.path.join(out, "real_windows"))
    run_tool([args.tool, "list", "--in", real_list, "--csv", os.path.join(out, "real.csv")])
    for side, path in (("synthetic", os.path.join(out, "synthetic_windows", "pairs.list")), ("real", real_list)):
        if side == "synthetic" and have("appearance_synthetic.npz"):
            continue
        np.savez(os.path.join(out, f"appearance_{side}.npz"), **appearance.measure_list(path))
    print(f"measure: {out}")


def write_report(args):
    labels = args.labels.split(",")
    labelled = {label: report.sides(args.work, label) for label in labels}
    os.makedirs(args.docs, exist_ok=True)
    report.plot_genuine(labelled, os.path.join(args.docs, "synthetic-vs-real-pairs-genuine.png"))
    report.plot_impostor(labelled, os.path.join(args.docs, "synthetic-vs-real-pairs-impostor.png"))
    report.plot_repeatability(labelled, os.path.join(args.docs, "synthetic-vs-real-pairs-repeatability.png"))
    report.plot_appearance(args.work, labels, os.path.join(args.docs, "synthetic-vs-real-pairs-appearance.png"))
    text = report.markdown(labelled) + "\n#### Appearance\n\n" + report.appearance_table(args.work, labels)
    with open(os.path.join(args.work, "report.md"), "w") as f:
        f.write(text)
    print(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("cut")
    p.add_argument("--work", required=True)
    p.add_argument("--data", default=real_pairs.data_root(REPO), help="the data root (fvc2002/ and the other sets)")
    p.add_argument("--jobs", type=int, default=4)
    p = sub.add_parser("measure")
    p.add_argument("--work", required=True)
    p.add_argument("--tool", required=True)
    p.add_argument("--label", required=True)
    p.add_argument("--reference", help="the grey-level reference (default: made by the tool)")
    p.add_argument("--fingers", type=int, default=60)
    p.add_argument("--pairs", type=int, default=12)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--reuse", action="store_true", help="keep the reference and synthetic pairs already measured")
    p = sub.add_parser("report")
    p.add_argument("--work", required=True)
    p.add_argument("--labels", default="before,after")
    p.add_argument("--docs", default=os.path.join(REPO, "docs"))
    args = parser.parse_args()
    {"cut": cut, "measure": measure, "report": write_report}[args.command](args)


if __name__ == "__main__":
    main()
