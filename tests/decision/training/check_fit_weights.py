#!/usr/bin/python3
"""Checks the fit weights of the training (train.sample_weights with
train.weigh_real_impostors): real impostor pair records weigh what they are
given, every other pair record 1; system-level records weigh the system
weight against them, and each class is scaled back to the weight of its
pair records, so the classes keep the balance the fixed biases were given
for; the path-200 networks' impostor weight (train.weigh_impostors)
multiplies the impostor records' weights alone, and 1 leaves them as they
are.

    /usr/bin/python3 tests/decision/training/check_fit_weights.py

Exit 0 when every case behaves, 1 otherwise, 77 when numpy is missing
(CTest decision_fit_weights).
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from training_path import TRAINING  # noqa: E402
from check_support import check, finish, need_numpy  # noqa: E402

need_numpy()
import numpy as np  # noqa: E402

import train  # noqa: E402


class Records:
    """The fields sample_weights reads: labels and the file of each record."""

    def __init__(self, sources, genuine):
        self.source = np.array(sources, dtype=object)
        self.genuine = np.array(genuine, dtype=bool)


def main():
    # 4 synthetic pair records (2 genuine), 1 real genuine and 8 real impostors.
    sources = ['dir/syn.csv'] * 4 + ['dir/real.csv'] * 9
    genuine = [True, True, False, False, True] + [False] * 8
    rs = Records(sources, genuine)
    everything = np.ones(len(sources), dtype=bool)
    check('without base weights or system records every record counts once',
          train.sample_weights(rs, everything) is None)

    train.weigh_real_impostors(rs, ['dir/syn.csv', 'dir/real.csv'], 'real.csv', 0.25)
    w = train.sample_weights(rs, everything)
    check('real impostor records weigh 0.25, the others 1',
          np.allclose(w, [1, 1, 1, 1, 1] + [0.25] * 8))
    check('the impostor class weighs as 2 + 8 / 4 records', np.isclose(w[~rs.genuine].sum(), 4.0))

    # Two system-level records of each class at weight 0.5: each class is
    # scaled back to the weight of its pair records.
    rs2 = Records(sources + ['dir/system_a.csv'] * 4, genuine + [True, True, False, False])
    train.weigh_real_impostors(rs2, ['dir/syn.csv', 'dir/real.csv'], 'real.csv', 0.25)
    rs2.system = np.array([False] * 13 + [True] * 4)
    rs2.system_weight = 0.5
    w2 = train.sample_weights(rs2, np.ones(17, dtype=bool))
    check('the genuine class keeps the weight of its 3 pair records', np.isclose(w2[rs2.genuine].sum(), 3.0))
    check('the impostor class keeps the weight of its pair records (2 + 8 / 4)',
          np.isclose(w2[~rs2.genuine].sum(), 4.0))
    genuine_pair, genuine_system = w2[0], w2[13]
    check('a system-level record weighs half a synthetic pair record of its class',
          np.isclose(genuine_system / genuine_pair, 0.5))
    check('a real impostor record weighs a quarter of a synthetic one', np.isclose(w2[5] / w2[2], 0.25))

    # Several real files: the impostor records of every one named weigh 0.25.
    rs4 = Records(['dir/syn.csv', 'dir/a.csv', 'dir/b.csv', 'dir/c.csv'], [False] * 4)
    train.weigh_real_impostors(rs4, list(rs4.source), ['a.csv', 'b.csv'], 0.25)
    check('the impostor records of every real file named weigh 0.25, of the others 1',
          np.allclose(rs4.base_weight, [1, 0.25, 0.25, 1]))

    subset = np.array([True] * 4 + [False] * 9 + [True] * 4)
    w3 = train.sample_weights(rs2, subset)
    check('a subset is scaled back to the weight of its own pair records (2 genuine)',
          len(w3) == 8 and np.isclose(w3[[0, 1, 4, 5]].sum(), 2.0))

    # The path-200 networks' impostor weight: 1 leaves the weights as they
    # are (the plain fit, bit for bit); k multiplies the impostors' alone.
    labels = rs2.genuine
    check('an impostor weight of 1 hands back the same weights', train.weigh_impostors(w2, labels, 1.0) is w2)
    check('an impostor weight of 1 keeps the plain fit without weights',
          train.weigh_impostors(None, labels, 1.0) is None)
    w5 = train.weigh_impostors(w2, labels, 5.0)
    check('an impostor weight of 5 multiplies every impostor record by 5 and leaves the genuine ones',
          np.allclose(w5[~labels], 5 * w2[~labels]) and np.allclose(w5[labels], w2[labels]))
    check('the weights it was given are not changed', np.isclose(w2[~labels].sum(), 4.0))
    check('without weights every impostor record weighs k and every genuine one 1',
          np.allclose(train.weigh_impostors(None, labels, 5.0), np.where(labels, 1.0, 5.0)))
    for bad in ('0', '-1', 'nan', 'inf', 'x'):
        run = subprocess.run([sys.executable, os.path.join(TRAINING, 'staged.py'), '--path200-impostor-weight', bad],
                             capture_output=True, text=True)
        check(f'staged.py refuses the impostor weight {bad} before it starts',
              run.returncode == 2 and '--path200-impostor-weight' in run.stderr)
    return finish()


if __name__ == '__main__':
    sys.exit(main())
