"""Shows that the touch-path check fails where it should: each case makes
one change that leaves docs/touch-path.md untrue (a slot removed, filled
otherwise or added, a function renamed or moved, a file gone, a hop naming
a member a table does not hold, a hop whose named caller does not make the
call it says: hop 17 as it stood, through a slot its caller never calls;
an overview line naming a function not defined where it says, one that is
no hop below, one out of the hops' order, or one filling a slot the map
fills otherwise), laid over the sources, which stay untouched; runs the
check and expects it to fail and to name the fault. The unchanged tree
must pass first.

    check_touch_path_planted.py --root <source tree>
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_touch_path import check  # noqa: E402
from structure_support import replaced, run_planted  # noqa: E402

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
     '| `matcher_vx.identify` in `identify_pass`', '| `matcher_vx.identify_all` in `identify_pass`',
     'names `matcher_vx.identify_all`, which `matcher_vx` does not hold'),
    ('hop 17 as it stood: reached through a slot its caller does not call through', DOC,
     '| call in `deliver` (`umdf2_driver/capture.cpp`)',
     '| `VENDOR_DRIVER.KivrelCompletePendingRequest` in `deliver` (`umdf2_driver/capture.cpp`)',
     '`deliver` (umdf2_driver/capture.cpp) makes no call through `VENDOR_DRIVER.KivrelCompletePendingRequest`'),
    ('a caller that no longer makes the call the map names', 'umdf2_driver/capture.cpp',
     '    KivrelCompletePendingRequest(ctx, STATUS_SUCCESS, record_size(ctx));',
     '    ctx->VendorDriver->KivrelCompletePendingRequest(ctx, STATUS_SUCCESS, record_size(ctx));',
     '`deliver` (umdf2_driver/capture.cpp) makes no call to `KivrelCompletePendingRequest`'),
    ("a slot the caller calls, filled with another function than the hop's", DOC,
     '| `VENDOR_DRIVER.OnCaptureData` in `route`', '| `VENDOR_DRIVER.OnGetAttributes` in `route`',
     'the map fills `VENDOR_DRIVER.OnGetAttributes` with OnGetAttributes, not `OnCaptureData`'),
    ('a thread said to start elsewhere', DOC,
     'thread started in `start_capture` (`umdf2_driver/capture.cpp`)',
     'thread started in `accept_request` (`umdf2_driver/capture.cpp`)',
     '`accept_request` (umdf2_driver/capture.cpp) starts no thread at `CaptureThread`'),
    ('a callback no longer handed on', 'adapters/engine_enrollment.cpp',
     '&commit, StorageAddRecord);', '&commit, nullptr);',
     '`EngineAdapterCommitEnrollment` (adapters/engine_enrollment.cpp) hands on no `StorageAddRecord`'),
    ('a hop that does not say how it is reached', DOC,
     '| `WINBIO_SENSOR_INTERFACE.StartCapture` in `kv_bio_capture` |', '| call |',
     'the hop does not say how `SensorAdapterStartCapture` is reached'),
    ('an overview line that names the function behind a slot by the slot\'s name', DOC,
     '`run_accept_sample_data` in `matcher/engine/sample_acceptance.cpp`',
     '`accept_sample_data` in `matcher/engine/sample_acceptance.cpp`',
     'matcher/engine/sample_acceptance.cpp defines no function `accept_sample_data`'),
    ('a function renamed in the code, not in the overview', 'matcher/engine/sample_acceptance.cpp',
     'int32_t run_accept_sample_data(', 'int32_t sample_acceptance_run(',
     'matcher/engine/sample_acceptance.cpp defines no function `run_accept_sample_data`'),
    ('an overview line naming a function that is no hop', DOC,
     '`common_identify` in `adapters/engine_identify.cpp` reports',
     '`report_match` in `adapters/engine_identify.cpp` reports',
     '`report_match` (adapters/engine_identify.cpp), which is no hop of the tables below'),
    ('an overview line out of the order the hops run', DOC,
     '`match_decision_classify` in `matcher/decision/decision_dispatcher.cpp`',
     '`EngineAdapterAcceptSampleData` in `adapters/engine_sample.cpp`',
     '`EngineAdapterAcceptSampleData` (adapters/engine_sample.cpp) out of the order the hops run'),
    ('an overview line saying its function fills a slot the map fills otherwise', DOC,
     'fills `matcher_vx.accept_sample_data`', 'fills `matcher_vx.identify`',
     'the map fills `matcher_vx.identify` with locked_identify, not `locked_accept_sample_data`'),
    ('a caller named without its file', DOC,
     'in `present` (`platform/host/src/bio_operations.cpp`) |', 'in `present` |',
     '`present` is the function of no hop: name its file'),
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--root', required=True)
    args = parser.parse_args()
    cases = [(name, replaced(target, old, new), [expected]) for name, target, old, new, expected in CASES]
    return run_planted(args.root, lambda tree: check(tree, DOC)[0], cases, 'every stale map refused')


if __name__ == '__main__':
    sys.exit(main())
