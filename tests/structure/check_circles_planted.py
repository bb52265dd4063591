"""Shows that the circle check fails where it should: each case plants the
include or import lines that close a circle (laid over the sources, which
stay untouched), runs the check and expects it to fail and to name the
circle. The unchanged tree must pass first.

    check_circles_planted.py --root <source tree>
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_circles import check  # noqa: E402
from structure_support import Tree, expect_refused, report  # noqa: E402

# case name | (file that gets the line, planted line)... | texts the failure must hold
CASES = [
    ('two headers of one folder', [('adapters/dyn_update_thread.h', '#include "engine_identify.h"\n')],
     ['include circle between files', 'adapters/dyn_update_thread', 'adapters/engine_identify']),
    ('a source closing the circle of two units', [('umdf2_driver/image_key.cpp', '#include "tls_channel.h"\n')],
     ['include circle between files', 'umdf2_driver/image_key.cpp', 'umdf2_driver/tls_channel.cpp']),
    ('two folders', [('platform/include/platform/win_types.h', '#include "host/bio_host.h"\n')],
     ['include circle between folders', 'platform/include/platform', 'platform/host/include/host']),
    ('round three folders', [('platform/include/platform/win_base.h', '#include "base/alg_state.h"\n')],
     ['include circle between folders', 'matcher/base', 'common/include/common', 'platform/include/platform']),
    ('the tools\' folders, each including the other',
     [('tools/synth/realism.cpp', '#include "match_record_csv.h"\n'),
      ('tools/bench/lib/records/match_record_csv.cpp', '#include "window_measures.h"\n')],
     ['include circle between folders', 'tools/bench/lib/records', 'tools/synth']),
    ('two python modules', [('tools/train/decision/boxes.py', 'import train\n')],
     ['python import circle', 'tools/train/decision/boxes.py', 'tools/train/decision/train.py']),
    ('round three python modules', [('tools/train/decision/system_report.py', 'import evaluate\n')],
     ['python import circle', 'tools/train/decision/evaluate.py', 'tools/train/decision/staged.py',
      'tools/train/decision/system_report.py']),
    ('an import inside a function', [('tools/train/decision/given.py', '\n\ndef late():\n    import export\n')],
     ['python import circle', 'tools/train/decision/given.py', 'tools/train/decision/export.py']),
    ('a from-import', [('tools/synth/pair_realism/images.py', 'from register import warp_affine\n')],
     ['python import circle', 'pair_realism/images.py', 'pair_realism/register.py']),
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--root', required=True)
    args = parser.parse_args()
    failures = []

    faults = check(Tree(args.root))
    if faults:
        print('the unchanged tree fails the check:\n' + '\n'.join(faults))
        return 1
    print('unchanged tree: passes')

    for name, plants, expected in CASES:
        tree = Tree(args.root)
        for target, line in plants:
            tree.changes[target] = tree.read(target) + '\n' + line
        expect_refused(name, check(tree), expected, failures)
    return report(failures, f'{len(failures)} case(s) not refused', 'every planted circle refused')


if __name__ == '__main__':
    sys.exit(main())
