"""Where a point of one real impression lies in another impression of the
same finger: the estimate that stands in for the ground truth the synthetic
fingers carry.

1. Global: a rotation, scale and shift between the two whole impressions, by the
   normalised correlation of their ridge band images (images.ridge_band)
   over every shift at once (FFT), for rotations of -60..60 degrees at half
   resolution, then refined at full resolution with scales of 0.97..1.03.
2. Local: around a window, the remaining displacement of 24 x 24 patches
   under the global map, and the affine map that fits them best (weighted,
   outliers dropped): the elastic distortion over a few millimetres is close
   to affine.

Maps are 2 x 3 arrays: a point (x, y) of A lies at map @ (x, y, 1) in B.
"""
import numpy as np

from images import gaussian, ridge_band, sample_bilinear, warp_affine

COARSE_STEP = 2.0       # degrees, half resolution
COARSE_RANGE = 60.0     # degrees either way
FINE_STEP = 0.5         # degrees, full resolution
FINE_SCALES = (0.97, 1.0, 1.03)  # B against A, full resolution
MIN_OVERLAP = 0.3       # share of the smaller foreground that must overlap
PATCH = 24              # pixels, local patches
PATCH_STEP = 12
PATCH_SEARCH = 4        # pixels either way, after the context shift
CONTEXT_SEARCH = 10     # pixels either way, the whole context's shift
PATCH_MIN_NCC = 0.35
CONTEXT = 16            # pixels around the window that the local fit uses


def rotation(deg):
    t = np.deg2rad(deg)
    return np.array([[np.cos(t), -np.sin(t)], [np.sin(t), np.cos(t)]])


def compose(outer, inner):
    """The map x -> outer(inner(x))."""
    o = np.vstack([outer, [0, 0, 1]])
    i = np.vstack([inner, [0, 0, 1]])
    return (o @ i)[:2]


def apply(m, xs, ys):
    return m[0, 0] * xs + m[0, 1] * ys + m[0, 2], m[1, 0] * xs + m[1, 1] * ys + m[1, 2]


def map_angle(m):
    return float(np.rad2deg(np.arctan2(m[1, 0] - m[0, 1], m[0, 0] + m[1, 1])))


class _ShiftCorrelator:
    """Normalised correlation of a fixed image A (ridge band ra, mask ma)
    against images B for every shift d (A pixel x against B pixel x + d) by
    FFT; A's transforms are computed once."""

    def __init__(self, ra, ma, b_shape, min_overlap):
        self.h = _fast_size(ra.shape[0] + b_shape[0])
        self.w = _fast_size(ra.shape[1] + b_shape[1])
        f = lambda x: np.conj(np.fft.rfft2(x, (self.h, self.w)))
        self.fa, self.faa, self.fma = f(ra), f(ra * ra), f(ma)
        self.min_overlap = min_overlap

    def scores(self, rb, mb):
        """The scores, indexed [dy mod H, dx mod W]."""
        fb = lambda x: np.fft.rfft2(x, (self.h, self.w))
        inv = lambda x: np.fft.irfft2(x, (self.h, self.w))
        frb, fmb = fb(rb), fb(mb)
        num = inv(self.fa * frb)
        ea = inv(self.faa * fmb)
        eb = inv(self.fma * fb(rb * rb))
        n = inv(self.fma * fmb)
        score = num / np.sqrt(np.maximum(ea * eb, 1e-6))
        score[n < self.min_overlap] = -1.0
        return score


def _canvas(shape):
    side = int(np.ceil(np.hypot(*shape))) + 4
    return side, side


def _rotated(image, mask, deg, scale=1.0):
    """image and mask turned by deg about their centre onto a square canvas:
    canvas point c samples the image at s R (c - canvas centre) + image centre."""
    canvas = _canvas(image.shape)
    r = scale * rotation(deg)
    cc = np.array([(canvas[1] - 1) / 2.0, (canvas[0] - 1) / 2.0])
    ci = np.array([(image.shape[1] - 1) / 2.0, (image.shape[0] - 1) / 2.0])
    m = np.hstack([r, (ci - r @ cc)[:, None]])
    return warp_affine(image, m, canvas), (warp_affine(mask.astype(np.float64), m, canvas) > 0.5).astype(np.float64), m


def _best_shift(score, window=None):
    h, w = score.shape
    if window is not None:
        (cy, cx), r = window
        best, at = -2.0, (0, 0)
        for dy in range(cy - r, cy + r + 1):
            for dx in range(cx - r, cx + r + 1):
                v = score[dy % h, dx % w]
                if v > best:
                    best, at = v, (dy, dx)
        return best, at
    k = int(np.argmax(score))
    dy, dx = divmod(k, w)
    dy = dy - h if dy > h // 2 else dy
    dx = dx - w if dx > w // 2 else dx
    return float(score.reshape(-1)[k]), (dy, dx)


