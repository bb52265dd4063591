"""Frames that are not fingers, simulated artefacts and mild variations of
live finger frames, all from a seeded numpy Generator. Frames are uint8
arrays (rows, cols), dark = touching/ink, 255 = nothing on the sensor.

Non-finger kinds: an empty sensor, uniform grey, noise, partial touches that
cover at most a tenth of the frame, smudges, water films and textures that
are not ridges (checks, dots, crossed or far too fine or coarse gratings,
strokes). Artefact kinds (for the anti-spoof network and the skin models):
a printed halftone of a finger, over-smooth moulded ridges and glue-like
blurred ridges.
"""
import numpy as np

NON_FINGER_KINDS = ['empty', 'grey', 'noise', 'partial', 'smudge', 'water', 'texture']
ARTEFACT_KINDS = ['halftone', 'moulded', 'glue']
PARTIAL_COVERAGE_MAX = 0.10


def box_blur(img, radius, passes=1):
    """Mean over (2r+1)^2 with edge replication, `passes` times (float)."""
    x = np.asarray(img, dtype=np.float64)
    if radius <= 0:
        return x
    for _ in range(passes):
        for axis in (0, 1):
            p = np.pad(x, [(radius + 1, radius) if a == axis else (0, 0) for a in range(2)], mode='edge')
            c = np.cumsum(p, axis=axis)
            n = x.shape[axis]
            hi = np.take(c, np.arange(2 * radius + 1, 2 * radius + 1 + n), axis=axis)
            lo = np.take(c, np.arange(0, n), axis=axis)
            x = (hi - lo) / (2 * radius + 1)
    return x


def gaussianish(img, sigma):
    """Three box passes approximating a Gaussian of deviation sigma."""
    r = int(round((np.sqrt(4.0 * sigma * sigma + 1.0) - 1.0) / 2.0))
    return box_blur(img, max(r, 1), passes=3) if sigma > 0.3 else np.asarray(img, dtype=np.float64)


def smooth_field(rng, rows, cols, cells):
    """Low-frequency random field in [0, 1] (bilinear over a coarse grid)."""
    gy, gx = cells + 1, max(2, int(round(cells * cols / rows)) + 1)
    grid = rng.random((gy, gx))
    ys = np.linspace(0, gy - 1, rows)
    xs = np.linspace(0, gx - 1, cols)
    y0 = np.minimum(ys.astype(int), gy - 2)
    x0 = np.minimum(xs.astype(int), gx - 2)
    fy = (ys - y0)[:, None]
    fx = (xs - x0)[None, :]
    g = grid
    top = g[y0][:, x0] * (1 - fx) + g[y0][:, x0 + 1] * fx
    bottom = g[y0 + 1][:, x0] * (1 - fx) + g[y0 + 1][:, x0 + 1] * fx
    f = top * (1 - fy) + bottom * fy
    f = f - f.min()
    return f / (f.max() + 1e-9)


def to_u8(x):
    return np.clip(np.rint(x), 0, 255).astype(np.uint8)


def sensor_noise(rng, shape, low=0.0, high=4.0):
    return rng.normal(0.0, rng.uniform(low, high), shape)


def column_lines(rng, img):
    if rng.random() < 0.3:
        for _ in range(rng.integers(1, 4)):
            img[:, rng.integers(0, img.shape[1])] += rng.uniform(-15, 15)
    return img


# ---------------------------------------------------------------------------
# Non-finger frames
# ---------------------------------------------------------------------------


def empty(rng, rows, cols, fingers):
    img = np.full((rows, cols), rng.uniform(232, 255)) + sensor_noise(rng, (rows, cols))
    return to_u8(column_lines(rng, img))


def grey(rng, rows, cols, fingers):
    level = rng.uniform(0, 255)
    ramp = rng.uniform(-30, 30) * np.linspace(-1, 1, rows)[:, None] + rng.uniform(-30, 30) * np.linspace(-1, 1, cols)[None, :]
    img = level + ramp * (rng.random() < 0.5) + sensor_noise(rng, (rows, cols), 0, 6)
    return to_u8(column_lines(rng, img))


def noise(rng, rows, cols, fingers):
    mean = rng.uniform(40, 220)
    if rng.random() < 0.25:  # salt and pepper
        img = np.full((rows, cols), mean)
        spots = rng.random((rows, cols))
        share = rng.uniform(0.02, 0.4)
        img[spots < share / 2] = 0
        img[spots > 1 - share / 2] = 255
        return to_u8(img)
    n = rng.normal(0.0, 1.0, (rows, cols))  # grain of single pixels, finer than any ridge
    return to_u8(mean + rng.uniform(10, 90) * n)


