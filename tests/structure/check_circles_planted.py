"""Shows that the circle check fails where it should: each case plants one
include or import line that closes a circle (laid over the sources, which
stay untouched), runs the check and expects it to fail and to name the
circle. The unchanged tree must pass first, and the same tree without the
known list must name the known circles (so the list accepts circles the
check really finds).

    check_circles_planted.py --root <source tree> --known <known_circles.txt>
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_circles import check, read_known  # noqa: E402
from structure_support import Tree, expect_refused, report  # noqa: E402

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


def main():
    parser = argparse.ArgumentParser()
    for name in ('root', 'known'):
        parser.add_argument('--' + name, required=True)
    args = parser.parse_args()
    known = read_known(args.known)
    failures = []

    faults, _ = check(Tree(args.root), known)
    if faults:
        print('the unchanged tree fails the check:\n' + '\n'.join(faults))
        return 1
    print('unchanged tree: passes')

    faults, _ = check(Tree(args.root), [])
    for _, nodes, _ in known:
        expect_refused('known circle of ' + ' '.join(nodes) + ', without the list', faults, nodes, failures)

    untied = known + [('include circle between files', ['umdf2_driver/capture', 'umdf2_driver/power'], 'planted')]
    faults, _ = check(Tree(args.root), untied)
    expect_refused('entry of an untied circle', faults, ['umdf2_driver/capture umdf2_driver/power is no longer found'],
                   failures)

    for name, target, line, expected in CASES:
        tree = Tree(args.root)
        tree.changes[target] = tree.read(target) + '\n' + line
        faults, _ = check(tree, known)
        expect_refused(name, faults, expected, failures)
    return report(failures, f'{len(failures)} case(s) not refused', 'every planted circle refused')


if __name__ == '__main__':
    sys.exit(main())
