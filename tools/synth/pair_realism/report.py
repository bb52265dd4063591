"""Synthetic against real pairs: distributions of the match record by
overlap, the tolerance check, plots and a Markdown summary."""
import csv
import os

import numpy as np

BINS = [(0.0, 0.25), (0.25, 0.5), (0.5, 0.75), (0.75, 1.01)]
BIN_NAMES = ["0-25 %", "25-50 %", "50-75 %", "75-100 %"]
# Fields compared. "consensus" is the consensus inlier count of every pair
# (also of those that stop early); the others come from filled records.
ALL_PAIRS_FIELDS = ["consensus"]
RECORD_FIELDS = ["numRe", "score", "overlap", "src", "blk", "en", "Wi", "Lhs", "simin", "simre"]
PLOT_FIELDS = ["consensus", "numRe", "score", "overlap", "src", "simin"]
# The tolerance held, per overlap bin with at least MIN_PAIRS pairs on both
# sides: the two-sample Kolmogorov-Smirnov distance of each field at most
# its KS_TOLERANCE (src and blk are reported, not held: they count pixels
# above a fixed grey level, so they follow each frame's grey histogram, and
# every real window carries the reference histogram by construction of the
# grey-level mapping); the share of filled records within FILLED_TOLERANCE
# and the keypoint repeatability within REPEAT_TOLERANCE.
KS_TOLERANCE = {"consensus": 0.25, "numRe": 0.25, "overlap": 0.25, "simin": 0.25, "simre": 0.25,
                "score": 0.35, "en": 0.35, "Wi": 0.35, "Lhs": 0.35}
FILLED_TOLERANCE = 0.12
REPEAT_TOLERANCE = 0.05
MIN_PAIRS = 30
REAL_SETS = ("DB1_B", "DB2_B", "DB3_B")


def read_csv(path):
    rows = list(csv.DictReader(open(path)))
    out = {}
    for k in rows[0]:
        try:
            out[k] = np.array([float(r[k]) for r in rows])
        except ValueError:
            out[k] = np.array([r[k] for r in rows])
    out["filled"] = out["stop"] == "filled"
    return out


def select(d, mask):
    return {k: v[mask] for k, v in d.items()}


def sides(work, label):
    """Genuine and impostor pairs of the synthetic and the real (DB1-DB3) sets."""
    syn = read_csv(os.path.join(work, label, "synthetic.csv"))
    real = read_csv(os.path.join(work, label, "real.csv"))
    real = select(real, np.isin(real["db"], REAL_SETS))
    return {
        "synthetic genuine": select(syn, syn["genuine"] == 1),
        "synthetic impostor": select(syn, syn["genuine"] == 0),
        "real genuine": select(real, real["genuine"] == 1),
        "real impostor": select(real, real["genuine"] == 0),
    }


def ks(a, b):
    if len(a) == 0 or len(b) == 0:
        return np.nan
    grid = np.union1d(a, b)
    fa = np.searchsorted(np.sort(a), grid, side="right") / len(a)
    fb = np.searchsorted(np.sort(b), grid, side="right") / len(b)
    return float(np.abs(fa - fb).max())


def values(d, field):
    if field in ALL_PAIRS_FIELDS:
        return d[field]
    return d[field][d["filled"]]


def in_bin(d, b):
    lo, hi = BINS[b]
    return select(d, (d["true_overlap"] >= lo) & (d["true_overlap"] < hi))


def repeatability(d):
    n = d["in_overlap"].sum()
    c = d["chance_in"].sum()
    return (d["repeated"].sum() / n if n else np.nan), (d["chance_repeated"].sum() / c if c else np.nan)


