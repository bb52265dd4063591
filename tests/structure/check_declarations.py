"""Checks that declarations come from headers: no source file (.c, .cc,
.cpp) declares by hand a function that another file defines. Such a
prototype is a second copy of the function's signature that no compiler
compares with the definition: change one and the program still builds,
links the wrong call or fails only at run time. The function belongs in a
header that both the defining file and its callers include.

A prototype counts where it stands at namespace scope (inside namespaces
and extern "C" blocks, not inside a function, a record or an initialiser)
and names a function that the file itself does not define (a forward
declaration of the file's own function is fine) while another source or
header of the repository does.

    check_declarations.py --root <source tree>

Exit status 0 when no source declares such a function, 1 with every one
listed otherwise.
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cpp_text import defines_function, strip_comments  # noqa: E402
from structure_support import run_tree_check  # noqa: E402

SOURCES = ('.c', '.cc', '.cpp', '.cxx')
DEFINERS = SOURCES + ('.h', '.hh', '.hpp', '.inc')
# A block whose inside is still namespace scope: a namespace or a linkage
# block (string contents are stripped, so extern "C" reads extern "").
TRANSPARENT = re.compile(r'(?:\bnamespace(?:\s+[\w:]+)?|\bextern\s*"")\s*$')
# A function prototype: a return type, the name, the parameters, the
# qualifiers that may follow, the semicolon.
PROTOTYPE = re.compile(
    r'^(?:extern\s*""\s*)?(?:(?:static|inline|extern|constexpr|\[\[\w+\]\])\s+)*'
    r'[A-Za-z_][\w:<>,*&\s]*?[\s*&]\b([A-Za-z_]\w*)\s*\(([^;{}()]|\([^;{}()]*\))*\)'
    r'\s*(?:const\s*|noexcept\s*|__attribute__\s*\(\(.*?\)\)\s*)*$', re.S)
NOT_A_PROTOTYPE = re.compile(r'^\s*(?:typedef|using|return|template|friend|static_assert|#)\b')


def namespace_statements(text):
    """(line number, statement) of every statement at namespace scope of
    the comment-free text, without its semicolon."""
    out = []
    opaque = 0         # depth inside bodies, records and initialisers
    kinds = []         # per open brace: True when it opens an opaque block
    start = 0          # where the statement being read began
    for i, c in enumerate(text):
        if c == '{':
            opens_opaque = opaque > 0 or not TRANSPARENT.search(text[start:i])
            kinds.append(opens_opaque)
            opaque += opens_opaque
            start = i + 1
        elif c == '}':
            if kinds:
                opaque -= kinds.pop()
            start = i + 1
        elif c == ';' and opaque == 0:
            statement = text[start:i]
            line = text.count('\n', 0, start + len(statement) - len(statement.lstrip())) + 1
            out.append((line, statement.strip()))
            start = i + 1
        elif c == '\n' and opaque == 0 and text[start:i].lstrip().startswith('#'):
            start = i + 1  # a preprocessor line ends at its line's end
    return out


_declared = {}  # text -> its prototypes: the planted cases read the same files again


def declared_functions(text):
    """(line number, name) of every function prototype at namespace scope."""
    if text in _declared:
        return _declared[text]
    found = []
    for line, statement in namespace_statements(text):
        if NOT_A_PROTOTYPE.match(statement) or '=' in statement.split('(', 1)[0]:
            continue
        m = PROTOTYPE.match(statement)
        if m and m.group(1) not in ('operator', 'decltype', 'sizeof', 'alignof'):
            found.append((line, m.group(1)))
    _declared[text] = found
    return found


def check(tree):
    """Every source's hand-made declaration of a function another file defines."""
    texts = {}

    def text(path):
        if path not in texts:
            raw = tree.read(path)
            texts[path] = strip_comments(raw) if raw is not None else ''
        return texts[path]

    definers = tree.files('.', DEFINERS)
    faults = []
    for path in tree.files('.', SOURCES):
        for line, name in declared_functions(text(path)):
            if defines_function(text(path), name):
                continue
            elsewhere = [p for p in definers if p != path and name in text(p) and defines_function(text(p), name)]
            if elsewhere:
                faults.append(f'{path}:{line}: declares `{name}` by hand, which {", ".join(elsewhere)} defines: '
                              'take the declaration from a header both include')
    return faults


def main():
    return run_tree_check(__doc__, check, lambda faults: f'{len(faults)} declaration(s) made by hand in a source file',
                          'every function a source file uses from another file is declared by a header')


if __name__ == '__main__':
    sys.exit(main())