def _fast_size(n):
    """The next length of the form 2^a 3^b at or above n (quick FFTs)."""
    best = 1 << (n - 1).bit_length()
    p3 = 1
    while p3 < best:
        p2 = p3
        while p2 < n:
            p2 *= 2
        best = min(best, p2)
        p3 *= 3
    return best


def _direct_scores(ra, ma, rbt, mbt, centre, radius, min_overlap):
    """The normalised correlation of _ShiftCorrelator for the shifts within
    radius of centre only, computed directly; returns (score, (dy, dx))."""
    h, w = ra.shape
    best = (-2.0, centre)
    for dy in range(centre[0] - radius, centre[0] + radius + 1):
        for dx in range(centre[1] - radius, centre[1] + radius + 1):
            # A pixel (y, x) against canvas pixel (y + dy, x + dx).
            ya0, xa0 = max(0, -dy), max(0, -dx)
            ya1, xa1 = min(h, rbt.shape[0] - dy), min(w, rbt.shape[1] - dx)
            if ya1 <= ya0 or xa1 <= xa0:
                continue
            a = ra[ya0:ya1, xa0:xa1]
            m_a = ma[ya0:ya1, xa0:xa1]
            b = rbt[ya0 + dy:ya1 + dy, xa0 + dx:xa1 + dx]
            m_b = mbt[ya0 + dy:ya1 + dy, xa0 + dx:xa1 + dx]
            if (m_a * m_b).sum() < min_overlap:
                continue
            num = (a * b).sum()
            den = np.sqrt((a * a * m_b).sum() * (b * b * m_a).sum())
            s = num / max(den, 1e-6)
            if s > best[0]:
                best = (s, (dy, dx))
    return best


def register_global(a, mask_a, b, mask_b):
    """The similarity map of impression A onto B and its correlation score."""
    ra, rb = ridge_band(a, mask_a), ridge_band(b, mask_b)
    fa, fb = mask_a.astype(np.float64), mask_b.astype(np.float64)
    min_overlap = MIN_OVERLAP * min(fa.sum(), fb.sum())
    half = lambda im: gaussian(im, 1.0)[::2, ::2]
    ra2, ma2, rb2, mb2 = half(ra), (half(fa) > 0.5) * 1.0, half(rb), (half(fb) > 0.5) * 1.0
    best = (-2.0, 0.0, (0, 0))
    correlator = _ShiftCorrelator(ra2, ma2, _canvas(rb2.shape), min_overlap / 4)
    for deg in np.arange(-COARSE_RANGE, COARSE_RANGE + 1e-9, COARSE_STEP):
        rbt, mbt, _ = _rotated(rb2, mb2, deg)
        s, d = _best_shift(correlator.scores(rbt, mbt))
        if s > best[0]:
            best = (s, deg, d)
    _, coarse_deg, (cdy, cdx) = best
    # The coarse canvas is centred like the fine one: a half-resolution shift
    # d lies near 2 d plus the difference of the two canvases' centres.
    fine_canvas, coarse_canvas = _canvas(rb.shape), _canvas(rb2.shape)
    oy = (fine_canvas[0] - 1) / 2.0 - 2 * (coarse_canvas[0] - 1) / 2.0
    ox = (fine_canvas[1] - 1) / 2.0 - 2 * (coarse_canvas[1] - 1) / 2.0
    # Half-resolution pixel i covers full pixels 2i, 2i + 1: centre 2i + 0.5.
    centre = (int(round(2 * cdy + oy + 0.5)), int(round(2 * cdx + ox + 0.5)))
    best = (-2.0, 0.0, centre, None)
    for scale in FINE_SCALES:
        for deg in np.arange(coarse_deg - COARSE_STEP, coarse_deg + COARSE_STEP + 1e-9, FINE_STEP):
            rbt, mbt, m = _rotated(rb, fb, deg, scale)
            s, d = _direct_scores(ra, fa, rbt, mbt, centre, 6, min_overlap)
            if s > best[0]:
                best = (s, deg, d, m)
    score, deg, (dy, dx), m = best
    # A pixel p lies at canvas pixel p + d, which samples B at m (p + d).
    shift = np.array([[1.0, 0.0, dx], [0.0, 1.0, dy]])
    return compose(m, shift), float(score)


