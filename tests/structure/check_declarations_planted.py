"""Shows that the declaration check fails where it should and only there:
each case lays one change over the sources (which stay untouched) and runs
the check. A refused case declares by hand, in a source file, a function
another file defines, and the check must name the file and the function; an
accepted case declares something the check must leave alone. The unchanged
tree must pass first.

    check_declarations_planted.py --root <source tree>
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_declarations import check  # noqa: E402
from structure_support import Tree, report, run_planted  # noqa: E402

# case name | file | text appended to it | texts the failure must hold
REFUSED = [
    ('a function of another file of the framework stand-in', 'platform/wdf/src/fx_host.cpp',
     'namespace fx {\nvoid forget_driver(Driver* d);\n}\n',
     ['platform/wdf/src/fx_host.cpp', '`forget_driver`', 'platform/wdf/src/fx_device.cpp']),
    ('an extern "C" entry point', 'tests/support/fuzz_replay_test.cpp',
     'extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);\n',
     ['tests/support/fuzz_replay_test.cpp', '`LLVMFuzzerTestOneInput`']),
    ('a declaration inside an anonymous namespace', 'platform/host/src/bio_operations.cpp',
     'namespace {\nHRESULT kv_bio_capture(kv_bio_unit* unit, const kv_bio_hand* hand,\n'
     '                       WINBIO_BIR_PURPOSE purpose, DWORD timeout_ms);\n}\n',
     ['platform/host/src/bio_operations.cpp', '`kv_bio_capture`', 'platform/host/src/bio_capture.cpp']),
    ('a static declaration with the calling convention', 'adapters/engine_sample.cpp',
     'static HRESULT WINAPI EngineAdapterIdentifyFeatureSet(PWINBIO_PIPELINE Pipeline);\n',
     ['adapters/engine_sample.cpp', '`EngineAdapterIdentifyFeatureSet`', 'adapters/engine_identify.cpp']),
]

# case name | file | text appended to it
ACCEPTED = [
    ("a forward declaration of the file's own function", 'platform/wdf/src/fx_host.cpp',
     'namespace fx {\nnamespace {\nbool accepting_io_locked(Devnode* n);\n}\n}\n'),
    ('a member function of a record', 'platform/wdf/src/fx_host.cpp',
     'struct planted {\n    void forget_driver(fx::Driver* d);\n};\n'),
    ('a call inside a function', 'platform/wdf/src/fx_host.cpp',
     'void planted_caller(fx::Driver* d)\n{\n    fx::forget_driver(d);\n}\n'),
    ('a declaration in a header', 'platform/wdf/src/fx_internal.h',
     'namespace fx {\nvoid forget_driver(Driver* d);\n}\n'),
]


def appended(target, text):
    """A planted change: `text` added at the end of the file `target`."""
    def change(tree):
        tree.changes[target] = tree.read(target) + '\n' + text
    return change


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--root', required=True)
    args = parser.parse_args()
    failures = []
    for name, target, planted in ACCEPTED:
        tree = Tree(args.root)
        appended(target, planted)(tree)
        faults = check(tree)
        if faults:
            failures.append(f'{name}: refused, but the check must leave it alone:\n' + '\n'.join(faults))
        else:
            print(f'{name}: accepted')
    cases = [(name, appended(target, planted), expected) for name, target, planted, expected in REFUSED]
    status = run_planted(args.root, check, cases, 'every planted declaration refused')
    return report(failures, f'{len(failures)} declaration(s) refused that the check must accept',
                  'every other declaration accepted') or status


if __name__ == '__main__':
    sys.exit(main())
