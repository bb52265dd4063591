"""What the structure checks read of C and C++ sources, without a compiler:
the text without comments and string contents, bracket matching, and
whether a file defines a function of a given name."""
import re


# A comment, or a string or character literal (an unterminated one runs to
# the end of the text).
LEXEME = re.compile(r"//[^\n]*|/\*.*?(?:\*/|\Z)|\"(?:\\.|[^\"\\])*(?:\"|\Z)|'(?:\\.|[^'\\])*(?:'|\Z)", re.S)
_stripped = {}  # text -> the text stripped: the checks read the same files many times


def _strip(m):
    lexeme = m.group(0)
    if lexeme.startswith('/'):
        return '\n' * lexeme.count('\n')  # keep the line numbers
    return lexeme[0] * 2


def strip_comments(text):
    """The C++ text without comments and string literals' contents (a
    literal becomes an empty pair of its quotes); lines stay where they
    were."""
    if text not in _stripped:
        _stripped[text] = LEXEME.sub(_strip, text)
    return _stripped[text]


class Sources:
    """The tree's files without their comments, each read once."""

    def __init__(self, tree):
        self.tree = tree
        self.cache = {}

    def text(self, path):
        if path not in self.cache:
            text = self.tree.read(path)
            self.cache[path] = None if text is None else strip_comments(text)
        return self.cache[path]


def matching_close(text, at, open_char, close_char):
    depth = 0
    for i in range(at, len(text)):
        if text[i] == open_char:
            depth += 1
        elif text[i] == close_char:
            depth -= 1
            if depth == 0:
                return i
    return -1


def defines_function(text, name):
    """True when `text` holds a definition of `name`: the name, its
    parameter list and then a body."""
    for m in re.finditer(r'(?<![\w.>:])' + re.escape(name) + r'\s*\(', text):
        close = matching_close(text, m.end() - 1, '(', ')')
        if close < 0:
            continue
        rest = text[close + 1:close + 200]
        after = re.match(r'\s*(?:const\s*|noexcept\s*|__attribute__\s*\(\(.*?\)\)\s*)*\{', rest)
        before = text[max(0, m.start() - 80):m.start()]
        # A call is preceded by an operator or opening bracket, a definition
        # by its return type.
        if after and not re.search(r'(=|return|\(|,|&&|\|\||!)\s*$', before):
            return True
    return False


def function_body(text, name):
    """The body, braces included, of every definition of `name` in `text`,
    one after the other ('' when the text defines no such function)."""
    bodies = []
    for m in re.finditer(r'(?<![\w.>:])' + re.escape(name) + r'\s*\(', text):
        close = matching_close(text, m.end() - 1, '(', ')')
        if close < 0:
            continue
        after = re.match(r'\s*(?:const\s*|noexcept\s*|__attribute__\s*\(\(.*?\)\)\s*)*\{', text[close + 1:close + 200])
        before = text[max(0, m.start() - 80):m.start()]
        if not after or re.search(r'(=|return|\(|,|&&|\|\||!)\s*$', before):
            continue
        brace = close + after.end()
        end = matching_close(text, brace, '{', '}')
        if end > 0:
            bodies.append(text[brace:end + 1])
    return '\n'.join(bodies)


def calls_function(body, name):
    """True when `body` calls `name` by name (not as a member)."""
    return re.search(r'(?<![\w.>])' + re.escape(name) + r'\s*\(', body) is not None


def calls_slot(body, slot):
    """True when `body` calls through a record's member `slot`
    (`x.slot(...)` or `x->slot(...)`)."""
    return re.search(r'(?:\.|->)\s*' + re.escape(slot) + r'\s*\(', body) is not None


def mentions(body, name):
    """True when `body` names `name` as an identifier (a function handed
    on as a callback, a thread's start routine)."""
    return re.search(r'(?<![\w.>])' + re.escape(name) + r'(?!\w)', body) is not None