def compare(syn, real):
    """Per overlap bin: counts, filled shares, repeatability and the KS
    distance of every field; and whether the tolerance holds."""
    rows, holds = [], True
    for b in range(len(BINS)):
        s, r = in_bin(syn, b), in_bin(real, b)
        row = {"bin": BIN_NAMES[b], "n_syn": len(s["genuine"]), "n_real": len(r["genuine"]),
               "filled_syn": s["filled"].mean() if len(s["filled"]) else np.nan,
               "filled_real": r["filled"].mean() if len(r["filled"]) else np.nan,
               "rep_syn": repeatability(s)[0], "rep_real": repeatability(r)[0],
               "chance_syn": repeatability(s)[1], "chance_real": repeatability(r)[1]}
        for f in ALL_PAIRS_FIELDS + RECORD_FIELDS:
            row["ks_" + f] = ks(values(s, f), values(r, f))
            row["med_syn_" + f] = np.median(values(s, f)) if len(values(s, f)) else np.nan
            row["med_real_" + f] = np.median(values(r, f)) if len(values(r, f)) else np.nan
        row["checked"] = row["n_syn"] >= MIN_PAIRS and row["n_real"] >= MIN_PAIRS
        if row["checked"]:
            row["ks_max"] = float(np.nanmax([row["ks_" + f] for f in KS_TOLERANCE]))
            row["failed"] = [f for f, t in KS_TOLERANCE.items() if not row["ks_" + f] <= t]
            if abs(row["filled_syn"] - row["filled_real"]) > FILLED_TOLERANCE:
                row["failed"].append("filled")
            if abs(row["rep_syn"] - row["rep_real"]) > REPEAT_TOLERANCE:
                row["failed"].append("repeatability")
            row["holds"] = not row["failed"]
            holds = holds and row["holds"]
        rows.append(row)
    return rows, holds


def impostor_compare(syn, real):
    row = {"n_syn": len(syn["genuine"]), "n_real": len(real["genuine"]),
           "filled_syn": syn["filled"].mean(), "filled_real": real["filled"].mean()}
    for f in ALL_PAIRS_FIELDS + RECORD_FIELDS:
        row["ks_" + f] = ks(values(syn, f), values(real, f))
        row["med_syn_" + f] = np.median(values(syn, f)) if len(values(syn, f)) else np.nan
        row["med_real_" + f] = np.median(values(real, f)) if len(values(real, f)) else np.nan
    return row


def ecdf(ax, v, **kw):
    if len(v) == 0:
        return
    v = np.sort(v)
    ax.step(v, np.arange(1, len(v) + 1) / len(v), where="post", **kw)


