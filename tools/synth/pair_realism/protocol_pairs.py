#!/usr/bin/python3
"""Genuine and impostor match records of synthetic window pairs against real
ones cut the protocol's way, per real set and pooled.

    /usr/bin/python3 tools/synth/pair_realism/protocol_pairs.py --synthetic SYN.csv --real REAL.csv \\
        [--label NAME] [--json OUT.json]

SYN.csv: `kivrel_pair_records synthetic --placement protocol` (both touches
of a pair around the finger's centre); REAL.csv: `kivrel_pair_records list`
of the pairs `tools/train/decision/real_windows.py` cuts (both windows
around their impression's foreground centre, no registration). Neither
side is binned by overlap (the real side has none), so both must be placed
the same way. Per real set and pooled (every set weighing the same, so that
the largest set does not stand for all; also every pair weighing the
same): the share of pairs whose first
attempt fills a record, and for each field the two-sample
Kolmogorov-Smirnov distance and the medians; `consensus` over every pair,
the record fields over the filled records.
"""
import argparse
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import real_pairs  # noqa: E402
import report  # noqa: E402

FIELDS = ["consensus", "numRe", "score", "simin", "simre"]
POOLED = "pooled"                  # every set weighing the same
POOLED_BY_PAIRS = "pooled by pairs"  # every pair weighing the same (the large sets lead)


def weighted_cdf(values, weights, grid):
    order = np.argsort(values, kind="stable")
    v, w = values[order], np.cumsum(weights[order])
    k = np.searchsorted(v, grid, side="right")
    return np.where(k > 0, w[np.maximum(k - 1, 0)], 0.0) / w[-1]


def weighted_ks(a, wa, b, wb):
    if len(a) == 0 or len(b) == 0:
        return np.nan
    grid = np.union1d(a, b)
    return float(np.abs(weighted_cdf(a, wa, grid) - weighted_cdf(b, wb, grid)).max())


def weighted_median(values, weights):
    if len(values) == 0:
        return np.nan
    order = np.argsort(values, kind="stable")
    c = np.cumsum(weights[order])
    return float(values[order][np.searchsorted(c, 0.5 * c[-1])])


def field_values(d, field):
    """The field's values and their weights: consensus of every pair, the
    others of the filled records."""
    keep = np.ones(len(d["filled"]), bool) if field in report.ALL_PAIRS_FIELDS else d["filled"]
    return d[field][keep], d["weight"][keep]


def compare(syn, real):
    row = {"n_syn": int(len(syn["filled"])), "n_real": int(len(real["filled"])),
           "filled_syn": float(np.average(syn["filled"], weights=syn["weight"])),
           "filled_real": float(np.average(real["filled"], weights=real["weight"]))}
    for f in FIELDS:
        a, wa = field_values(syn, f)
        b, wb = field_values(real, f)
        row["ks_" + f] = weighted_ks(a, wa, b, wb)
        row["med_syn_" + f] = weighted_median(a, wa)
        row["med_real_" + f] = weighted_median(b, wb)
    return row


def with_weight(d, weight):
    d = dict(d)
    d["weight"] = np.full(len(d["filled"]), weight)
    return d


def pooled(parts):
    """The sets' pairs together, each set weighing one in all."""
    parts = [with_weight(p, 1.0 / len(p["filled"])) for p in parts if len(p["filled"])]
    return {k: np.concatenate([p[k] for p in parts]) for k in parts[0]}


def measure(syn_csv, real_csv):
    syn = report.read_csv(syn_csv)
    real = report.read_csv(real_csv)
    out = {}
    for genuine, kind in ((1, "genuine"), (0, "impostor")):
        s = with_weight(report.select(syn, syn["genuine"] == genuine), 1.0)
        r = report.select(real, real["genuine"] == genuine)
        per_set = {db: with_weight(report.select(r, r["db"] == db), 1.0) for db in real_pairs.ALL_REAL_SETS
                   if (r["db"] == db).any()}
        rows = {db: compare(s, d) for db, d in per_set.items()}
        rows[POOLED] = compare(s, pooled(list(per_set.values())))
        rows[POOLED_BY_PAIRS] = compare(s, with_weight(r, 1.0))
        out[kind] = rows
    return out


def fmt(v, digits=3):
    return "-" if v is None or (isinstance(v, float) and np.isnan(v)) else f"{v:.{digits}g}"


def markdown(result, label=""):
    lines = []
    for kind, rows in result.items():
        lines.append(f"#### {kind} pairs{(' (' + label + ')') if label else ''}\n")
        lines.append("| real set | pairs syn / real | filled syn / real | "
                     + " | ".join(f"{f} KS (median syn / real)" for f in FIELDS) + " |")
        lines.append("|---|---|---|" + "---|" * len(FIELDS))
        for db, r in rows.items():
            cells = [f"{r['ks_' + f]:.2f} ({fmt(r['med_syn_' + f])} / {fmt(r['med_real_' + f])})" for f in FIELDS]
            lines.append(f"| {db} | {r['n_syn']} / {r['n_real']} | {100 * r['filled_syn']:.1f} % / "
                         f"{100 * r['filled_real']:.1f} % | " + " | ".join(cells) + " |")
        lines.append("")
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--synthetic", required=True, help="records of kivrel_pair_records synthetic --placement protocol")
    ap.add_argument("--real", required=True, help="records of kivrel_pair_records list on real_windows.py's pairs")
    ap.add_argument("--label", default="")
    ap.add_argument("--json", help="also write the figures as JSON")
    args = ap.parse_args()
    result = measure(args.synthetic, args.real)
    print(markdown(result, args.label))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(result, f, indent=1)


if __name__ == "__main__":
    main()
