"""Writes tests/liveness/golden/*.txt: results of the reference model
(reference.py) on random weights and random images, which the C++ test
compares with the matcher's networks.

Weights and images come from a splitmix64 stream that the C++ test
reproduces: u = ((z >> 40) - 2^23) / 2^23 in float32, value = u * scale +
offset in float32, with (count, scale, offset) per segment of the parameter
block as listed in the file. Image pixels are z >> 56.

    /usr/bin/python3 tools/train/liveness/make_golden.py [OUT_DIR]
"""
import math
import os
import sys

import numpy as np

import reference as ref

F = np.float32
MASK = (1 << 64) - 1
SEED = 20261214


class SplitMix:
    def __init__(self, seed):
        self.state = seed & MASK

    def next(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & MASK
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        return z ^ (z >> 31)

    def unit(self, n):
        return np.array([F((self.next() >> 40) - (1 << 23)) / F(1 << 23) for _ in range(n)], dtype=F)

    def image(self, rows, cols):
        return np.array([self.next() >> 56 for _ in range(rows * cols)], dtype=np.uint8).reshape(rows, cols)


def he(fan_in):
    return F(math.sqrt(6.0 / fan_in))


def spoof_segments():
    segs = []
    for name, shape in ref.spoof_layout():
        n = int(np.prod(shape))
        if name.endswith('.b'):
            segs.append((n, F(0.1), F(1.0) if name.endswith('se_expand.b') else F(0.0)))
        elif name == 'head.w':
            segs.append((n, F(4.0) * he(48), F(0.0)))
        else:
            fan_in = 9 * shape[1] if name == 'stem.w' else (9 if '.dw.' in name else shape[1])
            segs.append((n, he(fan_in), F(0.0)))
    return segs


def liveness_segments(model):
    segs = []
    for name, shape in ref.liveness_layout(model):
        n = int(np.prod(shape))
        if name == 'mean':
            segs.append((n, F(20.0), F(128.0)))
        elif name.endswith('.bn'):
            c = shape[1]
            segs += [(c, F(0.2), F(0.0)), (c, F(0.3), F(1.0)), (c, F(0.5), F(0.0)), (c, F(0.4), F(1.0))]
        elif name.endswith('.b'):
            segs.append((n, F(0.1), F(0.0)))
        elif name == 'dense.w':
            segs.append((n, he(shape[1]), F(0.0)))
        elif model == 'a' and name == 's0.w':
            segs.append((n, he(9) / F(256.0), F(0.0)))  # raw grey levels less the mean image
        else:
            segs.append((n, he(9 * shape[1]), F(0.0)))
    return segs


def block_from(segments, rng):
    parts = [rng.unit(n) * scale + offset for n, scale, offset in segments]
    return np.concatenate(parts).astype(F)


def bits(v):
    return '%08x' % int(np.asarray(v, dtype=F).view(np.uint32))


def spoof_case(block, rows, cols, image_seed):
    if rows < 33 or cols < 33:
        return -1, None
    image = SplitMix(image_seed).image(rows, cols)
    return 0, ref.spoof_forward(image[None], block)[0]


def liveness_case(model, block, rows, cols, image_seed):
    image = SplitMix(image_seed).image(rows, cols)
    if model == 'a':
        if image.shape[1] == 32 and image.shape[0] == 160:
            image = ref.widen(image)
        if image.shape[1] != 36 or image.shape[0] // 2 != 80:
            return -1, None
        plane = ref.half_rows(image)
    elif model == 'b':
        if rows < 2 or cols < 2:
            return -1, None
        plane = ref.resize_bilinear(image).astype(F)
    else:
        if (rows // 16) * (cols // 16) * 4 != 80:
            return -1, None
        plane = image.astype(F)
    return 0, ref.liveness_forward(model, plane[None], block)[0]


CASES = {
    'spoof': [(80, 64), (64, 80), (33, 33), (33, 41), (47, 35), (160, 36), (101, 97), (32, 64), (80, 32)],
    'a': [(160, 36), (160, 32), (161, 36), (160, 35), (80, 36), (162, 36)],
    'b': [(160, 32), (128, 32), (2, 2), (3, 200), (80, 64), (160, 36), (1, 32), (128, 1)],
    'c': [(80, 64), (160, 36), (160, 32), (95, 79), (320, 16), (81, 70), (80, 63), (64, 80), (79, 64)],
}


def write(out_dir, name, segments, results):
    with open(os.path.join(out_dir, f'{name}.txt'), 'w') as f:
        f.write(f'# Reference results of the {name} network on random weights and images.\n')
        f.write(f'# Written by tools/train/liveness/make_golden.py (seed {SEED}); do not edit.\n')
        f.write(f'segments {len(segments)}\n')
        for n, scale, offset in segments:
            f.write(f'{n} {bits(scale)} {bits(offset)}\n')
        f.write(f'cases {len(results)}\n')
        for rows, cols, image_seed, status, p in results:
            probs = ' '.join(bits(v) for v in p) if p is not None else ''
            score = int(ref.score_of(p[0])) if p is not None else 0
            f.write(f'{rows} {cols} {image_seed} {status} {score} {probs}\n'.rstrip() + '\n')


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, '..', '..', '..', 'tests', 'liveness', 'golden')
    os.makedirs(out_dir, exist_ok=True)
    for k, name in enumerate(['spoof', 'a', 'b', 'c']):
        segments = spoof_segments() if name == 'spoof' else liveness_segments(name)
        block = block_from(segments, SplitMix(SEED + k))
        results = []
        for j, (rows, cols) in enumerate(CASES[name]):
            image_seed = SEED * 100 + 10 * k + j
            if name == 'spoof':
                status, p = spoof_case(block, rows, cols, image_seed)
            else:
                status, p = liveness_case(name, block, rows, cols, image_seed)
            results.append((rows, cols, image_seed, status, p))
            print(name, rows, cols, status, None if p is None else p)
        write(out_dir, name, segments, results)


if __name__ == '__main__':
    main()
