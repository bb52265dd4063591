#!/usr/bin/python3
"""The share of each matcher stage in a callgrind profile of the speed bench.

    valgrind --tool=callgrind --toggle-collect=speed_profiled_operation \
        --callgrind-out-file=FILE build/prof/bin/kivrel_speed_bench --profile STAGE ...
    /usr/bin/python3 tools/bench/programs/speed_bench/stage_profile.py FILE --count N [--title TEXT]
        [--before OTHER_FILE [--before-count M]]

The bench runs the operations of one stage (an identification attempt
against five fingers, an enrollment sample, ...) inside
speed_profiled_operation, so the profile counts their instructions and
nothing else. This reads the inclusive instruction counts of the functions
that make each stage and prints a Markdown table: instructions per
operation (N operations, the stage's n in the bench's JSON) and the share
of the whole; with --before, a profile of another build's library (the
bench's --library) beside it. A library built with -g (and otherwise as in Release) names
the functions; the counts are those of the instructions the Release build
runs.
"""
import argparse
import collections
import re
import sys

# (depth, label, functions): a row's count is the inclusive count of its
# functions; the rows below a row at a greater depth are parts of it, and
# a row "other" at a depth takes what its parent leaves to the listed parts.
STAGES = [
    (0, "gate: fusion (AntiNoise, Multi_Frame_Average)", ["AntiNoise", "Multi_Frame_Average"]),
    (0, "gate: line removal", ["RemoveLine"]),
    (0, "gate: quality judge", ["imageQualityJudge"]),
    (1, "model C (finger network)", ["AntiFingerCheck50"]),
    (1, "quality and coverage", ["vx_image_quality_coverage"]),
    (1, "other", None),
    (0, "gate: anti-spoof network (matcher record)", ["anti_spoof_cnn"]),
    (0, "wet detection", ["vx_wet_finger_detect"]),
    (0, "preprocessing", ["vx_image_preprocess_1"]),
    (0, "feature extraction", ["vx_extract_feature"]),
    (1, "scale space", ["buildGaussianPyramidEx"]),
    (1, "extrema and duplicates", ["findPeaksExPre", "removeDuplicated"]),
    (1, "main descriptors", ["calcDescriptorsExPre"]),
    (1, "auxiliary descriptors", ["calcDescriptorauxEx"]),
    (1, "descriptor bits", ["median_quantizationLocal", "quantise_udescr"]),
    (1, "other (front end, masks, base level, gradients)", None),
    (0, "template unpacking (matcher record)", ["VornexTemplateUnPack"]),
    (0, "pair matches", ["feature_match_80x64_ml"]),
    (1, "work set-up", ["pair_match_setup"]),
    (1, "coarse pairing", ["coarse_match2_trans", "coarse_match2_trans_rematch"]),
    (1, "triple consensus", ["pair_consensus"]),
    (1, "least-squares refit", ["transRefresh"]),
    (1, "block dissimilarity", ["similar_score"]),
    (1, "alternative refit", ["alternative_refit"]),
    (1, "extension loop", ["extension_loop"]),
    (1, "rematch count", ["keypoints_trans_ex"]),
    (1, "match record", ["fill_match_record"]),
    (1, "decision", ["pair_match_decide"]),
    (1, "false-accept checks", ["pair_match_far_checks"]),
    (1, "other", None),
    (0, "other (registration graph and warps, policy, copies)", None),
]

TOTAL = "speed_profiled_operation"


def read_callgrind(path):
    """Self and inclusive counts per function name (recursion counted once)."""
    names = {}
    self_cost = collections.Counter()
    called_cost = collections.Counter()
    current = callee = None
    pending = False

    def name_of(token):
        m = re.match(r"\((\d+)\)(?: (.*))?", token)
        if not m:
            return token
        if m.group(2) is not None:
            names[m.group(1)] = m.group(2)
        return names[m.group(1)]

    with open(path) as f:
        for line in f:
            if line.startswith("fn="):
                current = name_of(line[3:].strip())
            elif line.startswith("cfn="):
                callee = name_of(line[4:].strip())
            elif line.startswith("calls="):
                pending = True
            elif line[:1].isdigit() or line[:1] in "+-*":
                parts = line.split()
                if len(parts) < 2:
                    continue
                cost = int(parts[1])
                if pending:
                    pending = False
                    if callee != current:
                        called_cost[current] += cost
                else:
                    self_cost[current] += cost
    return {k: self_cost[k] + called_cost[k] for k in set(self_cost) | set(called_cost)}


def count_of(inclusive, functions):
    total = 0
    for name, cost in inclusive.items():
        plain = name.split("(")[0].split(" [")[0].strip()
        if any(plain == f or plain.endswith("::" + f) for f in functions):
            total += cost
    return total


def stage_rows(inclusive, whole):
    """(depth, label, count) for every stage, the "other" rows by difference."""
    rows = []
    parent_at = {}
    listed = collections.Counter()
    for depth, label, functions in STAGES:
        parent = parent_at.get(depth - 1) if depth else None
        if functions is None:
            base = rows[parent][2] if parent is not None else whole
            count = base - listed[parent]
        else:
            count = count_of(inclusive, functions)
        listed[parent] += count
        parent_at[depth] = len(rows)
        rows.append((depth, label, count))
    return rows


def load(path):
    inclusive = read_callgrind(path)
    whole = count_of(inclusive, [TOTAL])
    if whole == 0:
        sys.exit(f"{path}: no instructions inside {TOTAL} (was --profile given to the bench?)")
    return stage_rows(inclusive, whole), whole


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("profile")
    parser.add_argument("--count", type=int, required=True, help="operations in the profile")
    parser.add_argument("--before", help="a profile of the same operations by another build, shown first")
    parser.add_argument("--before-count", type=int, help="operations in that profile (default: --count)")
    parser.add_argument("--title", default="stage")
    args = parser.parse_args()
    after, after_whole = load(args.profile)
    if not args.before:
        print(f"| {args.title} | instructions per operation (M) | share |")
        print("|---|---:|---:|")
        for depth, label, count in after:
            if count > 0:  # a stage this operation does not run is left out
                indent = "&nbsp;&nbsp;&nbsp;&nbsp;" * depth
                print(f"| {indent}{label} | {count / args.count / 1e6:.2f} | {100.0 * count / after_whole:.1f} % |")
        print(f"| **whole** ({args.count} operations) | {after_whole / args.count / 1e6:.2f} | 100 % |")
        return
    before, before_whole = load(args.before)
    n_before = args.before_count or args.count
    print(f"| {args.title} | before (M) | share | after (M) | share | after / before |")
    print("|---|---:|---:|---:|---:|---:|")
    for (depth, label, b), (_, _, a) in zip(before, after):
        if a <= 0 and b <= 0:
            continue
        indent = "&nbsp;&nbsp;&nbsp;&nbsp;" * depth
        bm, am = b / n_before / 1e6, a / args.count / 1e6
        ratio = f"{am / bm:.2f}" if bm > 0.005 else "-"
        print(f"| {indent}{label} | {bm:.2f} | {100.0 * b / before_whole:.1f} % | {am:.2f} | "
              f"{100.0 * a / after_whole:.1f} % | {ratio} |")
    bm, am = before_whole / n_before / 1e6, after_whole / args.count / 1e6
    print(f"| **whole** | {bm:.2f} | 100 % | {am:.2f} | 100 % | **{am / bm:.2f}** |")


if __name__ == "__main__":
    main()