def _patch_shift(pa, bw, cy, cx):
    """Best shift of patch pa (PATCH x PATCH, top-left at cy, cx in A's frame)
    within B warped into A's frame, sub-pixel, and its correlation."""
    h, w = bw.shape
    n = PATCH
    a = pa - pa.mean()
    na = np.sqrt((a * a).sum())
    if na < 1e-6:
        return None
    scores = np.full((2 * PATCH_SEARCH + 1, 2 * PATCH_SEARCH + 1), -1.0)
    for i, dy in enumerate(range(-PATCH_SEARCH, PATCH_SEARCH + 1)):
        for j, dx in enumerate(range(-PATCH_SEARCH, PATCH_SEARCH + 1)):
            y, x = cy + dy, cx + dx
            if y < 0 or x < 0 or y + n > h or x + n > w:
                continue
            b = bw[y:y + n, x:x + n]
            b = b - b.mean()
            nb = np.sqrt((b * b).sum())
            if nb > 1e-6:
                scores[i, j] = (a * b).sum() / (na * nb)
    i, j = np.unravel_index(np.argmax(scores), scores.shape)
    best = scores[i, j]

    def vertex(m, c, p):
        d = m - 2 * c + p
        return 0.0 if d >= 0 else 0.5 * (m - p) / d

    oy = vertex(scores[i - 1, j], best, scores[i + 1, j]) if 0 < i < scores.shape[0] - 1 else 0.0
    ox = vertex(scores[i, j - 1], best, scores[i, j + 1]) if 0 < j < scores.shape[1] - 1 else 0.0
    return best, i - PATCH_SEARCH + oy, j - PATCH_SEARCH + ox


def _context_shift(ra, mask_a, rb, global_map, left, top, height, width):
    """The shift (dx, dy), in A's frame, that best aligns the whole context
    of the window under the global map: one large block has a single clear
    peak where small patches could lock onto a neighbouring ridge."""
    x0, y0 = left - CONTEXT, top - CONTEXT
    hh, ww = height + 2 * CONTEXT, width + 2 * CONTEXT
    r = CONTEXT_SEARCH
    shift = np.array([[1.0, 0.0, x0 - r], [0.0, 1.0, y0 - r]])
    bw = warp_affine(rb, compose(global_map, shift), (hh + 2 * r, ww + 2 * r))
    aw = warp_affine(ra * mask_a, np.array([[1.0, 0.0, x0], [0.0, 1.0, y0]]), (hh, ww))
    na = np.sqrt((aw * aw).sum())
    best = (-2.0, 0, 0)
    for dy in range(-r, r + 1):
        for dx in range(-r, r + 1):
            b = bw[r + dy:r + dy + hh, r + dx:r + dx + ww]
            s = (aw * b).sum() / max(na * np.sqrt((b * b).sum()), 1e-6)
            if s > best[0]:
                best = (s, dx, dy)
    return best[1], best[2]


def register_local(a, mask_a, b, mask_b, global_map, left, top, height, width):
    """The affine map of the window (left, top, height x width) of A onto B,
    refined from the global map; None when too few patches agree."""
    ra, rb = ridge_band(a, mask_a), ridge_band(b, mask_b)
    cdx, cdy = _context_shift(ra, mask_a, rb, global_map, left, top, height, width)
    global_map = compose(global_map, np.array([[1.0, 0.0, cdx], [0.0, 1.0, cdy]]))
    x0, y0 = left - CONTEXT - PATCH_SEARCH, top - CONTEXT - PATCH_SEARCH
    hh, ww = height + 2 * (CONTEXT + PATCH_SEARCH), width + 2 * (CONTEXT + PATCH_SEARCH)
    # B in A's frame over the context: bw[y, x] = rb at global_map (x0 + x, y0 + y).
    shift = np.array([[1.0, 0.0, x0], [0.0, 1.0, y0]])
    bw = warp_affine(rb, compose(global_map, shift), (hh, ww))
    src, dst, weight = [], [], []
    for py in range(top - CONTEXT, top + height + CONTEXT - PATCH + 1, PATCH_STEP):
        for px in range(left - CONTEXT, left + width + CONTEXT - PATCH + 1, PATCH_STEP):
            if py < 0 or px < 0 or py + PATCH > a.shape[0] or px + PATCH > a.shape[1]:
                continue
            if mask_a[py:py + PATCH, px:px + PATCH].mean() < 0.8:
                continue
            found = _patch_shift(ra[py:py + PATCH, px:px + PATCH], bw, py - y0, px - x0)
            if found is None or found[0] < PATCH_MIN_NCC:
                continue
            s, dy, dx = found
            cx, cy = px + (PATCH - 1) / 2.0, py + (PATCH - 1) / 2.0
            src.append((cx, cy))
            dst.append((cx + dx, cy + dy))
            weight.append(s)
    if len(src) < 6:
        return None, 0
    src, dst, weight = np.array(src), np.array(dst), np.array(weight)
    keep = np.ones(len(src), bool)
    for _ in range(4):
        if keep.sum() < 6:
            return None, int(keep.sum())
        x = np.hstack([src[keep], np.ones((keep.sum(), 1))])
        wts = np.sqrt(weight[keep])[:, None]
        sol, *_ = np.linalg.lstsq(x * wts, dst[keep] * wts, rcond=None)
        fit = np.hstack([src, np.ones((len(src), 1))]) @ sol
        err = np.hypot(*(fit - dst).T)
        new_keep = err <= max(1.5, 2.5 * np.median(err[keep]))
        if (new_keep == keep).all():
            break
        keep = new_keep
    residual = sol.T  # A frame -> A frame (where B's content lies)
    return compose(global_map, residual), int(keep.sum())
