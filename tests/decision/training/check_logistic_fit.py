#!/usr/bin/python3
"""Checks that the fixed-bias logistic fit (train.logit_set) says when its
steps did not settle. Where the given bias lies far from what the records
would choose, the model is saturated at zero weights, the full Newton step
overshoots and plain steps swing: the weights handed back are then the
last step, not a minimum, and the set's log line must say so rather than
pass them off as a fit. Where the steps settle, the fit is the minimum of
its objective and the line carries no such remark.

    /usr/bin/python3 tests/decision/training/check_logistic_fit.py

Exit 0 when every case behaves, 1 otherwise, 77 when numpy is missing
(CTest decision_logistic_fit).
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import training_path  # noqa: E402,F401 - puts tools/train/decision on sys.path
from check_support import check, finish, need_numpy  # noqa: E402

need_numpy()
import numpy as np  # noqa: E402

import train  # noqa: E402


def two_classes():
    """200 genuine records around (1, 1), 20 impostor records around (-1, -1)."""
    rng = np.random.default_rng(3)
    x = np.concatenate([rng.normal(1.0, 1.0, (200, 2)), rng.normal(-1.0, 1.0, (20, 2))])
    return x.astype(np.float32), np.array([True] * 200 + [False] * 20)


def objective(xs, y, bias, w):
    """The fit's objective at each row of weights w, on standardised inputs:
    the mean logistic loss of the genuine rows (y 1) and the impostor rows
    (y 0), each row's own term only, plus the L2 term."""
    genuine = y > 0.5
    z = xs @ w.T + bias
    loss = np.logaddexp(0.0, -z[genuine]).sum(axis=0) + np.logaddexp(0.0, z[~genuine]).sum(axis=0)
    return loss / len(y) + 0.5 * train.L2 * (w * w).sum(axis=1)


def grid_least(xs, y, bias, centre, half, step):
    """The objective's least value over a grid of the weights with the given
    step, in the square of half-width `half` around `centre`, and the
    weights where it lies."""
    a0 = np.arange(-half, half + step / 2, step) + centre[0]
    a1 = np.arange(-half, half + step / 2, step) + centre[1]
    w = np.stack(np.meshgrid(a0, a1), axis=-1).reshape(-1, 2)
    values = objective(xs, y, bias, w)
    return values.min(), w[values.argmin()]


def grid_minimum(xs, y, bias):
    """The objective's least value by brute force, and whether it lies inside
    the fine grid: a 0.2 grid of the weights over [-2, 10] x [-2, 10], then a
    0.01 grid of half-width 0.3 around the least point of it. The objective
    is convex (a mean of logistic losses plus an L2 term), so a least point
    found inside the fine grid, not on its edge, is its minimum to the
    grid's step. The two grids hold 7,442 points where a 0.02 grid over the
    whole square held 360,000 (2.5 GB of intermediate values, and past the
    test's time limit on a loaded machine)."""
    _, coarse = grid_least(xs, y, bias, (4.0, 4.0), 6.0, 0.2)
    least, w = grid_least(xs, y, bias, coarse, 0.3, 0.01)
    inside = bool(np.all(np.abs(w - coarse) < 0.3 - 0.005))
    return least, inside


def main():
    x, y = two_classes()
    for bias, settles in ((-1.0, True), (-6.0, False)):
        s, remarks = train.logit_set(x, y, bias)
        xs = ((x - np.array(s['mean'], dtype=np.float32)) / np.array(s['dev'], dtype=np.float32)).astype(np.float64)
        yy = y.astype(np.float64)
        loss = objective(xs, yy, s['bias'], np.array([s['weight']], dtype=np.float64))[0]
        floor, inside = grid_minimum(xs, yy, s['bias'])
        check(f'bias {bias:g}: the grid\'s least value lies inside its fine grid', inside)
        if settles:
            check(f'bias {bias:g}: the steps settle at the minimum (objective {loss:.4f}, the grid\'s least '
                  f'{floor:.4f}) and the log line has no remark', abs(loss - floor) < 1e-3 and remarks == '')
        else:
            check(f'bias {bias:g}: the weights are the last of steps that swing (objective {loss:.2f}, the grid\'s '
                  f'least {floor:.2f}) and the log line says so: "{remarks.strip("; ")}"',
                  loss > floor + 1.0 and 'NOT SETTLED' in remarks)
    return finish()


if __name__ == '__main__':
    sys.exit(main())
