"""The folder of the match decision's training tools (tools/train/decision),
found from this file's own place in the tree and put first on sys.path, so
that the checks of this folder import the tools (staged, budget, train,
reference, ...) as the tools import each other. Every check imports it
before anything of the training; TRAINING is that folder, for the files
the checks read or run there (trained_values.json, MANIFEST, staged.py, ...)."""
import os
import sys

TRAINING = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                         '..', '..', '..', 'tools', 'train', 'decision'))
if TRAINING not in sys.path:
    sys.path.insert(0, TRAINING)
