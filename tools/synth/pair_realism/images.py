"""Grey images for the realism measurement: PGM files, resampling to 500 dpi,
the foreground of whole-finger images, the sensor's grey-level mapping and
the filters the registration and the appearance measures share.

Images are numpy arrays, rows by columns; float64 while they are worked on,
uint8 when read or written. Pixel (x, y) is column x, row y.
"""
import numpy as np

WINDOW_H, WINDOW_W = 80, 64
FOREGROUND_BLOCK = 8
FOREGROUND_DEVIATION = 12.0
VALID_SHARE = 0.9


def read_pgm(path):
    """A binary PGM (P5, 8 or 16 bits) as uint8, scaled to 0..255."""
    with open(path, "rb") as f:
        data = f.read()
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            while data[pos:pos + 1] not in (b"\n", b""):
                pos += 1
            continue
        start = pos
        while not data[pos:pos + 1].isspace():
            pos += 1
        fields.append(data[start:pos])
    if fields[0] != b"P5":
        raise ValueError(f"{path}: not a binary PGM")
    width, height, maxval = int(fields[1]), int(fields[2]), int(fields[3])
    pos += 1
    if maxval < 256:
        pixels = np.frombuffer(data, np.uint8, width * height, pos).astype(np.float64)
    else:
        pixels = np.frombuffer(data, ">u2", width * height, pos).astype(np.float64)
    pixels = pixels.reshape(height, width) * (255.0 / maxval)
    return np.floor(pixels + 0.5).astype(np.uint8)


def write_pgm(path, image):
    image = np.asarray(image, np.uint8)
    with open(path, "wb") as f:
        f.write(b"P5\n%d %d\n255\n" % (image.shape[1], image.shape[0]))
        f.write(image.tobytes())


def _area_weights(n_in, scale):
    """Rows: output pixels; columns: the share of each source pixel in the
    output pixel's footprint (area averaging when shrinking)."""
    n_out = int(np.floor(n_in * scale + 0.5))
    step = 1.0 / scale
    w = np.zeros((n_out, n_in))
    for o in range(n_out):
        lo, hi = o * step, (o + 1) * step
        for s in range(int(np.floor(lo)), int(np.ceil(hi))):
            cover = min(hi, s + 1.0) - max(lo, float(s))
            w[o, min(max(s, 0), n_in - 1)] += cover
    return w / w.sum(axis=1, keepdims=True)


def resample_to_500(image, dpi):
    """The image at 500 dpi, as the window cutter makes it (area average when
    shrinking; images at 500 dpi or less are returned as they are)."""
    if dpi <= 500.0 + 1e-9:
        return image
    scale = 500.0 / dpi
    wy = _area_weights(image.shape[0], scale)
    wx = _area_weights(image.shape[1], scale)
    out = wy @ image.astype(np.float64) @ wx.T
    return np.floor(out + 0.5).astype(np.uint8)


