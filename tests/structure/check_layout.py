"""Checks that docs/layout.md names the folders that exist, and only those.

- Every folder of the repository to the second level (`platform/`,
  `platform/wdf/`; hidden ones such as `.ci/` too) must be named in the
  page as a code span ending in a slash: `platform/wdf/`. A folder counts
  when it holds a file git tracks (in a tree without git: a file outside
  build trees and caches).
- Every folder the page names that way, at any depth, must exist; in a
  table row a path may also be relative to the row's folder (its first
  cell): `generated/` in the row of `matcher/decision/`.

    check_layout.py --root <source tree> [--doc docs/layout.md]

Exit status 0 when the page and the tree agree, 1 with every difference
listed otherwise.
"""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from structure_support import Tree, report, root_arguments  # noqa: E402

DEPTH = 2
# A folder named in the page: a code span of a relative path ending in "/".
FOLDER = re.compile(r'`(\.?[\w-][\w./-]*/)`')
# Paths the page may name that are not folders of the tree: what the build
# and the commands make, and the shared material beside the checkout.
ELSEWHERE = ('build/', '../')


def kept_files(tree):
    """The files of the tree as git tracks them, with the tree's planted
    changes laid over them; without git, every file outside build trees,
    caches and hidden folders, and those of the hidden folders at the top
    but git's own."""
    try:
        listed = subprocess.run(['git', '-C', tree.root, 'ls-files', '-z'], capture_output=True, check=True)
        paths = {p for p in listed.stdout.decode().split('\0') if p}
    except (OSError, subprocess.CalledProcessError):
        paths = set(tree.files('.', ('',)))
        for name in os.listdir(tree.root):
            if name.startswith('.') and name != '.git' and os.path.isdir(os.path.join(tree.root, name)):
                for folder, _, files in os.walk(os.path.join(tree.root, name)):
                    rel = os.path.relpath(folder, tree.root).replace(os.sep, '/')
                    paths.update(f'{rel}/{f}' for f in files)
    for path, text in tree.changes.items():
        if text is None:
            paths.discard(path)
        else:
            paths.add(path)
    return paths


def folders(paths, depth=None):
    """The folders that hold one of `paths`, directly or below, to `depth`
    levels (every level when None)."""
    found = set()
    for path in paths:
        parts = path.split('/')[:-1]
        for d in range(1, (len(parts) if depth is None else min(depth, len(parts))) + 1):
            found.add('/'.join(parts[:d]) + '/')
    return found


def check(tree, doc_path):
    """Faults of the page `doc_path` against the tree."""
    doc = tree.read(doc_path)
    if doc is None:
        return [f'{doc_path} does not exist']
    paths = kept_files(tree)
    every = folders(paths)            # every folder, at any depth
    present = folders(paths, DEPTH)   # the folders the page must name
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
    parser = root_arguments(__doc__)
    parser.add_argument('--doc', default='docs/layout.md', help='the page, relative to the root')
    args = parser.parse_args()
    tree = Tree(args.root)
    faults = check(tree, args.doc)
    return report(faults, f'{len(faults)} fault(s): {args.doc} and the tree disagree; mend the page',
                  f'{args.doc} names every folder to the second level, and only folders that exist')


if __name__ == '__main__':
    sys.exit(main())
