"""Shows that the circle check fails where it should: each case plants one
include or import line that closes a circle in a copy of the sources, runs
the check on the copy and expects it to fail and to name the circle. The
clean copy must pass first (so a failing case cannot be a broken copy), and
the same copy without the known list must name the known circles (so the
list accepts circles the check really finds).

    check_circles_planted.py --root <source tree> --check <check_circles.py>
                             --known <known_circles.txt> --work <scratch folder>
"""
import argparse
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_circles import CPP_EXTENSIONS, source_files  # noqa: E402
from structure_support import copy_files, expect_refused, planted, report, run_check  # noqa: E402

# case name | file that gets the line | planted line | texts the failure must hold
CASES = [
    ('two headers of one folder', 'adapters/dyn_update_thread.h', '#include "engine_identify.h"\n',
     ['include circle between files', 'adapters/dyn_update_thread', 'adapters/engine_identify']),
    ('a source closing the circle of two units', 'umdf2_driver/image_key.cpp', '#include "tls_channel.h"\n',
     ['include circle between files', 'umdf2_driver/image_key.cpp', 'umdf2_driver/tls_channel.cpp']),
    ('two folders', 'platform/include/platform/win_types.h', '#include "host/bio_host.h"\n',
     ['include circle between folders', 'platform/include/platform', 'platform/host/include/host']),
    ('round three folders', 'platform/include/platform/win_base.h', '#include "base/alg_state.h"\n',
     ['include circle between folders', 'matcher/base', 'common/include/common', 'platform/include/platform']),
    ('two python modules', 'tools/train/decision/boxes.py', 'import train\n',
     ['python import circle', 'tools/train/decision/boxes.py', 'tools/train/decision/train.py']),
    ('an import inside a function', 'tools/train/decision/given.py', '\n\ndef late():\n    import export\n',
     ['python import circle', 'tools/train/decision/given.py', 'tools/train/decision/export.py']),
    ('a from-import', 'tools/synth/pair_realism/images.py', 'from register import warp_affine\n',
     ['python import circle', 'pair_realism/images.py', 'pair_realism/register.py']),
    ('a known circle that grew', 'tools/train/decision/system_report.py', 'import crossval\n',
     ['python import circle', 'tools/train/decision/crossval.py', 'is no longer found as listed']),
]


def read_entries(known):
    """The node lists of the known entries, to be found without the list."""
    entries = []
    with open(known, encoding='utf-8') as text:
        for line in text:
            words = line.split('#', 1)[0].split()
            if words:
                entries.append(words[1:])
    return entries


def main():
    parser = argparse.ArgumentParser()
    for name in ('root', 'check', 'known', 'work'):
        parser.add_argument('--' + name, required=True)
    args = parser.parse_args()
    copy = os.path.join(args.work, 'tree')
    copy_files(args.root, copy, source_files(args.root, '.', CPP_EXTENSIONS) + source_files(args.root, 'tools', ('.py',)))
    check = [args.check, '--root', copy]
    failures = []

    result, text = run_check(check + ['--known', args.known])
    if result != 0:
        print('the unchanged copy fails the check:\n' + text)
        return 1
    print('unchanged copy: passes')

    result, text = run_check(check)
    for nodes in read_entries(args.known):
        expect_refused('known circle of ' + ' '.join(nodes) + ', without the list', result, text, nodes, failures)

    stale = os.path.join(args.work, 'stale_known.txt')
    with open(args.known, encoding='utf-8') as src, open(stale, 'w', encoding='utf-8') as out:
        out.write(src.read() + '\nfiles umdf2_driver/capture umdf2_driver/power\n')
    result, text = run_check(check + ['--known', stale])
    expect_refused('entry of an untied circle', result, text,
                   ['umdf2_driver/capture umdf2_driver/power is no longer found'], failures)

    for name, target, line, expected in CASES:
        with planted(os.path.join(copy, target), None, line):
            result, text = run_check(check + ['--known', args.known])
        expect_refused(name, result, text, expected, failures)
    shutil.rmtree(copy, ignore_errors=True)
    return report(failures, f'{len(failures)} case(s) not refused', 'every planted circle refused')


if __name__ == '__main__':
    sys.exit(main())
