"""Shows that the touch-path check fails where it should: each case makes
one change that leaves docs/touch-path.md untrue (a slot removed, filled
otherwise or added, a function renamed or moved, a file gone, a hop naming
a member a table does not hold), laid over the sources, which stay
untouched; runs the check and expects it to fail and to name the fault. The
unchanged tree must pass first.

    check_touch_path_planted.py --root <source tree>
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_touch_path import check  # noqa: E402
from structure_support import Tree, expect_refused, report  # noqa: E402

DOC = 'docs/touch-path.md'

# case name | file | text replaced (None: the file goes) | replacement | text the failure must hold
CASES = [
    ('a slot removed from its table', 'umdf2_driver/device_context.h',
     '    ULONG (*KivrelGetCancelFlag)(PDEVICE_CONTEXT ctx);\n', '',
     '`VENDOR_DRIVER` (umdf2_driver/device_context.h) has no slot `KivrelGetCancelFlag`'),
    ('a slot filled with another function', 'matcher/engine/alg_interface.cpp',
     '.TemplatePack = VornexTemplatePack,', '.TemplatePack = TemplatePackFast,',
     'does not set `Ialgorithm.TemplatePack` to `VornexTemplatePack`'),
    ('an empty slot filled', 'adapters/engine_adapter.cpp',
     '.AcceptPrivateSensorTypeInfo = nullptr,', '.AcceptPrivateSensorTypeInfo = EngineAdapterActivate,',
     'sets `WINBIO_ENGINE_INTERFACE.AcceptPrivateSensorTypeInfo`, which the map says is left empty'),
    ('a slot the map does not name', 'matcher/base/finger_object.h',
     '    temp_destroy_fn _tempDestroy;\n', '    temp_destroy_fn _tempDestroy;\n    empty_slot_fn _spareSlot;\n',
     'has slot `_spareSlot`, which the map does not name'),
    ('an implementation moved to another file', 'matcher/engine/template_pack.cpp',
     'int32_t VornexTemplateUnPack(', 'int32_t moved_TemplateUnPack(',
     'matcher/engine/template_pack.cpp defines no function `VornexTemplateUnPack`'),
    ("a hop's function renamed", 'platform/host/src/bio_capture.cpp',
     'HRESULT kv_bio_capture(', 'HRESULT kv_bio_capture_once(',
     'platform/host/src/bio_capture.cpp defines no function `kv_bio_capture`'),
    ('a file gone', 'adapters/engine_sample.cpp', None, None, 'adapters/engine_sample.cpp does not exist'),
    ('a hop through a slot the table does not hold', DOC,
     '| `matcher_vx.identify` |', '| `matcher_vx.identify_all` |',
     'names `matcher_vx.identify_all`, which `matcher_vx` does not hold'),
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--root', required=True)
    args = parser.parse_args()
    faults = check(Tree(args.root), DOC)[0]
    if faults:
        print('the unchanged tree fails the check:\n' + '\n'.join(faults))
        return 1
    print('unchanged tree: passes')
    failures = []
    for name, target, old, new, expected in CASES:
        tree = Tree(args.root)
        text = tree.read(target)
        if old is None:
            tree.changes[target] = None
        elif old not in text:
            failures.append(f'{name}: {target} no longer holds {old!r}; the case needs a new line to change')
            continue
        else:
            tree.changes[target] = text.replace(old, new, 1)
        expect_refused(name, check(tree, DOC)[0], [expected], failures)
    return report(failures, f'{len(failures)} case(s) not refused', 'every stale map refused')


if __name__ == '__main__':
    sys.exit(main())
