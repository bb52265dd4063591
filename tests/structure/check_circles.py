"""Checks that the sources depend on each other one way only.

Two kinds of circle fail the check:

- An include circle among the C and C++ sources of the repository. A unit
  is a header and the sources of the same name in one folder (tls_channel.h
  and tls_channel.cpp are one unit), so a circle closed by a source file
  counts: a.cpp including b.h while b.h includes a.h ties a and b together.
  Circles are looked for between the units of every folder and between the
  folders themselves (a folder including another that includes it back,
  directly or round several).
- An import circle among the Python modules under tools/, counting the
  imports made inside functions as well.

There is no list of accepted circles: every circle found fails.

    check_circles.py --root <source tree>

Exit status 0 when no circle is found, 1 otherwise; every circle is printed
with the lines that close it.
"""
import ast
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from structure_support import run_tree_check  # noqa: E402

CPP_EXTENSIONS = ('.h', '.hh', '.hpp', '.inc', '.c', '.cc', '.cpp', '.cxx')
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def folder_of(path):
    return path.rsplit('/', 1)[0] if '/' in path else '.'


def unit_of(path):
    """The folder and the file name without its extension."""
    return path.rsplit('.', 1)[0]


# ---- Graphs -------------------------------------------------------------------------

def strongly_connected(nodes, edges):
    """The groups of two or more nodes that reach each other (Tarjan's
    algorithm, iterative), each sorted, in sorted order."""
    index = {}
    low = {}
    on_stack = set()
    stack = []
    groups = []
    counter = 0
    for start in sorted(nodes):
        if start in index:
            continue
        work = [(start, iter(sorted(edges.get(start, ()))))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, successors = work[-1]
            advanced = False
            for nxt in successors:
                if nxt not in index:
                    index[nxt] = low[nxt] = counter
                    counter += 1
                    stack.append(nxt)
                    on_stack.add(nxt)
                    work.append((nxt, iter(sorted(edges.get(nxt, ())))))
                    advanced = True
                    break
                if nxt in on_stack:
                    low[node] = min(low[node], index[nxt])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                group = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    group.append(member)
                    if member == node:
                        break
                if len(group) > 1:
                    groups.append(sorted(group))
    return sorted(groups)


def one_cycle(group, edges):
    """A shortest way round the group from its first node back to it."""
    members = set(group)
    start = group[0]
    previous = {start: None}
    frontier = [start]
    while frontier:
        following = []
        for node in frontier:
            for nxt in sorted(edges.get(node, ())):
                if nxt not in members:
                    continue
                if nxt == start:
                    path = [node]
                    while previous[path[-1]] is not None:
                        path.append(previous[path[-1]])
                    return list(reversed(path)) + [start]
                if nxt not in previous:
                    previous[nxt] = node
                    following.append(nxt)
        frontier = following
    return group + [start]


# ---- C and C++ includes -----------------------------------------------------------------

def resolve_include(including, header, by_suffix):
    """The repository file a quoted include names: beside the including file
    first, then the one file whose path ends in the header's path, then of
    several the nearest to the including file. None for anything outside
    the repository (a system or library header)."""
    beside = os.path.normpath(os.path.join(folder_of(including), header)).replace(os.sep, '/')
    if beside in by_suffix['all']:
        return beside
    candidates = by_suffix['tail'].get(header.lstrip('./'), [])
    if not candidates:
        return None
    if len(candidates) == 1:
        return candidates[0]

    def shared(path):
        a, b = path.split('/'), including.split('/')
        n = 0
        while n < min(len(a), len(b)) and a[n] == b[n]:
            n += 1
        return n

    best = max(shared(c) for c in candidates)
    nearest = [c for c in candidates if shared(c) == best]
    if len(nearest) > 1:
        raise SystemExit(f'{including}: "{header}" could be any of {", ".join(nearest)}')
    return nearest[0]


def include_graph(tree):
    """The include lines between repository files: (from, to, line)."""
    files = tree.files('.', CPP_EXTENSIONS)
    index = {'all': set(files), 'tail': {}}
    for f in files:
        parts = f.split('/')
        for i in range(len(parts)):
            index['tail'].setdefault('/'.join(parts[i:]), []).append(f)
    lines = []
    for f in files:
        for number, line in enumerate(tree.read(f).splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = resolve_include(f, m.group(1), index)
            if target and target != f:
                lines.append((f, target, f'{f}:{number}: #include "{m.group(1)}"'))
    return files, lines


def include_circles(tree):
    """Circles between units and between folders, each as a text naming
    its kind, its way round and the lines that close it."""
    files, lines = include_graph(tree)
    found = []
    for kind, key in (('include circle between files', unit_of), ('include circle between folders', folder_of)):
        edges = {}
        why = {}
        for a, b, text in lines:
            ka, kb = key(a), key(b)
            if ka == kb:
                continue
            edges.setdefault(ka, set()).add(kb)
            why.setdefault((ka, kb), text)
        for group in strongly_connected({key(f) for f in files}, edges):
            cycle = one_cycle(group, edges)
            steps = [f'    {why[(cycle[i], cycle[i + 1])]}' for i in range(len(cycle) - 1)]
            found.append(f'{kind}: {" -> ".join(cycle)}\n' + '\n'.join(steps))
    return found


# ---- Python imports ---------------------------------------------------------------------

def python_search_folders(path, module, tree):
    """Where the module looks for its imports: its own folder, and the
    folders it puts on sys.path (a join of string parts, taken from the
    repository root)."""
    folders = [folder_of(path)]
    for node in ast.walk(module):
        if not (isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute)
                and node.func.attr in ('insert', 'append') and ast.unparse(node.func.value) == 'sys.path'):
            continue
        parts = [n.value for n in ast.walk(node.args[-1]) if isinstance(n, ast.Constant) and isinstance(n.value, str)]
        candidate = '/'.join(parts)
        if parts and tree.isdir(candidate):
            folders.append(candidate)
    return folders


def imported_names(tree, path):
    """(module path, line) for every import of the module, wherever it stands."""
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            for alias in node.names:
                yield alias.name, node.lineno
        elif isinstance(node, ast.ImportFrom):
            if node.level:
                base = folder_of(path).split('/')
                base = base[:len(base) - (node.level - 1)]
                prefix = '/'.join(base) + '/'
                names = [node.module] if node.module else [a.name for a in node.names]
                for name in names:
                    yield prefix + name.replace('.', '/'), node.lineno
            else:
                yield node.module, node.lineno
                for alias in node.names:
                    yield f'{node.module}.{alias.name}', node.lineno


def resolve_module(name, folders, modules):
    if '/' in name:  # a relative import, already a path
        for candidate in (name + '.py', name + '/__init__.py'):
            if candidate in modules:
                return candidate
        return None
    relative = name.replace('.', '/')
    for folder in folders:
        for candidate in (f'{folder}/{relative}.py', f'{folder}/{relative}/__init__.py'):
            if candidate in modules:
                return candidate
    return None


def import_circles(tree):
    modules = tree.files('tools', ('.py',))
    known = set(modules)
    edges = {}
    why = {}
    for path in modules:
        module = ast.parse(tree.read(path), filename=path)
        folders = python_search_folders(path, module, tree)
        for name, line in imported_names(module, path):
            target = resolve_module(name, folders, known)
            if target and target != path:
                edges.setdefault(path, set()).add(target)
                why.setdefault((path, target), f'{path}:{line}: import {name.rsplit("/", 1)[-1]}')
    found = []
    for group in strongly_connected(known, edges):
        cycle = one_cycle(group, edges)
        steps = [f'    {why[(cycle[i], cycle[i + 1])]}' for i in range(len(cycle) - 1)]
        found.append('python import circle: ' + ' -> '.join(cycle) + '\n' + '\n'.join(steps))
    return found


# ---- The check -------------------------------------------------------------------------

def check(tree):
    """Every circle of the tree, as printable texts."""
    return include_circles(tree) + import_circles(tree)


def main():
    return run_tree_check(__doc__, check, lambda faults: f'{len(faults)} circle(s); dependencies must run one way',
                          'no circles')


if __name__ == '__main__':
    sys.exit(main())
