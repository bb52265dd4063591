"""Checks that docs/layout.md names the folders that exist, and only those.

- Every folder of the repository to the second level (`platform/`,
  `platform/wdf/`; hidden ones such as `.ci/` too, build trees and caches
  not) must be named in the page as a code span ending in a slash:
  `platform/wdf/`. A folder counts when it holds a file the tree keeps
  (git keeps no empty folder).
- Every folder the page names that way, at any depth, must exist; in a
  table row a path may also be relative to the row's folder (its first
  cell): `generated/` in the row of `matcher/decision/`.

    check_layout.py --root <source tree> [--doc docs/layout.md]

Exit status 0 when the page and the tree agree, 1 with every difference
listed otherwise.
"""
import argparse
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from structure_support import Tree, is_build_tree, report  # noqa: E402

DEPTH = 2
# A folder named in the page: a code span of a relative path ending in "/".
FOLDER = re.compile(r'`(\.?[\w-][\w./-]*/)`')
# Paths the page may name that are not folders of the tree: what the build
# and the commands make, and the shared material beside the checkout.
ELSEWHERE = ('build/', '../')


def hidden_folders(tree):
    """Hidden folders at the top (e.g. .ci/), which the tree's walk skips;
    git's own is not one of the repository's."""
    root = tree.root
    return sorted(name for name in os.listdir(root)
                  if name.startswith('.') and name != '.git' and os.path.isdir(os.path.join(root, name))
                  and not is_build_tree(root, name))


def folders(tree):
    """Every folder to DEPTH levels that holds a file, directly or below."""
    paths = list(tree.files('.', ('',)))
    for hidden in hidden_folders(tree):
        for folder, _, files in os.walk(os.path.join(tree.root, hidden)):
            rel = os.path.relpath(folder, tree.root).replace(os.sep, '/')
            paths += [f'{rel}/{name}' for name in files]
    found = set()
    for path in paths:
        parts = path.split('/')[:-1]
        for depth in range(1, min(DEPTH, len(parts)) + 1):
            found.add('/'.join(parts[:depth]) + '/')
    return found


def check(tree, doc_path):
    """Faults of the page `doc_path` against the tree."""
    doc = tree.read(doc_path)
    if doc is None:
        return [f'{doc_path} does not exist']
    every = set()  # every folder of the tree, at any depth
    for path in tree.files('.', ('',)):
        parts = path.split('/')[:-1]
        every.update('/'.join(parts[:d]) + '/' for d in range(1, len(parts) + 1))
    present = folders(tree)
    every |= present
    named = set()
    faults = []
    for number, line in enumerate(doc.splitlines(), 1):
        row_folder = None
        if line.lstrip().startswith('|'):
            first = FOLDER.findall(line.strip().strip('|').split('|')[0])
            row_folder = first[0] if first else None
        for span in FOLDER.findall(line):
            if span in every or span.startswith(ELSEWHERE):
                named.add(span)
            elif row_folder and row_folder + span in every:
                named.add(row_folder + span)
            else:
                faults.append(f'{doc_path}:{number}: names {span}, which does not exist')
    faults += [f'{folder} is not named in {doc_path}' for folder in sorted(present - named)]
    return faults


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--root', required=True, help='the source tree')
    parser.add_argument('--doc', default='docs/layout.md', help='the page, relative to the root')
    args = parser.parse_args()
    tree = Tree(args.root)
    faults = check(tree, args.doc)
    return report(faults, f'{len(faults)} fault(s): {args.doc} and the tree disagree; mend the page',
                  f'{args.doc} names every folder to the second level, and only folders that exist')


if __name__ == '__main__':
    sys.exit(main())
