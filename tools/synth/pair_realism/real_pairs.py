"""Real window pairs cut from FVC2002 by the small-sensor protocol, with the
estimated map between the two windows standing in for the ground truth.

For 16 of the 28 pairs of impressions (i < j, i + j odd: every impression
meets four others, rotated, displaced and plain ones alike) of a finger of
the manifest's training part (real sensors only: DB4_B is synthetic): the global map of impression i onto j (register.register_global);
then `probes` times: a probe window in i whose centre is drawn around the
foreground centre (sigma 24 across, 30 down, the protocol's probes), moved
to the nearest valid corner; the local map of that window onto j
(register.register_local); an enrolled window in j whose centre lies the
probe's mapped centre plus an offset drawn like the synthetic pairs' (up to
56 pixels across and 70 down, so that the overlap spans 0..100 %), valid.
Impostor pairs: each probe against enrolled windows of other fingers of the
same set; the first of them is also the probe's decoy (the chance level of
the keypoint repeatability).

Windows are kept as cut (uint8, 80 x 64); the grey-level mapping is applied
when the pair list is written, so that the same cut serves any reference.
"""
import os

import numpy as np

import images
import register

# Every set of real (and the one synthetic) whole-finger images: resolution,
# folder under the data root (../shared/data beside the repository, or the
# folder KIVREL_DATA names: a worktree that does not lie beside it).
SETS = {"DB1_B": 500.0, "DB2_B": 569.0, "DB3_B": 500.0, "DB4_B": 500.0,
        "uareu_sample": 500.0, "crossmatch_sample": 500.0, "fcj2020": 500.0}
FOLDERS = {"DB1_B": "fvc2002/DB1_B", "DB2_B": "fvc2002/DB2_B", "DB3_B": "fvc2002/DB3_B", "DB4_B": "fvc2002/DB4_B",
           "uareu_sample": "uareu_sample", "crossmatch_sample": "crossmatch_sample", "fcj2020": "fcj2020"}
REAL_SETS = ("DB1_B", "DB2_B", "DB3_B")                       # FVC2002's real sensors
SHARED_PERSON_SETS = ("uareu_sample", "crossmatch_sample")    # the same persons on two sensors
# Four fingers of each of 50 persons (finger = person * 100 + finger code),
# six impressions each.
PERSON_SETS = ("fcj2020",)
ALL_REAL_SETS = REAL_SETS + SHARED_PERSON_SETS + PERSON_SETS
# Impressions per finger where a set holds other than eight.
IMPRESSIONS = {"fcj2020": 6}
PROBE_SIGMA_X, PROBE_SIGMA_Y = 24.0, 30.0
REACH_X, REACH_Y = 56.0, 70.0   # the synthetic pairs' probe reach
MIN_PATCHES = 8                 # local fits with fewer agreeing patches are not trusted
PLACEMENT_DRAWS = 40


def read_manifest(path, part, sets=REAL_SETS):
    """(set, finger) of the manifest's lines of the given part and sets."""
    out = []
    for line in open(path):
        if line.startswith("#") or not line.strip():
            continue
        db, finger, p = line.split()[:3]
        if p == part and db in sets:
            out.append((db, int(finger)))
    return out


def data_root(repo):
    """The folder that holds the image sets."""
    return os.environ.get("KIVREL_DATA", os.path.join(repo, "..", "shared", "data"))


def set_folder(data, db):
    """The folder of one set's images under the data root."""
    return os.path.join(data, FOLDERS[db])


def impressions(db):
    """How many impressions each finger of the set holds (FINGER_1 ..)."""
    return IMPRESSIONS.get(db, 8)


