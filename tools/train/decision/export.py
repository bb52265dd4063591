"""Writes the generated C++ sources of the match decision from a parameter
set (the same dictionary as trained_values.json) and returns their
SHA-256 for the MANIFEST."""
import hashlib
import json
import os

import numpy as np

import given
import table_properties

PER_LINE = 6
LOGIT_GROUPS = [  # json key, C++ array, count constant
    ('logit_ic1', 'g_path_logit_ic1_sets', 'kPathLogitIc1Sets'),
    ('logit_ic2_path', 'g_path_logit_ic2_path_sets', 'kPathLogitIc2PathSets'),
    ('logit_ic2_rematch', 'g_path_logit_ic2_rematch_sets', 'kPathLogitIc2RematchSets'),
    ('logit_ic2_pair', 'g_path_logit_ic2_pair_sets', 'kPathLogitIc2PairSets'),
]
FILES = {
    'models': 'matcher/decision/generated/decision_model_params.cpp',
    'far': 'matcher/decision/generated/far_tables.cpp',
    'list_b': 'matcher/rules/generated/reject_boxes_b.cpp',
    'list_a': 'matcher/rules/generated/reject_boxes_a.cpp',
    'json': 'tools/train/decision/trained_values.json',
}


def f32(v):
    """Shortest decimal that reads back as the same float32, as a C++ literal."""
    text = np.format_float_scientific(np.float32(v), unique=True, trim='-')
    assert np.float32(text) == np.float32(v)
    return text + 'f'


def floats(values, indent):
    items = [f32(v) for v in values]
    lines = [indent + ', '.join(items[k:k + PER_LINE]) + ',' for k in range(0, len(items), PER_LINE)]
    return '{\n' + '\n'.join(lines) + '\n' + indent[:-4] + '}'


def banner(lines):
    return '\n'.join('// ' + line if line else '//' for line in lines) + '\n'


def models_source(p, head):
    out = [banner(head + [
        'Given, copied from tools/train/decision/given.py: the key-3 set of path_logit_ic1, every bias,',
        'the path-200 ic_type 1 means, deviations, hidden and output biases, output weights and first',
        'hidden-weight row, and the first mean, first hidden bias and output bias of both ic_type 2 sets.',
        'Everything else is trained.']), '#include "decision/decision_models.h"', '']
    for key, array, count in LOGIT_GROUPS:
        out.append(f'const PathLogitSet {array}[{count}] = {{')
        for k, s in p[key].items():
            out.append(f'    {{{int(k)},')
            for part in ('mean', 'dev', 'weight'):
                out.append('     ' + floats(s[part], ' ' * 9) + ',')
            out.append(f'     {f32(s["bias"])}}},')
        out += ['};', '']
    out.append('const AuxLogitSet g_aux_logit_sets[2] = {')
    for ic in ('1', '2'):
        s = p['aux'][ic]
        out.append('    {' + floats(s['mean'], ' ' * 9) + ',')
        for part in ('dev', 'weight'):
            out.append('     ' + floats(s[part], ' ' * 9) + ',')
        out.append(f'     {f32(s["bias"])}}},')
    out += ['};', '']
    for name, array in (('ic1', 'g_path200_ic1'), ('ic2_a', 'g_path200_ic2_a'), ('ic2_b', 'g_path200_ic2_b')):
        n = p['path200'][name]
        out.append(f'const Path200Network {array} = {{')
        for part in ('mean', 'dev', 'hidden_weight', 'hidden_bias', 'output_weight'):
            out.append('    ' + floats(n[part], ' ' * 8) + ',')
        out += [f'    {f32(n["output_bias"])}}};', '']
    return '\n'.join(out)


def list_source(rows, head, list_name):
    is_b = list_name == 'b'
    box_type, array, count = (('RejectBoxB', 'reject_boxes_b', 'kRejectBoxesBCount') if is_b else
                              ('RejectBox', 'reject_boxes_a', 'kRejectBoxesACount'))
    out = [banner(head + [
        'Rows shown in full by the design are copied from tools/train/decision/given.py; the others',
        'are grown from false-accept records. Row: {{num1 <=, numRe <=, score >, src <=, blk <=, en <=,',
        'Lhs <=, |mag - 512| > (kNoMagTest: none), phi >, simre <=, fs + ft >, |fs - ft| <=},',
        'pnoverlp ' + ('<=' if is_b else '>') + '}.']), '#include "rules/reject_rule_lists.h"', '',
        f'const {box_type} {array}[] = {{']
    for r in rows:
        num1, numRe, score, pnov, src, blk, en, lhs, magdev, phi, simre, total, diff = r
        mag = 'kNoMagTest' if magdev is None else str(int(magdev))
        out.append(f'    {{{{{int(num1)}, {int(numRe)}, {score!r}, {int(src)}, {int(blk)}, {int(en)}, {int(lhs)}, '
                   f'{mag}, {int(phi)}, {int(simre)}, {int(total)}, {int(diff)}}}, {int(pnov)}}},')
    out += ['};', f'const int32_t {count} = {len(rows)};', '']
    return '\n'.join(out)


def far_source(p, head):
    out = [banner(head + [
        'Rows of the ic_type 1 tables shown in full by the design are copied from',
        'tools/train/decision/given.py and come first in their table; the others are grown from',
        'false-accept records. 18 bounds per row, -1 for no bound.']),
        '#include "decision/far_table_check.h"', '', 'namespace {', '']
    catalogs = {}
    for ic in ('1', '2'):
        slots = []
        for name, *_ in given.FAR_SLOTS:
            rows = p['far'][ic].get(name, [])
            if not rows:
                slots.append('{nullptr, 0}')
                continue
            array = f'kIc{ic}_{name}'
            out.append(f'const FarRow {array}[] = {{')
            for r in rows:
                out.append('    {' + ', '.join(str(int(b)) for b in r) + '},')
            out += ['};', '']
            slots.append(f'{{{array}, {len(rows)}}}')
        catalogs[ic] = slots
    out += ['} // namespace', '']
    for ic in ('1', '2'):
        out.append(f'const FarTableSlot g_far_tables_ic{ic}[kFarTableSlots] = {{')
        for (name, *_), slot in zip(given.FAR_SLOTS, catalogs[ic]):
            out.append(f'    {slot}, // {name}')
        out += ['};', '']
    return '\n'.join(out)


def refuse_broken_tables(params):
    """Stops before any file is written when a reject list or false-accept
    table breaks a property the design states of it (table_properties.py),
    so that a training run cannot commit a table that the matcher's table
    checks (tests/decision/table_properties_test.cpp) reject."""
    found = table_properties.breaks(params)
    if found:
        raise SystemExit(f'export: nothing written; the lists and tables break {len(found)} properties the design '
                         'states of them:\n  ' + '\n  '.join(found))


def write_all(root, params, head):
    """Writes every generated file under the repository root; returns
    {relative path: sha256} in path order. Writes nothing when the lists
    or tables break a stated property."""
    refuse_broken_tables(params)
    texts = {
        FILES['models']: models_source(params, head),
        FILES['far']: far_source(params, head),
        FILES['list_b']: list_source(params['list_b'], head, 'b'),
        FILES['list_a']: list_source(params['list_a'], head, 'a'),
        FILES['json']: json.dumps(params, indent=1, sort_keys=True) + '\n',
    }
    hashes = {}
    for rel, text in texts.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        data = text.encode()
        with open(path, 'wb') as f:
            f.write(data)
        hashes[rel] = hashlib.sha256(data).hexdigest()
    return dict(sorted(hashes.items()))
