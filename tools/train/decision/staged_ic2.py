"""The ic_type 2 track of the staged training: the 64 x 64 sensor's sets on
records of its own pair match.

kivrel_pair_records --ic-type 2 runs the matcher at 64 x 64, ic_type 2 (its
own decision sets and false-accept tables) on the middle 64 rows of the same
training windows as the ic_type 1 records: synthetic touches of the training
seeds, and the windows cut from the training fingers of FVC2002. Before each
stage both record sets are collected with the values of the stage before;
each stage then trains the ic_type 2 sets from the ic_type 2 records (the
primary paths, the two path-200 networks, the second-stage sets and the
auxiliary model, the false-accept tables of ic_type 2).

The ic_type 1 track runs unchanged beside it (its own values, from its own
records, with the intermediate ic_type 2 sets it always trained on the
80 x 64 records), so the ic_type 1 values come out as without this track.
Reject lists B and A serve both IC types: they stay those of the ic_type 1
track, and the ic_type 2 tables train under them.
"""
import copy
import os

import numpy as np

import records
import train

PAIR_TOOL = 'kivrel_pair_records'
IC2_FLAG = ['--ic-type', '2']
# Parameter groups that only the ic_type 2 decision reads.
IC2_GROUPS = ('logit_ic2_path', 'logit_ic2_rematch', 'logit_ic2_pair')
IC2_NETWORKS = ('ic2_a', 'ic2_b')


def start(params):
    """The ic_type 2 track's own values, from the same neutral start."""
    return copy.deepcopy(params)


def merged(ic1_params, ic2_params):
    """What is exported: everything of the ic_type 1 track (the shared lists
    included), with the ic_type 2 sets, networks, auxiliary set and tables of
    the ic_type 2 track."""
    out = copy.deepcopy(ic1_params)
    for group in IC2_GROUPS:
        out[group] = copy.deepcopy(ic2_params[group])
    for name in IC2_NETWORKS:
        out['path200'][name] = copy.deepcopy(ic2_params['path200'][name])
    out['aux']['2'] = copy.deepcopy(ic2_params['aux']['2'])
    out['far']['2'] = copy.deepcopy(ic2_params['far']['2'])
    return out


def commands(ic1_commands, ic1_files):
    """The ic_type 2 record commands of one stage: each ic_type 1 command with
    --ic-type 2, writing beside its file with the prefix ic2_."""
    out = []
    for command, path in zip(ic1_commands, ic1_files):
        if os.path.basename(command[0]) != PAIR_TOOL:
            continue  # system-level records stay ic_type 1's
        head, name = os.path.split(path)
        ic2_path = os.path.join(head, 'ic2_' + name)
        out.append(([ic2_path if a == path else a for a in command] + IC2_FLAG, ic2_path))
    return out


def rng():
    """The track's own random source: the ic_type 1 track's draws stay as they were."""
    return np.random.default_rng([train.SEED, 2])


def train_stage(stage, ic1_params, ic2_params, rs, paths, log, generator, path200_impostor_weight=1.0):
    """Trains the ic_type 2 values of one stage into ic2_params."""
    if stage == 1:
        train.train_primary(ic2_params, rs, paths, log, ics=(2,))
    elif stage == 2:
        train.train_path200(ic2_params, rs, paths, log, generator, ics=(2,),
                            impostor_weight=path200_impostor_weight)
    elif stage == 3:
        train.train_second_stage(ic2_params, rs, paths, log, ics=(2,))
    elif stage == 4:
        # The shared lists are the ic_type 1 track's; the tables learn what they leave.
        ic2_params['list_b'] = copy.deepcopy(ic1_params['list_b'])
        ic2_params['list_a'] = copy.deepcopy(ic1_params['list_a'])
        train.train_far(ic2_params, rs, paths, log, generator, ics=(2,))


def load(files):
    rs = records.concatenate([records.read_csv(p) for p in files])
    return rs.subset(rs.filled)


def agreement(params, rs, paths):
    """Share of the records whose decision the Python reference under
    ic_type 2, mode word 0 gives as the matcher did."""
    sim = train.Simulation(params, rs, paths, 2, 0)
    return float((sim.final == rs.meta['decision']).mean()) if len(rs) else 1.0


DESCRIPTION = ('The ic_type 2 sets, networks, auxiliary set and false-accept tables train on records of their own: '
               'kivrel_pair_records --ic-type 2 --full-match runs the matcher as the 64 x 64 sensor (ic_type 2, '
               'mode word 0, g_stage2_th 100) on the middle 64 rows of the same training windows, collected again '
               'before each stage. The ic_type 1 values come from the ic_type 1 track exactly as before; reject '
               'lists B and A serve both IC types and are the ic_type 1 track\'s (grown from the 80 x 64 records '
               'under the decision of both IC types, as before); the mode-word-1 and -2 behaviour trains through '
               'the Python reference of the decision (reference.py, checked float for float against the matcher by '
               'decision_reference_agreement).')
