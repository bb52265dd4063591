"""What the structure checks and their planted cases share: the source tree
as the checks read it (with planted changes laid over it, so that a planted
case copies and writes nothing), the closing report of a check, and the
verdict on a planted case."""
import argparse
import os


def is_build_tree(folder, name):
    path = os.path.join(folder, name)
    return os.path.exists(os.path.join(path, 'CMakeCache.txt')) or name in ('build', 'out', '__pycache__')


class Tree:
    """The files of the source tree below `root`, read as text. `changes`
    maps a path (relative, '/'-separated) to the text that stands in for the
    file, or to None for a file that is gone; the files on disk are never
    written."""

    _walks = {}  # (root, under) -> the paths found there, walked once

    def __init__(self, root, changes=None):
        self.root = os.path.abspath(root)
        self.changes = dict(changes or {})

    def _walk(self, under):
        key = (self.root, under)
        if key not in Tree._walks:
            found = []
            for folder, subfolders, files in os.walk(os.path.join(self.root, under)):
                subfolders[:] = sorted(d for d in subfolders if not d.startswith('.') and not is_build_tree(folder, d))
                found.extend(os.path.relpath(os.path.join(folder, name), self.root).replace(os.sep, '/')
                             for name in sorted(files))
            Tree._walks[key] = found
        return Tree._walks[key]

    def files(self, under, extensions):
        """Paths of the files below `under` with one of the extensions;
        hidden folders and build trees are skipped."""
        prefix = '' if under in ('', '.') else under.rstrip('/') + '/'
        paths = {p for p in self._walk(under) if p.endswith(extensions)}
        for path, text in self.changes.items():
            if text is None:
                paths.discard(path)
            elif path.startswith(prefix) and path.endswith(extensions):
                paths.add(path)
        return sorted(paths)

    def read(self, path):
        """The file's text, or None when there is no such file."""
        if path in self.changes:
            return self.changes[path]
        full = os.path.join(self.root, path)
        if not os.path.isfile(full):
            return None
        with open(full, encoding='utf-8', errors='replace') as f:
            return f.read()

    def isdir(self, path):
        return os.path.isdir(os.path.join(self.root, path))


def report(faults, failed, passed):
    """Prints every fault and the closing line; the exit status."""
    for fault in faults:
        print('FAIL ' + fault)
    print(failed if faults else passed)
    return 1 if faults else 0


def root_arguments(doc):
    """The --root option every check takes, with the check's first docstring
    paragraph as its description; the parser, for checks with more options."""
    parser = argparse.ArgumentParser(description=doc.split('\n\n')[0])
    parser.add_argument('--root', required=True, help='the source tree')
    return parser


def run_tree_check(doc, check, failed, passed):
    """main() of a check over the whole tree: check(Tree) gives the faults,
    failed(faults) the closing line when there are any."""
    args = root_arguments(doc).parse_args()
    faults = check(Tree(args.root))
    return report(faults, failed(faults), passed)


def expect_refused(name, faults, expected, failures):
    """A planted case holds when the check found faults naming every expected text."""
    text = '\n'.join(faults)
    missing = [e for e in expected if e not in text]
    if not faults or missing:
        failures.append(f'{name}: not refused as expected (missing {missing}):\n{text}')
    else:
        print(f'{name}: refused')


def replaced(target, old, new):
    """A planted change: `old` replaced by `new` in the file `target`; with
    `old` None the file is `new` (None: the file is gone). Laid over a tree,
    it returns None, or why it could not be laid (the file no longer holds
    `old`: the case needs a new text to change)."""
    def change(tree):
        if old is None:
            tree.changes[target] = new
            return None
        text = tree.read(target)
        if text is None or old not in text:
            return f'{target} no longer holds {old!r}; the case needs a new text to change'
        tree.changes[target] = text.replace(old, new, 1)
        return None
    return change


def run_planted(root, check, cases, refused):
    """Runs a check's planted cases: the unchanged tree must pass; then each
    case (name, change, expected texts) lays its change over a fresh tree
    (the change returns None, or why it could not) and the check must fail
    naming every expected text. `check(tree)` returns the faults. Prints
    each verdict; the exit status."""
    faults = check(Tree(root))
    if faults:
        print('the unchanged tree fails the check:\n' + '\n'.join(faults))
        return 1
    print('unchanged tree: passes')
    failures = []
    for name, change, expected in cases:
        tree = Tree(root)
        why = change(tree)
        if why:
            failures.append(f'{name}: {why}')
            continue
        expect_refused(name, check(tree), expected, failures)
    return report(failures, f'{len(failures)} case(s) not refused', refused)