def foreground(image):
    """1 where the image holds ridges: 8 x 8 blocks of grey-level deviation
    above 12, closed by one block (outside counts as background when growing
    and as foreground when shrinking, as the C++ library does)."""
    h, w = image.shape
    bh, bw = -(-h // FOREGROUND_BLOCK), -(-w // FOREGROUND_BLOCK)
    blocks = np.zeros((bh, bw), bool)
    img = image.astype(np.float64)
    for by in range(bh):
        for bx in range(bw):
            b = img[by * 8:by * 8 + 8, bx * 8:bx * 8 + 8]
            blocks[by, bx] = b.var() > FOREGROUND_DEVIATION ** 2

    def step(grid, grow):
        padded = np.pad(grid, 1, constant_values=not grow)
        stack = [padded[1 + dy:1 + dy + bh, 1 + dx:1 + dx + bw] for dy in (-1, 0, 1) for dx in (-1, 0, 1)]
        return np.any(stack, axis=0) if grow else np.all(stack, axis=0)

    closed = step(step(blocks, True), False)
    return np.repeat(np.repeat(closed, 8, axis=0), 8, axis=1)[:h, :w].astype(np.uint8)


def window_shares(mask):
    """Foreground share of every 80 x 64 window, indexed [top, left]."""
    t = np.zeros((mask.shape[0] + 1, mask.shape[1] + 1))
    t[1:, 1:] = mask.cumsum(0).cumsum(1)
    h, w = WINDOW_H, WINDOW_W
    return (t[h:, w:] - t[:-h, w:] - t[h:, :-w] + t[:-h, :-w]) / float(h * w)


def read_reference(path):
    """The sensor's pooled full-contact histogram (grey count per line)."""
    counts = np.zeros(256)
    for line in open(path):
        if line.startswith("#") or not line.strip():
            continue
        g, c = line.split()
        counts[int(g)] = float(c)
    return counts


def specify_histogram(window, reference):
    """Histogram specification: the window's pixels ranked by grey level
    (ties by position, a stable order) take the grey levels of the same ranks
    in the reference histogram."""
    flat = window.reshape(-1)
    order = np.argsort(flat, kind="stable")
    cdf = np.cumsum(reference) / reference.sum()
    ranks = (np.arange(flat.size) + 0.5) / flat.size
    greys = np.searchsorted(cdf, ranks, side="left").clip(0, 255)
    out = np.empty(flat.size, np.uint8)
    out[order] = greys
    return out.reshape(window.shape)


def box_mean(image, radius):
    """Mean over a (2 radius + 1)^2 box, edges repeated."""
    k = 2 * radius + 1
    p = np.pad(image, radius + 1, mode="edge")
    t = p.cumsum(0).cumsum(1)
    s = t[k:, k:] - t[:-k, k:] - t[k:, :-k] + t[:-k, :-k]
    return s[:image.shape[0], :image.shape[1]] / (k * k)


def gaussian(image, sigma):
    """Separable Gaussian blur, edges repeated."""
    r = max(1, int(3 * sigma + 0.5))
    x = np.arange(-r, r + 1)
    k = np.exp(-0.5 * (x / sigma) ** 2)
    k /= k.sum()
    p = np.pad(image, r, mode="edge")
    rows = sum(k[i] * p[:, i:i + image.shape[1]] for i in range(2 * r + 1))
    return sum(k[i] * rows[i:i + image.shape[0], :] for i in range(2 * r + 1))


def ridge_band(image, mask=None):
    """Ridges only: a band pass around the ridge frequency (difference of
    Gaussians, sigma 1 and 3), divided by its local deviation; 0 outside the
    mask. Grey-level gain, offset and slow shading drop out."""
    img = image.astype(np.float64)
    band = gaussian(img, 1.0) - gaussian(img, 3.0)
    dev = np.sqrt(gaussian(band * band, 6.0)) + 1.0
    out = band / dev
    if mask is not None:
        out = out * mask
    return out


def sample_bilinear(image, xs, ys, outside=0.0):
    """Bilinear samples of image at points (xs, ys); `outside` beyond the edge."""
    h, w = image.shape
    x0 = np.floor(xs).astype(int)
    y0 = np.floor(ys).astype(int)
    fx, fy = xs - x0, ys - y0
    inside = (x0 >= 0) & (y0 >= 0) & (x0 < w - 1) & (y0 < h - 1)
    x0c, y0c = x0.clip(0, w - 2), y0.clip(0, h - 2)
    a = image[y0c, x0c]
    b = image[y0c, x0c + 1]
    c = image[y0c + 1, x0c]
    d = image[y0c + 1, x0c + 1]
    v = (a * (1 - fx) + b * fx) * (1 - fy) + (c * (1 - fx) + d * fx) * fy
    return np.where(inside, v, outside)


def warp_affine(image, affine, shape, outside=0.0):
    """out[y, x] = image at affine (x, y): affine is 2 x 3, mapping output
    pixels into the image."""
    ys, xs = np.mgrid[0:shape[0], 0:shape[1]].astype(np.float64)
    a = np.asarray(affine, np.float64)
    sx = a[0, 0] * xs + a[0, 1] * ys + a[0, 2]
    sy = a[1, 0] * xs + a[1, 1] * ys + a[1, 2]
    return sample_bilinear(image.astype(np.float64), sx, sy, outside)