def partial(rng, rows, cols, fingers):
    """A finger that touches at most a tenth of the frame, at an edge or corner."""
    f = fingers[rng.integers(0, len(fingers))].astype(np.float64)
    share = rng.uniform(0.01, PARTIAL_COVERAGE_MAX)
    yy, xx = np.mgrid[0:rows, 0:cols]
    # Distance into the frame from a random edge or corner, curved.
    corner_y, corner_x = rng.choice([0, rows - 1]), rng.choice([0, cols - 1])
    if rng.random() < 0.5:
        d = np.hypot((yy - corner_y) / rows, (xx - corner_x) / cols * rng.uniform(0.5, 2.0))
    else:
        edge = rng.integers(0, 4)
        d = [yy / rows, (rows - 1 - yy) / rows, xx / cols, (cols - 1 - xx) / cols][edge]
        d = d + rng.uniform(-0.05, 0.05) * np.sin(2 * np.pi * (xx if edge < 2 else yy) / rng.uniform(20, 80))
    limit = np.quantile(d, share)
    touch = d <= limit
    img = np.where(touch, f, 255.0) + sensor_noise(rng, (rows, cols), 0, 3)
    return to_u8(img)


def smudge(rng, rows, cols, fingers):
    field = smooth_field(rng, rows, cols, int(rng.integers(2, 7)))
    fine = box_blur(rng.normal(0, 1, (rows, cols)), int(rng.integers(1, 3)), passes=2)
    fine = fine / (fine.std() + 1e-9)
    base = rng.uniform(200, 255)
    img = base - rng.uniform(30, 170) * field ** rng.uniform(0.5, 2.0) + rng.uniform(2, 15) * fine
    return to_u8(img + sensor_noise(rng, (rows, cols)))


def water(rng, rows, cols, fingers):
    yy, xx = np.mgrid[0:rows, 0:cols].astype(np.float64)
    img = np.full((rows, cols), rng.uniform(220, 255))
    for _ in range(int(rng.integers(1, 6))):
        cy, cx = rng.uniform(-10, rows + 10), rng.uniform(-10, cols + 10)
        ry, rx = rng.uniform(8, rows), rng.uniform(8, cols)
        r = np.hypot((yy - cy) / ry, (xx - cx) / rx)
        inside = r < 1.0
        fill = rng.uniform(60, 210)
        img = np.where(inside, fill + 25 * smooth_field(rng, rows, cols, 3), img)
        rim = np.abs(r - 1.0) < rng.uniform(0.03, 0.12)
        img = np.where(rim, img - rng.uniform(20, 90), img)
    img = gaussianish(img, rng.uniform(0.5, 2.0))
    return to_u8(img + sensor_noise(rng, (rows, cols)))


def grating(rows, cols, period, angle, phase):
    yy, xx = np.mgrid[0:rows, 0:cols].astype(np.float64)
    u = xx * np.cos(angle) + yy * np.sin(angle)
    return np.cos(2 * np.pi * u / period + phase)


