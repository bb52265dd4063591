"""Appearance of windows and of genuine window pairs, measured the same way
on synthetic and real windows (real ones after the grey-level mapping, as
the matcher sees them).

Per window:
  noise      fine noise, grey levels: the mean absolute response of the
             3 x 3 mask [1 -2 1; -2 4 -2; 1 -2 1], times sqrt(pi / 2) / 6
             (an estimate of white noise that ridges disturb little)
  sharpness  energy of the finest band (difference of Gaussians 0.5 and 1)
             over the ridge band (1 and 3): blur lowers it
  duty       share of foreground pixels darker than their 9 x 9 mean: ridge
             width, which pressure changes
  mean       mean grey of the foreground
Per genuine pair (overlap 30 % or more):
  ncc        correlation of the ridge band images of the two windows, the
             enrolled one carried onto the probe by the pair's map, over the
             pixels on both foregrounds: how alike two touches look
  duty_diff, sharpness_diff: the change between the two touches
"""
import numpy as np

import images

NCC_MIN_OVERLAP = 0.3


def window_measures(w):
    img = w.astype(np.float64)
    mask = images.foreground(w).astype(bool)
    if mask.sum() < 200:
        mask = np.ones_like(mask)
    k = np.array([[1, -2, 1], [-2, 4, -2], [1, -2, 1]], np.float64)
    lap = sum(k[dy, dx] * img[dy:dy + img.shape[0] - 2, dx:dx + img.shape[1] - 2] for dy in range(3) for dx in range(3))
    noise = np.sqrt(np.pi / 2) / 6.0 * np.abs(lap[mask[1:-1, 1:-1]]).mean()
    g05, g1, g3 = images.gaussian(img, 0.5), images.gaussian(img, 1.0), images.gaussian(img, 3.0)
    fine = ((g05 - g1)[mask] ** 2).mean()
    band = ((g1 - g3)[mask] ** 2).mean()
    duty = (img < images.box_mean(img, 4))[mask].mean()
    return {"noise": noise, "sharpness": fine / max(band, 1e-6), "duty": duty, "mean": img[mask].mean()}


def pair_ncc(probe, enrolled, m):
    """Correlation of the two windows' ridge bands over their common
    foreground; m maps probe pixels into the enrolled window."""
    mp = images.foreground(probe).astype(np.float64)
    me = images.foreground(enrolled).astype(np.float64)
    rp = images.ridge_band(probe, mp)
    re = images.ridge_band(enrolled, me)
    carried = images.warp_affine(re, m, probe.shape, outside=0.0)
    inside = images.warp_affine(me, m, probe.shape, outside=0.0) > 0.99
    common = inside & (mp > 0)
    # Leave out a 3-pixel rim, where the band pass sees the window's edge.
    common[:3, :] = common[-3:, :] = False
    common[:, :3] = common[:, -3:] = False
    if common.sum() < 300:
        return np.nan
    a, b = rp[common], carried[common]
    a, b = a - a.mean(), b - b.mean()
    return float((a * b).sum() / np.sqrt((a * a).sum() * (b * b).sum()))


def read_list(path):
    """The pair list of kivrel_pair_records as a list of dicts."""
    out = []
    for line in open(path):
        if line.startswith("#") or not line.strip():
            continue
        f = line.split()
        out.append({"probe": f[0], "enrolled": f[1], "db": f[4], "genuine": f[9] == "1", "overlap": float(f[10]),
                    "rotation": float(f[11]), "map": np.array([float(v) for v in f[12:18]]).reshape(2, 3)})
    return out


def measure_list(path):
    """Window and pair measures of the genuine pairs of a list."""
    pairs = [p for p in read_list(path) if p["genuine"]]
    cache = {}

    def window(name):
        if name not in cache:
            w = images.read_pgm(name)
            cache[name] = (w, window_measures(w))
        return cache[name]

    rows = []
    for p in pairs:
        wp, sp = window(p["probe"])
        we, se = window(p["enrolled"])
        ncc = pair_ncc(wp, we, p["map"]) if p["overlap"] >= NCC_MIN_OVERLAP else np.nan
        rows.append({"db": p["db"], "overlap": p["overlap"], "rotation": p["rotation"], "ncc": ncc,
                     "duty_diff": abs(sp["duty"] - se["duty"]), "sharpness_diff": abs(sp["sharpness"] - se["sharpness"]),
                     **{f"probe_{k}": v for k, v in sp.items()}, **{f"enrolled_{k}": v for k, v in se.items()}})
    return {k: np.array([r[k] for r in rows]) for k in rows[0]} if rows else {}
