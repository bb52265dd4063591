"""Shows that the link check fails where it should: each case lays one
change over the tree (which stays untouched), runs the check and expects it
to fail and to name the fault. The unchanged tree must pass first.

    check_docs_links_planted.py --root <source tree>
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_docs_links import check  # noqa: E402
from structure_support import replaced, run_planted  # noqa: E402

# case name | file | text replaced (None: the file is the replacement) | replacement | text the failure must hold
CASES = [
    ('a page the index does not link', 'docs/new-report.md', None, '# A new report\n',
     'docs/README.md does not link docs/new-report.md'),
    ('a page moved without its links', 'docs/README.md', '(speed.md)', '(reports/speed.md)',
     'docs/README.md: the link to reports/speed.md leads nowhere'),
    ('a history page moved', 'docs/README.md', '(history/speed.md)', '(history/speed-rounds.md)',
     'the link to history/speed-rounds.md leads nowhere'),
    ("the README's link to a page gone", 'README.md', '(docs/commands.md)', '(docs/running.md)',
     'README.md: the link to docs/running.md leads nowhere'),
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--root', required=True)
    args = parser.parse_args()
    cases = [(name, replaced(target, old, new), [expected]) for name, target, old, new, expected in CASES]
    return run_planted(args.root, check, cases, 'every broken link and unlisted page refused')


if __name__ == '__main__':
    sys.exit(main())
