#!/usr/bin/python3
"""Checks that the Python reference of the match decision gives the matcher's
own decision on records of the matcher's full pair match, under each IC
type: kivrel_pair_records --full-match on a few synthetic fingers (80 x 64
at ic_type 1, 64 x 64 at ic_type 2), then the reference (train.Simulation:
path tree, dispatcher, second stage, post-reject list, auxiliary model,
34-input check, false-accept tables; mode word 0, g_stage2_th 100, the
committed values of trained_values.json) on every record that reached the
decision, against the decision the attempt ended with.

  check_record_agreement.py --tool build/test/bin/kivrel_pair_records [--work DIR]

Exit 0 when every record agrees, 1 when one differs or a run gives too few
records to say anything, 77 when numpy is missing (the test is then skipped).
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from training_path import TRAINING  # noqa: E402
from check_support import need_numpy, program  # noqa: E402

need_numpy()
import numpy as np  # noqa: E402

import records  # noqa: E402
import train  # noqa: E402

# A seed no training or evaluation run uses; enough pairs that genuine and
# impostor records reach the decision and several of its steps settle them.
RUN = ['--fingers', '16', '--pairs', '8', '--impostors', '3', '--seed', '5', '--full-match']
MIN_RECORDS = 40


def check(tool, work, ic_type, params):
    csv = os.path.join(work, f'agreement_ic{ic_type}.csv')
    subprocess.run([tool, 'synthetic', '--csv', csv, '--ic-type', str(ic_type)] + RUN, check=True,
                   stdout=subprocess.DEVNULL)
    rs = records.read_csv(csv)
    rs = rs.subset(rs.filled)
    sim = train.Simulation(params, rs, train.routes(rs), ic_type, 0)
    decided = rs.meta['decision']
    bad = np.nonzero(sim.final != decided)[0]
    sites = sorted({int(s) for s in rs.meta['site']})
    print(f'ic_type {ic_type}: {len(rs)} records ({int(rs.genuine.sum())} genuine), {len(rs) - len(bad)} agree; '
          f'settled at steps {sites}; accepts {int((decided > 0).sum())}')
    for k in bad[:5]:
        print(f'  record {k}: path {int(rs.meta["path_id"][k])}, pass {int(rs.pass_[k])}, matcher {int(decided[k])}, '
              f'reference {int(sim.final[k])}')
    return len(bad) == 0 and len(rs) >= MIN_RECORDS and int((decided > 0).sum()) > 0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--tool', required=True, type=program('kivrel_pair_records'),
                    help='the kivrel_pair_records program (build/rel/bin/kivrel_pair_records)')
    ap.add_argument('--work', help='folder for the record files (default: a temporary one)')
    args = ap.parse_args()
    with open(os.path.join(TRAINING, 'trained_values.json')) as f:
        params = json.load(f)
    with tempfile.TemporaryDirectory() as tmp:
        work = args.work or tmp
        os.makedirs(work, exist_ok=True)
        ok = all([check(args.tool, work, ic, params) for ic in (1, 2)])
    sys.exit(0 if ok else 1)


if __name__ == '__main__':
    main()
