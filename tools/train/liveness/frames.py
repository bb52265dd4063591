"""Finger images for the liveness models: reading the record stream of
kivrel_liveness_frames and cutting sensor-sized windows from whole fingers.

Images are uint8 arrays of shape (rows, cols), ridges dark, 255 where nothing
touches.
"""
import numpy as np

KIND_IMPRESSION, KIND_MASTER, KIND_REAL = 0, 1, 2


def read_records(path):
    """Yields (kind, pixels, mask) for every record of a stream."""
    data = np.fromfile(path, dtype=np.uint8)
    at = 0
    while at < data.size:
        kind, width, height = np.frombuffer(data[at:at + 12].tobytes(), dtype='<i4')
        at += 12
        n = int(width) * int(height)
        pixels = data[at:at + n].reshape(height, width)
        mask = data[at + n:at + 2 * n].reshape(height, width)
        at += 2 * n
        yield int(kind), pixels, mask


def valid_corners(mask, rows, cols, step, share=0.9):
    """Top-left corners on a grid of `step` where at least `share` of the
    rows x cols window lies on the mask."""
    h, w = mask.shape
    if h < rows or w < cols:
        return []
    table = np.zeros((h + 1, w + 1), dtype=np.int64)
    table[1:, 1:] = np.cumsum(np.cumsum(mask.astype(np.int64), axis=0), axis=1)
    corners = []
    need = share * rows * cols
    for top in range(0, h - rows + 1, step):
        for left in range(0, w - cols + 1, step):
            inside = (table[top + rows, left + cols] - table[top, left + cols]
                      - table[top + rows, left] + table[top, left])
            if inside >= need:
                corners.append((top, left))
    return corners


def cut_windows(records, rows, cols, step, share=0.9):
    """Valid windows of every whole-finger record, as one (n, rows, cols) array."""
    out = []
    for kind, pixels, mask in records:
        if kind == KIND_IMPRESSION:
            continue
        for top, left in valid_corners(mask, rows, cols, step, share):
            out.append(pixels[top:top + rows, left:left + cols])
    if not out:
        return np.zeros((0, rows, cols), dtype=np.uint8)
    return np.stack(out)


def impressions(records):
    out = [p for kind, p, _ in records if kind == KIND_IMPRESSION]
    return np.stack(out) if out else np.zeros((0, 80, 64), dtype=np.uint8)
