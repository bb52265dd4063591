"""Shows that the layout check fails where it should: each case lays one
change over the tree (which stays untouched) that leaves docs/layout.md
untrue, runs the check and expects it to fail and to name the folder. The
unchanged tree must pass first.

    check_layout_planted.py --root <source tree>
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_layout import check  # noqa: E402
from structure_support import run_planted  # noqa: E402

DOC = 'docs/layout.md'


def new_folder(tree):
    tree.changes['platform/newpart/newpart.cpp'] = '// a part nobody wrote into the layout\n'


def new_folder_in_a_file_deeper_down(tree):
    tree.changes['service/tools/deep/helper.cpp'] = '// only the second level must be named\n'


def folder_gone(tree):
    for path in tree.files('platform/sc', ('',)):
        tree.changes[path] = None


def row_removed(tree):
    text = tree.read(DOC)
    row = next(line for line in text.splitlines() if line.startswith('| `tools/kit/` |'))
    tree.changes[DOC] = text.replace(row + '\n', '')


def relative_folder_gone(tree):
    for path in tree.files('matcher/rules/generated', ('',)):
        tree.changes[path] = None


# case name | the change | texts the failure must hold
CASES = [
    ('a folder nobody named', new_folder, ['platform/newpart/ is not named in docs/layout.md']),
    ('a second-level folder made by a deeper file', new_folder_in_a_file_deeper_down,
     ['service/tools/ is not named in docs/layout.md']),
    ('a named folder gone', folder_gone, ['names platform/sc/, which does not exist']),
    ("a folder's row removed", row_removed, ['tools/kit/ is not named in docs/layout.md']),
    ("a folder named relative to its row's folder, gone", relative_folder_gone,
     ['names generated/, which does not exist']),
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--root', required=True)
    args = parser.parse_args()
    return run_planted(args.root, lambda tree: check(tree, DOC), CASES, 'every untrue layout refused')


if __name__ == '__main__':
    sys.exit(main())