def person(db, finger):
    """Who gave a finger: in the two sets of shared persons the same person
    (finger // 100) in both; in fcj2020 person finger // 100 of that set;
    an FVC2002 finger stands for a person of its own."""
    if db in SHARED_PERSON_SETS:
        return ("shared", int(finger) // 100)
    if db in PERSON_SETS:
        return (db, int(finger) // 100)
    return (db, int(finger))


def load_impression(data, db, finger, impression):
    """One impression at 500 dpi, its foreground and window shares; data is
    the data root."""
    image = images.resample_to_500(images.read_pgm(os.path.join(set_folder(data, db), f"{finger}_{impression}.pgm")),
                                   SETS[db])
    mask = images.foreground(image)
    return image, mask, images.window_shares(mask)


def nearest_valid(shares, left, top):
    """The valid top-left corner nearest to (left, top), or None."""
    valid = np.argwhere(shares >= images.VALID_SHARE)
    if len(valid) == 0:
        return None
    d = (valid[:, 0] - top) ** 2 + (valid[:, 1] - left) ** 2
    t, l = valid[int(np.argmin(d))]
    return int(l), int(t)


def mask_centre(mask):
    ys, xs = np.nonzero(mask)
    return float(xs.mean()), float(ys.mean())


def probe_corner(rng, mask, shares):
    cx, cy = mask_centre(mask)
    x = cx + PROBE_SIGMA_X * rng.standard_normal()
    y = cy + PROBE_SIGMA_Y * rng.standard_normal()
    return nearest_valid(shares, int(round(x - (images.WINDOW_W - 1) / 2.0)),
                         int(round(y - (images.WINDOW_H - 1) / 2.0)))


def window_overlap(m):
    """Share of the probe window whose mapped points lie in the enrolled window."""
    ys, xs = np.mgrid[0:images.WINDOW_H:2, 0:images.WINDOW_W:2].astype(np.float64)
    ex, ey = register.apply(m, xs, ys)
    inside = (ex >= 0) & (ex < images.WINDOW_W) & (ey >= 0) & (ey < images.WINDOW_H)
    return float(inside.mean())


def finger_pairs(data, db, finger, probes, seed):
    """Genuine window pairs of one finger: a list of dicts with the two raw
    windows, the probe -> enrolled map, the overlap, the rotation and how
    the registration went."""
    rng = np.random.default_rng([seed, int(finger), list(SETS).index(db)])
    count = impressions(db)
    shots = [load_impression(data, db, finger, k) for k in range(1, count + 1)]
    out = []
    for i in range(count):
        for j in range(i + 1, count):
            if (i + j) % 2 == 0:
                continue
            a, ma, sa = shots[i]
            b, mb, sb = shots[j]
            g, g_score = register.register_global(a, ma, b, mb)
            for _ in range(probes):
                corner = probe_corner(rng, ma, sa)
                if corner is None:
                    continue
                left, top = corner
                local, patches = register.register_local(a, ma, b, mb, g, left, top, images.WINDOW_H,
                                                         images.WINDOW_W)
                if local is None or patches < MIN_PATCHES:
                    continue
                cx, cy = register.apply(local, left + (images.WINDOW_W - 1) / 2.0, top + (images.WINDOW_H - 1) / 2.0)
                for _ in range(PLACEMENT_DRAWS):
                    ex = cx + rng.uniform(-REACH_X, REACH_X) - (images.WINDOW_W - 1) / 2.0
                    ey = cy + rng.uniform(-REACH_Y, REACH_Y) - (images.WINDOW_H - 1) / 2.0
                    el, et = int(round(ex)), int(round(ey))
                    if 0 <= et < sb.shape[0] and 0 <= el < sb.shape[1] and sb[et, el] >= images.VALID_SHARE:
                        break
                else:
                    continue
                # Probe pixel (x, y) -> image i (x + left, y + top) -> image j -> enrolled window.
                to_window = np.array([[1.0, 0.0, -el], [0.0, 1.0, -et]])
                from_window = np.array([[1.0, 0.0, left], [0.0, 1.0, top]])
                m = register.compose(to_window, register.compose(local, from_window))
                out.append({
                    "db": db, "finger": finger, "probe_impression": i + 1, "enrolled_impression": j + 1,
                    "probe": a[top:top + images.WINDOW_H, left:left + images.WINDOW_W].copy(),
                    "enrolled": b[et:et + images.WINDOW_H, el:el + images.WINDOW_W].copy(),
                    "map": m, "overlap": window_overlap(m), "rotation": register.map_angle(m),
                    "global_score": g_score, "patches": patches,
                })
    return out


def impostor_partners(pairs, count, seed):
    """For every pair, `count` indices of pairs of other fingers of the same
    set, whose enrolled windows the probe meets as impostor."""
    rng = np.random.default_rng(seed)
    partners = []
    for p in pairs:
        others = [k for k, q in enumerate(pairs) if q["db"] == p["db"] and q["finger"] != p["finger"]]
        partners.append([int(k) for k in rng.choice(others, size=min(count, len(others)), replace=False)]
                        if others else [])
    return partners


def save(path, pairs, partners):
    np.savez_compressed(
        path,
        probe=np.array([p["probe"] for p in pairs], np.uint8),
        enrolled=np.array([p["enrolled"] for p in pairs], np.uint8),
        map=np.array([p["map"] for p in pairs]),
        overlap=np.array([p["overlap"] for p in pairs]),
        rotation=np.array([p["rotation"] for p in pairs]),
        global_score=np.array([p["global_score"] for p in pairs]),
        patches=np.array([p["patches"] for p in pairs]),
        db=np.array([p["db"] for p in pairs]),
        finger=np.array([p["finger"] for p in pairs]),
        probe_impression=np.array([p["probe_impression"] for p in pairs]),
        enrolled_impression=np.array([p["enrolled_impression"] for p in pairs]),
        partners=np.array(partners, np.int64))


def write_list(cut, reference, folder):
    """PGM windows through the grey-level mapping (reference None: as cut)
    and the pair list of kivrel_pair_records."""
    os.makedirs(folder, exist_ok=True)
    n = len(cut["overlap"])
    names = []
    for k in range(n):
        for role in ("probe", "enrolled"):
            w = cut[role][k]
            if reference is not None:
                w = images.specify_histogram(w, reference)
            images.write_pgm(os.path.join(folder, f"r{k:05d}_{role[0]}.pgm"), w)
        names.append((os.path.join(folder, f"r{k:05d}_p.pgm"), os.path.join(folder, f"r{k:05d}_e.pgm")))
    lines = []
    for k in range(n):
        db, finger = str(cut["db"][k]), int(cut["finger"][k])
        pi, ei = int(cut["probe_impression"][k]), int(cut["enrolled_impression"][k])
        partners = [int(q) for q in cut["partners"][k]]
        decoy = names[partners[0]][1] if partners else "-"
        m = cut["map"][k].reshape(-1)
        lines.append(f"{names[k][0]} {names[k][1]} {decoy} real {db} {finger} {pi} {finger} {ei} 1 "
                     f"{cut['overlap'][k]:.4f} {cut['rotation'][k]:.2f} " + " ".join(f"{v:.6f}" for v in m))
        for q in partners:
            lines.append(f"{names[k][0]} {names[q][1]} - real {db} {finger} {pi} {int(cut['finger'][q])} "
                         f"{int(cut['enrolled_impression'][q])} 0 0 0 0 0 0 0 0 0")
    with open(os.path.join(folder, "pairs.list"), "w") as f:
        f.write("\n".join(lines) + "\n")
    return os.path.join(folder, "pairs.list")
