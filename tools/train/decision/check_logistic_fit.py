#!/usr/bin/python3
"""Checks that the fixed-bias logistic fit (train.logit_set) says when its
steps did not settle. Where the given bias lies far from what the records
would choose, the model is saturated at zero weights, the full Newton step
overshoots and plain steps swing: the weights handed back are then the
last step, not a minimum, and the set's log line must say so rather than
pass them off as a fit. Where the steps settle, the fit is the minimum of
its objective and the line carries no such remark.

    /usr/bin/python3 tools/train/decision/check_logistic_fit.py

Exit 0 when every case behaves, 1 otherwise, 77 when numpy is missing
(CTest decision_logistic_fit).
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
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
    """The fit's objective at each row of weights w, on standardised inputs."""
    z = xs @ w.T + bias
    loss = y[:, None] * np.logaddexp(0.0, -z) + (1.0 - y[:, None]) * np.logaddexp(0.0, z)
    return loss.mean(axis=0) + 0.5 * train.L2 * (w * w).sum(axis=1)


def grid_minimum(xs, y, bias):
    """The objective's least value over a 0.02 grid of the weights, by brute force."""
    axis = np.arange(-2.0, 10.0, 0.02)
    return objective(xs, y, bias, np.stack(np.meshgrid(axis, axis), axis=-1).reshape(-1, 2)).min()


def main():
    x, y = two_classes()
    for bias, settles in ((-1.0, True), (-6.0, False)):
        s, remarks = train.logit_set(x, y, bias)
        xs = ((x - np.array(s['mean'], dtype=np.float32)) / np.array(s['dev'], dtype=np.float32)).astype(np.float64)
        yy = y.astype(np.float64)
        loss = objective(xs, yy, s['bias'], np.array([s['weight']], dtype=np.float64))[0]
        floor = grid_minimum(xs, yy, s['bias'])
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