def texture(rng, rows, cols, fingers):
    kind = rng.integers(0, 6)
    yy, xx = np.mgrid[0:rows, 0:cols]
    if kind == 0:  # checks, finer or coarser than ridges
        cell = int(rng.choice([2, 10, 12, 14, 16]))
        t = (((yy // cell) + (xx // cell)) % 2) * 2.0 - 1.0
    elif kind == 1:  # dots on a grid
        step = rng.uniform(4, 14)
        radius = rng.uniform(0.8, step / 2.5)
        t = np.where(np.hypot(yy % step - step / 2, xx % step - step / 2) < radius, -1.0, 1.0)
    elif kind == 2:  # crossed gratings (a weave)
        a = rng.uniform(0, np.pi)
        t = grating(rows, cols, rng.uniform(4, 16), a, rng.uniform(0, 6.3)) + \
            grating(rows, cols, rng.uniform(4, 16), a + rng.uniform(np.pi / 3, 2 * np.pi / 3), rng.uniform(0, 6.3))
    elif kind == 3:  # gratings far finer or coarser than ridges
        period = rng.uniform(2.0, 3.5) if rng.random() < 0.5 else rng.uniform(26, 60)
        t = grating(rows, cols, period, rng.uniform(0, np.pi), rng.uniform(0, 6.3))
    elif kind == 4:  # strokes and blocks, like print or scratches
        t = np.ones((rows, cols))
        for _ in range(int(rng.integers(3, 25))):
            y0, x0 = rng.integers(0, rows), rng.integers(0, cols)
            t[y0:y0 + rng.integers(1, 12), x0:x0 + rng.integers(1, 30)] = -1.0
    else:  # isotropic blobs, far larger than ridges
        n = box_blur(rng.normal(0, 1, (rows, cols)), int(rng.integers(6, 12)), passes=2)
        t = np.where(n > 0, 1.0, -1.0)
    t = gaussianish(t, rng.uniform(0, 1.2))
    mid, amp = rng.uniform(70, 190), rng.uniform(20, 110)
    return to_u8(mid + amp * t / (np.abs(t).max() + 1e-9) + sensor_noise(rng, (rows, cols)))


GENERATORS = dict(empty=empty, grey=grey, noise=noise, partial=partial, smudge=smudge, water=water,
                  texture=texture)
# How often each kind is drawn.
NON_FINGER_WEIGHTS = dict(empty=0.16, grey=0.12, noise=0.12, partial=0.2, smudge=0.14, water=0.12, texture=0.14)


def non_fingers(rng, n, rows, cols, fingers):
    """n frames and their kind names."""
    names = list(NON_FINGER_WEIGHTS)
    p = np.array([NON_FINGER_WEIGHTS[k] for k in names])
    kinds = rng.choice(len(names), size=n, p=p / p.sum())
    out = np.stack([GENERATORS[names[k]](rng, rows, cols, fingers) for k in kinds])
    return out, [names[k] for k in kinds]


# ---------------------------------------------------------------------------
# Simulated artefacts (no real spoof data exists here)
# ---------------------------------------------------------------------------


def halftone(rng, f):
    rows, cols = f.shape
    ink = (255.0 - gaussianish(f, 0.7)) / 255.0
    period = rng.uniform(3.0, 6.0)
    a = rng.uniform(0, np.pi / 2)
    yy, xx = np.mgrid[0:rows, 0:cols].astype(np.float64)
    u = xx * np.cos(a) + yy * np.sin(a)
    v = -xx * np.sin(a) + yy * np.cos(a)
    screen = 0.5 + 0.5 * np.cos(2 * np.pi * u / period) * np.cos(2 * np.pi * v / period)
    dots = ink > screen
    paper, dark = rng.uniform(190, 250), rng.uniform(10, 90)
    img = np.where(dots, dark, paper)
    img = gaussianish(img, rng.uniform(0, 0.8))
    return to_u8(img + sensor_noise(rng, f.shape, 0, 5))


def moulded(rng, f):
    soft = gaussianish(f, rng.uniform(1.4, 2.6))
    mid = np.median(soft)
    steep = rng.uniform(6, 18)
    img = 255.0 / (1.0 + np.exp(-(soft - mid) / steep))
    lo, hi = rng.uniform(30, 110), rng.uniform(170, 240)
    img = lo + (hi - lo) * img / 255.0
    return to_u8(img + sensor_noise(rng, f.shape, 0, 1.0))


def glue(rng, f):
    rows, cols = f.shape
    soft = gaussianish(f, rng.uniform(1.5, 2.8))
    # Smear along one direction.
    length = int(rng.integers(3, 8))
    shift = rng.choice([(0, 1), (1, 0), (1, 1), (1, -1)])
    smear = np.zeros_like(soft)
    for k in range(length):
        smear += np.roll(soft, (k * shift[0], k * shift[1]), axis=(0, 1))
    soft = smear / length
    contrast = rng.uniform(0.2, 0.5)
    img = 200.0 + contrast * (soft - soft.mean())
    yy, xx = np.mgrid[0:rows, 0:cols]
    for _ in range(int(rng.integers(0, 6))):  # bubbles
        cy, cx, r = rng.uniform(0, rows), rng.uniform(0, cols), rng.uniform(1.5, 5)
        d = np.hypot(yy - cy, xx - cx)
        img = np.where(d < r, 245.0, np.where(d < r + 1.2, img - 50.0, img))
    return to_u8(img + sensor_noise(rng, f.shape, 0, 2))


ARTEFACTS = dict(halftone=halftone, moulded=moulded, glue=glue)


def artefacts(rng, fingers, n):
    kinds = rng.integers(0, len(ARTEFACT_KINDS), size=n)
    picks = rng.integers(0, len(fingers), size=n)
    out = np.stack([ARTEFACTS[ARTEFACT_KINDS[k]](rng, fingers[i]) for k, i in zip(kinds, picks)])
    return out, [ARTEFACT_KINDS[k] for k in kinds]


# ---------------------------------------------------------------------------
# Live fingers
# ---------------------------------------------------------------------------


def vary_finger(rng, f):
    """A live frame under another contrast, brightness and sensor noise."""
    x = f.astype(np.float64)
    x = 255.0 - (255.0 - x) * rng.uniform(0.75, 1.15)
    x = x + rng.uniform(-15, 10) * (x < 250)
    return to_u8(x + sensor_noise(rng, f.shape, 0, 5))


def degrade_finger(rng, f):
    """A live frame as a poor sensor or skin shows it: one or more of heavy
    noise, blur, a darker or paler cast and dry patches where ridges break."""
    x = f.astype(np.float64)
    touch = f < 250
    if rng.random() < 0.5:
        x = gaussianish(x, rng.uniform(0.6, 1.3))
    if rng.random() < 0.5:  # dry patches: ridges break up into pieces
        dry = smooth_field(rng, *f.shape, int(rng.integers(4, 10))) > rng.uniform(0.4, 0.7)
        speckle = gaussianish(rng.normal(0, 1, f.shape), 0.8) > rng.uniform(-0.3, 0.5)
        x = np.where(dry & speckle & touch, np.maximum(x, rng.uniform(170, 240)), x)
    if rng.random() < 0.5:  # darker or paler overall
        x = np.where(touch, x * rng.uniform(0.4, 1.0) + rng.uniform(0, 60), x)
    return to_u8(x + sensor_noise(rng, f.shape, 5, 25) * touch)


# ---------------------------------------------------------------------------
# Appearances of live fingers that other sensors and skins show: dry, pale,
# broken, low-contrast, dark and blotched touches, and the benchmark's
# grey-level mapping onto the simulated sensor.
# ---------------------------------------------------------------------------


def skin_of(f):
    """Where the frame shows skin: everywhere but wide bright areas (pale
    valleys between ridges may reach the bare sensor's grey)."""
    return box_blur((f >= 245).astype(np.float64), 3) < 0.9


def stretch_ridges(x, touch, low, high):
    """Skin pixels moved so that their 2nd..98th percentiles span low..high."""
    if not touch.any():
        return x
    lo, hi = np.percentile(x[touch], [2, 98])
    y = low + (x - lo) * (high - low) / max(hi - lo, 1.0)
    return np.where(touch, y, x)


def dry_finger(rng, f):
    """Dry skin: ridges break into pieces and islands, valleys pale, little
    contrast left where the skin barely touches."""
    x = f.astype(np.float64)
    touch = skin_of(f)
    x = stretch_ridges(x, touch, rng.uniform(40, 140), rng.uniform(200, 250))
    dry = smooth_field(rng, *f.shape, int(rng.integers(3, 9))) > rng.uniform(0.15, 0.6)
    speckle = gaussianish(rng.normal(0, 1, f.shape), rng.uniform(0.6, 1.4)) > rng.uniform(-0.4, 0.6)
    x = np.where(dry & speckle & touch, np.maximum(x, rng.uniform(185, 245)), x)
    return to_u8(gaussianish(x, rng.uniform(0, 0.8)) + sensor_noise(rng, f.shape, 1, 8) * touch)


def pale_finger(rng, f):
    """A pale touch: dark levels lifted far toward the background."""
    x = f.astype(np.float64)
    touch = skin_of(f)
    x = stretch_ridges(x, touch, rng.uniform(110, 200), rng.uniform(215, 252))
    return to_u8(x + sensor_noise(rng, f.shape, 0, 5) * touch)


def broken_finger(rng, f):
    """Ridges cut by creases and scars: thin bright strokes across them."""
    x = f.astype(np.float64)
    rows, cols = f.shape
    yy, xx = np.mgrid[0:rows, 0:cols].astype(np.float64)
    for _ in range(int(rng.integers(2, 9))):
        a = rng.uniform(0, np.pi)
        c = rng.uniform(-0.5, 0.5) * np.hypot(rows, cols)
        bend = rng.uniform(-0.004, 0.004)
        u = (xx - cols / 2) * np.cos(a) + (yy - rows / 2) * np.sin(a)
        v = -(xx - cols / 2) * np.sin(a) + (yy - rows / 2) * np.cos(a)
        d = np.abs(u - c - bend * v * v)
        width = rng.uniform(0.6, 2.5)
        x = np.where(d < width, np.maximum(x, rng.uniform(170, 245)), x)
    return to_u8(gaussianish(x, rng.uniform(0, 0.7)) + sensor_noise(rng, f.shape, 0, 5) * skin_of(f))


def low_contrast_finger(rng, f):
    """Ridges and valleys a few tens of grey levels apart, anywhere on the scale."""
    x = f.astype(np.float64)
    touch = skin_of(f)
    mid, span = rng.uniform(60, 200), rng.uniform(18, 60)
    x = stretch_ridges(x, touch, mid - span / 2, mid + span / 2)
    return to_u8(x + sensor_noise(rng, f.shape, 0, 4) * touch)


def dark_finger(rng, f):
    """A dark touch: wide dark ridges, valleys well below the background,
    a cast that may cover the whole window, borders included."""
    x = f.astype(np.float64)
    touch = skin_of(f)
    x = stretch_ridges(x, touch, rng.uniform(0, 30), rng.uniform(90, 190))
    if rng.random() < 0.5:  # ridges wider than valleys
        x = 255.0 - box_blur(255.0 - x, 1) * rng.uniform(1.0, 1.4)
    x = 255.0 * (np.clip(x, 0, 255) / 255.0) ** rng.uniform(0.8, 1.3)
    return to_u8(x + sensor_noise(rng, f.shape, 0, 6) * touch)


def blotched_finger(rng, f):
    """Dark patches (moist skin, dirt) over part of the touch: ridges there
    merge into a dark blot with little texture left."""
    x = f.astype(np.float64)
    touch = skin_of(f)
    field = smooth_field(rng, *f.shape, int(rng.integers(3, 8)))
    cut = np.quantile(field, 1.0 - rng.uniform(0.08, 0.4))
    blot = field > cut
    soft = gaussianish(x, rng.uniform(1.0, 2.5))
    level = rng.uniform(10, 90)
    x = np.where(blot & touch, level + rng.uniform(0.0, 0.35) * (soft - level), x)
    x = gaussianish(x, rng.uniform(0, 0.6))
    return to_u8(x + sensor_noise(rng, f.shape, 0, 6) * touch)


def read_grey_reference(path):
    """Cumulative share of the reference histogram at or below each grey
    (tools/synth/sensor_grey_reference.txt)."""
    count = np.zeros(256)
    with open(path) as f:
        for line in f:
            if line.strip() and not line.startswith('#'):
                grey, n = line.split()
                count[int(grey)] = float(n)
    return np.cumsum(count) / count.sum()


def map_grey_levels(cumulative, f):
    """Histogram specification as the benchmark's input step does it: each
    pixel, ranked by grey (ties in pixel order), takes the grey of the same
    rank in the reference."""
    flat = f.ravel()
    order = np.argsort(flat, kind='stable')
    share = (np.arange(flat.size) + 0.5) / flat.size
    grey = np.minimum(np.searchsorted(cumulative, share, side='left'), 255)
    out = np.empty_like(flat)
    out[order] = grey.astype(np.uint8)
    return out.reshape(f.shape)


APPEARANCES = dict(dry=dry_finger, pale=pale_finger, broken=broken_finger, low_contrast=low_contrast_finger,
                   dark=dark_finger, blotched=blotched_finger)


def appearance(rng, f, kinds=None):
    """One or two appearances of APPEARANCES applied in turn, and its names."""
    names = list(APPEARANCES) if kinds is None else kinds
    picks = rng.choice(len(names), size=int(rng.integers(1, 3)), replace=False)
    x = f
    for k in picks:
        x = APPEARANCES[names[k]](rng, x)
    return x, '+'.join(names[k] for k in picks)


def render_to_sensor(rng, f):
    """A clean whole-finger render made to look like a sensor frame: blur,
    grey levels, grain and noise."""
    x = gaussianish(f.astype(np.float64), rng.uniform(0.0, 1.2))
    touch = f < 250
    ridge, valley = rng.uniform(0, 90), rng.uniform(150, 245)
    x = valley + (ridge - valley) * (215.0 - x) / 155.0
    x = np.where(touch, x, 255.0)
    grain = rng.uniform(0, 25) * (smooth_field(rng, *f.shape, 8) - 0.5)
    return to_u8(x + grain * touch + sensor_noise(rng, f.shape, 1, 7))