def plot_genuine(labelled, path):
    """Rows: fields; columns: overlap bins; the real genuine pairs against
    the synthetic genuine pairs of every label (before, after)."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    styles = {"before": dict(color="tab:red", ls="--"), "after": dict(color="tab:blue")}
    fig, axes = plt.subplots(len(PLOT_FIELDS), len(BINS), figsize=(16, 3.0 * len(PLOT_FIELDS)))
    real = labelled[list(labelled)[-1]]["real genuine"]
    for i, f in enumerate(PLOT_FIELDS):
        for b in range(len(BINS)):
            ax = axes[i, b]
            r = in_bin(real, b)
            ecdf(ax, values(r, f), color="black", lw=2, label=f"real genuine (n={len(values(r, f))})")
            for label, s in labelled.items():
                v = values(in_bin(s["synthetic genuine"], b), f)
                ecdf(ax, v, lw=1.5, label=f"synthetic {label} (n={len(v)})", **styles.get(label, {}))
            if i == 0:
                ax.set_title(f"true / estimated overlap {BIN_NAMES[b]}")
            if b == 0:
                ax.set_ylabel(f"{f}\ncumulative share")
            ax.legend(fontsize=7, loc="lower right")
            ax.grid(alpha=0.3)
    fig.suptitle("Genuine pairs: match record fields, real (FVC2002 DB1-DB3, training fingers) against synthetic"
                 " (consensus: all pairs; the others: filled records)")
    fig.tight_layout(rect=(0, 0, 1, 0.98))
    fig.savefig(path, dpi=70)
    plt.close(fig)


def plot_impostor(labelled, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    styles = {"before": dict(color="tab:red", ls="--"), "after": dict(color="tab:blue")}
    fig, axes = plt.subplots(1, len(PLOT_FIELDS), figsize=(20, 3.6))
    real = labelled[list(labelled)[-1]]["real impostor"]
    for i, f in enumerate(PLOT_FIELDS):
        ax = axes[i]
        ecdf(ax, values(real, f), color="black", lw=2, label=f"real impostor (n={len(values(real, f))})")
        for label, s in labelled.items():
            v = values(s["synthetic impostor"], f)
            ecdf(ax, v, lw=1.5, label=f"synthetic {label} (n={len(v)})", **styles.get(label, {}))
        ax.set_title(f)
        ax.legend(fontsize=7, loc="lower right")
        ax.grid(alpha=0.3)
    fig.suptitle("Impostor pairs (consensus: all pairs; the others: filled records)")
    fig.tight_layout(rect=(0, 0, 1, 0.93))
    fig.savefig(path, dpi=70)
    plt.close(fig)


def plot_repeatability(labelled, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, ax = plt.subplots(1, 2, figsize=(12, 4))
    x = np.arange(len(BINS))
    real = labelled[list(labelled)[-1]]["real genuine"]
    width = 0.8 / (1 + len(labelled))

    def bars(k, d, name, colour):
        rep = [repeatability(in_bin(d, b))[0] for b in range(len(BINS))]
        chance = [repeatability(in_bin(d, b))[1] for b in range(len(BINS))]
        ax[0].bar(x + k * width, rep, width, color=colour, label=name)
        ax[0].bar(x + k * width, chance, width * 0.5, color="white", edgecolor=colour, hatch="//")
        filled = [in_bin(d, b)["filled"].mean() for b in range(len(BINS))]
        ax[1].bar(x + k * width, filled, width, color=colour, label=name)

    bars(0, real, "real genuine", "black")
    for k, (label, s) in enumerate(labelled.items()):
        bars(k + 1, s["synthetic genuine"], f"synthetic {label}", {"before": "tab:red", "after": "tab:blue"}.get(label))
    ax[0].set_title("keypoint repeatability within 2 px (hatched: chance, another finger)")
    ax[1].set_title("share of pairs whose record is filled")
    for a in ax:
        a.set_xticks(x + 0.4 - width / 2, BIN_NAMES)
        a.set_xlabel("true / estimated overlap")
        a.legend(fontsize=8)
        a.grid(alpha=0.3, axis="y")
    fig.tight_layout()
    fig.savefig(path, dpi=80)
    plt.close(fig)


def markdown(labelled):
    """Tables of the figures, one block per label."""
    out = []
    fields = ALL_PAIRS_FIELDS + RECORD_FIELDS
    for label, s in labelled.items():
        rows, holds = compare(s["synthetic genuine"], s["real genuine"])
        out.append(f"#### Genuine pairs, synthetic {label} against real (tolerance {'held' if holds else 'NOT held'})\n")
        out.append("| overlap | pairs syn / real | filled syn / real | repeatability syn / real | chance syn / real | "
                   "largest KS held | outside the tolerance | " + " | ".join(f"{f} syn / real" for f in fields[:4]) + " |")
        out.append("|---" * (7 + 4) + "|")
        for r in rows:
            meds = " | ".join(f"{r['med_syn_' + f]:.3g} / {r['med_real_' + f]:.3g}" for f in fields[:4])
            ksm = f"{r['ks_max']:.2f} | {', '.join(r['failed']) or 'none'}" if r["checked"] else "- | -"
            out.append(f"| {r['bin']} | {r['n_syn']} / {r['n_real']} | {r['filled_syn']:.0%} / {r['filled_real']:.0%} | "
                       f"{r['rep_syn']:.1%} / {r['rep_real']:.1%} | {r['chance_syn']:.1%} / {r['chance_real']:.1%} | "
                       f"{ksm} | {meds} |")
        out.append("")
        sr, rr = np.abs(s["synthetic genuine"]["rotation"]), np.abs(s["real genuine"]["rotation"])
        out.append(f"Relative rotation of the genuine pairs, median (90th percentile): synthetic "
                   f"{np.median(sr):.1f} ({np.percentile(sr, 90):.1f}) degrees, real {np.median(rr):.1f} "
                   f"({np.percentile(rr, 90):.1f}) degrees.\n")
        out.append("KS distance per field (genuine; src and blk not held):\n")
        out.append("| overlap | " + " | ".join(fields) + " |")
        out.append("|---" * (1 + len(fields)) + "|")
        for r in rows:
            out.append(f"| {r['bin']} | " + " | ".join(f"{r['ks_' + f]:.2f}" for f in fields) + " |")
        out.append("")
        i = impostor_compare(s["synthetic impostor"], s["real impostor"])
        out.append(f"#### Impostor pairs, synthetic {label} against real\n")
        out.append(f"pairs {i['n_syn']} / {i['n_real']}, filled {i['filled_syn']:.1%} / {i['filled_real']:.1%}\n")
        out.append("| field | median syn / real | KS |")
        out.append("|---|---|---|")
        for f in fields:
            out.append(f"| {f} | {i['med_syn_' + f]:.3g} / {i['med_real_' + f]:.3g} | {i['ks_' + f]:.2f} |")
        out.append("")
    return "\n".join(out)


APPEARANCE_FIELDS = [("ncc", "aligned ridge correlation of the two touches"),
                     ("duty_diff", "change of ridge share between the touches"),
                     ("probe_noise", "fine noise of a window, grey levels"),
                     ("probe_sharpness", "finest band over ridge band")]


def load_appearance(work, label, side):
    path = os.path.join(work, label, f"appearance_{side}.npz")
    return dict(np.load(path)) if os.path.exists(path) else None


def appearance_table(work, labels):
    """Median (10th-90th percentile) of every appearance measure."""
    out = ["| measure | " + " | ".join(f"synthetic {l}" for l in labels) + " | real DB1-DB3 | DB1_B | DB2_B | DB3_B |",
           "|---" * (2 + len(labels) + 3) + "|"]
    real = load_appearance(work, labels[-1], "real")

    def cell(d, f, sel=None):
        if d is None:
            return "-"
        v = d[f] if sel is None else d[f][sel]
        v = v[np.isfinite(v)]
        if len(v) == 0:
            return "-"
        return f"{np.median(v):.3g} ({np.percentile(v, 10):.3g}-{np.percentile(v, 90):.3g})"

    for f, name in APPEARANCE_FIELDS:
        row = [cell(load_appearance(work, l, "synthetic"), f) for l in labels]
        row.append(cell(real, f, np.isin(real["db"], REAL_SETS)) if real is not None else "-")
        row += [cell(real, f, real["db"] == db) if real is not None else "-" for db in REAL_SETS]
        out.append(f"| {f}: {name} | " + " | ".join(row) + " |")
    return "\n".join(out) + "\n"


def plot_appearance(work, labels, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, axes = plt.subplots(1, len(APPEARANCE_FIELDS), figsize=(18, 3.8))
    real = load_appearance(work, labels[-1], "real")
    for ax, (f, name) in zip(axes, APPEARANCE_FIELDS):
        if real is not None:
            v = real[f][np.isin(real["db"], REAL_SETS)]
            ecdf(ax, v[np.isfinite(v)], color="black", lw=2, label="real DB1-DB3")
            for db, c in zip(REAL_SETS, ("tab:gray", "tab:olive", "tab:brown")):
                v = real[f][real["db"] == db]
                ecdf(ax, v[np.isfinite(v)], color=c, lw=1, ls=":", label=db)
        for label in labels:
            s = load_appearance(work, label, "synthetic")
            if s is None:
                continue
            v = s[f][np.isfinite(s[f])]
            ecdf(ax, v, lw=1.5, label=f"synthetic {label}",
                 **{"before": dict(color="tab:red", ls="--"), "after": dict(color="tab:blue")}.get(label, {}))
        ax.set_title(name, fontsize=9)
        ax.set_xlabel(f)
        ax.legend(fontsize=7)
        ax.grid(alpha=0.3)
    fig.suptitle("Appearance of genuine pairs (ncc: pairs of 30 % overlap or more)")
    fig.tight_layout(rect=(0, 0, 1, 0.92))
    fig.savefig(path, dpi=70)
    plt.close(fig)
