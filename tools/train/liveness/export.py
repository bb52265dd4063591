"""Writes the parameter blocks of the liveness networks as C++ sources
(matcher/liveness/generated/*.cpp) and their SHA-256 for the MANIFEST."""
import hashlib
import os

import numpy as np

# name of the generated file, C++ array, count constant
BLOCKS = {
    'spoof': ('anti_spoof_params.cpp', 'g_anti_spoof_params', '105390'),
    'a': ('liveness_params_a.cpp', 'g_liveness_params_a', 'kLivenessParamCountA'),
    'b': ('liveness_params_b.cpp', 'g_liveness_params_b', 'kLivenessParamCountB'),
    'c': ('liveness_params_c.cpp', 'g_liveness_params_c', 'kLivenessParamCountC'),
}
PER_LINE = 8


def literal(v):
    """Shortest decimal that reads back as the same float32."""
    text = np.format_float_scientific(np.float32(v), unique=True, trim='-')
    assert np.float32(text) == np.float32(v) or (np.isnan(v) and np.isnan(np.float32(text)))
    return text + 'f'


def source(name, block, banner):
    file_name, array, count = BLOCKS[name]
    lines = ['// ' + line if line else '//' for line in banner]
    lines += ['#include "liveness/liveness_params.h"', '', f'const float {array}[{count}] = {{']
    values = [literal(v) for v in np.asarray(block, dtype=np.float32)]
    for k in range(0, len(values), PER_LINE):
        lines.append('    ' + ', '.join(values[k:k + PER_LINE]) + ',')
    lines += ['};', '']
    return '\n'.join(lines)


def write_all(out_dir, blocks, banner):
    """Writes every block; returns {file name: sha256 hex} in file-name order."""
    os.makedirs(out_dir, exist_ok=True)
    hashes = {}
    for name, block in blocks.items():
        text = source(name, block, banner).encode()
        file_name = BLOCKS[name][0]
        with open(os.path.join(out_dir, file_name), 'wb') as f:
            f.write(text)
        hashes[file_name] = hashlib.sha256(text).hexdigest()
    return dict(sorted(hashes.items()))
