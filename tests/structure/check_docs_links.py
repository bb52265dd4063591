"""Checks the links of the README and the pages under docs/:

- every relative link ([text](path) or ![text](path)) names a file or
  folder that exists, seen from the page that holds it (a #section after
  the path is not checked);
- the index, docs/README.md, links every page under docs/ (history
  included), so that each is one step from it.

    check_docs_links.py --root <source tree>

Exit status 0 when every link holds and every page is reached, 1 with
every fault listed otherwise.
"""
import os
import posixpath
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from structure_support import run_tree_check  # noqa: E402

INDEX = 'docs/README.md'
LINK = re.compile(r'!?\[[^\]]*\]\(([^)\s]+)\)')
# Code blocks and spans hold commands and paths, not links.
CODE = re.compile(r'^(?: {4}|\t).*$|`[^`\n]*`', re.M)


def links(text):
    """The relative link targets of a markdown text, without their #section."""
    out = []
    for target in LINK.findall(CODE.sub('', text)):
        if re.match(r'^[a-z]+:', target) or target.startswith('#'):
            continue
        out.append(target.split('#', 1)[0])
    return out


def check(tree):
    pages = ['README.md'] + tree.files('docs', ('.md',))
    every = set(tree.files('.', ('',)))
    folders = {posixpath.dirname(p) for p in every}
    faults = []
    for page in pages:
        text = tree.read(page)
        for target in links(text):
            path = posixpath.normpath(posixpath.join(posixpath.dirname(page), target))
            if path not in every and path not in folders:
                faults.append(f'{page}: the link to {target} leads nowhere')
    index = tree.read(INDEX)
    if index is None:
        return faults + [f'{INDEX} does not exist']
    reached = {posixpath.normpath(posixpath.join('docs', t)) for t in links(index)}
    for page in tree.files('docs', ('.md',)):
        if page != INDEX and page not in reached:
            faults.append(f'{INDEX} does not link {page}')
    return faults


def main():
    return run_tree_check(__doc__, check, lambda faults: f'{len(faults)} fault(s) in the links of the README and docs/',
                          f'every link of the README and docs/ holds, and {INDEX} reaches every page')


if __name__ == '__main__':
    sys.exit(main())
