"""Shows that the touch-path check fails where it should: each case makes
one change to a copy of docs/touch-path.md and the files it names that
leaves the map untrue (a slot removed, filled otherwise or added, a function
renamed or moved, a file gone, a hop naming a member a table does not hold),
runs the check on the copy and expects it to fail and to name the fault.
The clean copy must pass first, so a failing case cannot be a broken copy.

    check_touch_path_planted.py --root <source tree> --check <check_touch_path.py> --work <scratch folder>
"""
import argparse
import os
import re
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from structure_support import copy_files, expect_refused, planted, report, run_check  # noqa: E402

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


def named_files(root):
    """The map and every file it names: all the check reads."""
    with open(os.path.join(root, DOC), encoding='utf-8') as f:
        named = {span for span in re.findall(r'`([^`]+)`', f.read()) if '/' in span}
    return sorted(p for p in named | {DOC} if os.path.isfile(os.path.join(root, p)))


def main():
    parser = argparse.ArgumentParser()
    for name in ('root', 'check', 'work'):
        parser.add_argument('--' + name, required=True)
    args = parser.parse_args()
    copy = os.path.join(args.work, 'tree')
    copy_files(args.root, copy, named_files(args.root))
    check = [args.check, '--root', copy]
    result, text = run_check(check)
    if result != 0:
        print('the unchanged copy fails the check:\n' + text)
        return 1
    print('unchanged copy: passes')
    failures = []
    for name, target, old, new, expected in CASES:
        with planted(os.path.join(copy, target), old, new):
            result, text = run_check(check)
        expect_refused(name, result, text, [expected], failures)
    shutil.rmtree(copy, ignore_errors=True)
    return report(failures, f'{len(failures)} case(s) not refused', 'every stale map refused')


if __name__ == '__main__':
    sys.exit(main())
