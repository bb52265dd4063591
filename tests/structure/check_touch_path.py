"""Checks that docs/touch-path.md still tells the truth about the code.

The page opens with an overview: one numbered line per hop of a touch,
each naming the hop's function and its file as "`F` in `dir/file.cpp`".
The function must be defined in that file and be the function of a hop row
of that file below, and the lines must follow the hops in the order they
run. A `TABLE.member` a line names is checked as in a hop; a line saying
its function "fills `TABLE.slot`" must agree with the slot map.

The map has two kinds of table.

- Hop tables (first header cell "#"): each row names a function and the
  file that defines it, as two code spans in its second cell; the function
  must be defined in that file. The third cell says how the hop is reached,
  in one of these forms, and the named function must do what it says:

      call in `F`                         F calls the hop's function by name
      `TABLE.slot` in `F`                 F calls through the slot, which the
                                          slot map fills with the hop's function
      `TABLE.slot`, handed to LIB in `F`  F hands the slot to a library, which
                                          calls it (e.g. mbedtls's callbacks)
      thread started in `F`               F starts a thread at the hop's function
      callback `P` in `F`, handed by `G`  F calls its parameter P, and G hands
                                          the hop's function to F as P
      return from `TABLE.slot`            the hop's function itself calls through
      return from `G`                     the slot, or calls G, and goes on after

  F and G are functions of a hop row (their file is that row's) or are
  followed by their file: `F` (`dir/file.cpp`). Text after the form is
  free. Any cell may name members of the records as `TABLE.member` code
  spans (a field a hop hands on); for a table of the slot map, a slot named
  must be in the map and any other member must still be in the record.
- Slot tables, one per function table, under a heading that names the
  table's record, the header that declares it and the file that fills it:

      ### `VENDOR_DRIVER`: declared in `umdf2_driver/device_context.h`, filled in `umdf2_driver/vendor_table.cpp`

  with one row per slot: | `slot` | `implementation` | `file` |; or
  | `slot` | null | | for a slot left empty; or | `slot` | the caller's |
  ... | for a member the record's maker takes from its caller. The record must declare the
  slot; the filling file must set it to that implementation (by a
  designated initialiser or an assignment, `.slot = impl` or `->slot =
  impl`), or leave it empty; the implementation must be defined in the
  file named; and every function-pointer member of the record must have
  its row.

    check_touch_path.py --root <source tree> [--doc docs/touch-path.md]

Exit status 0 when everything holds, 1 with every fault listed otherwise.
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cpp_text import (Sources, calls_function, calls_slot, defines_function, function_body,  # noqa: E402
                      matching_close, mentions)
from structure_support import Tree, report, root_arguments  # noqa: E402

CODE = re.compile(r'`([^`]+)`')
SLOT_HEADING = re.compile(r'^###\s+`(\w+)`.*declared in\s+`([^`]+)`.*filled in\s+`([^`]+)`')
FUNCTION_POINTER = re.compile(r'\(\s*(?:WINAPI\s*|__stdcall\s*)?\*\s*(\w+)\s*\)\s*\(')
TYPEDEF_POINTER = re.compile(r'typedef[^;]*?\(\s*(?:WINAPI\s*|__stdcall\s*)?\*\s*(\w+)\s*\)\s*\(', re.S)
TYPEDEF_FUNCTION = re.compile(r'typedef\s+[\w\s*]+?\s(\w+)\s*\((?!\s*(?:WINAPI\s*|__stdcall\s*)?\*)')
TYPEDEF_TO_FUNCTION = re.compile(r'typedef\s+(\w+)\s*\*\s*(\w+)\s*;')
TYPEDEF_ALIAS = re.compile(r'typedef\s+(\w+)\s+(\w+)\s*;')
NULL_WORDS = ('null', 'none', '-', '—')
# An overview line: "N. ... `F` in `dir/file` ...", before the first section.
OVERVIEW_LINE = re.compile(r'^\d+\.\s')
OVERVIEW_HOP = re.compile(r'`(\w+)` in `([^`]*/[^`]*)`')
OVERVIEW_FILLS = re.compile(r'\bfills `(\w+)\.(\w+)`')
# How a hop is reached (the module's description lists the forms).
FUNCTION = r'`(\w+)`(?: \(`([^`]+)`\))?'
REACHED = [
    ('call', re.compile(r'^call in ' + FUNCTION)),
    ('slot', re.compile(r'^`(\w+)\.(\w+)` in ' + FUNCTION)),
    ('handed', re.compile(r'^`(\w+)\.(\w+)`, handed to [^`]+ in ' + FUNCTION)),
    ('thread', re.compile(r'^thread started in ' + FUNCTION)),
    ('callback', re.compile(r'^callback `(\w+)` in ' + FUNCTION + r', handed by ' + FUNCTION)),
    ('return', re.compile(r'^return from `(?:(\w+)\.)?(\w+)`')),
]


def struct_members(text, name):
    """The function-pointer members of record `name` in header `text`, in
    order, or None when the header declares no such record."""
    fields = struct_fields(text, name)
    return None if fields is None else fields[1]


def struct_fields(text, name):
    """(every member, the function-pointer members) of record `name` in
    header `text`, or None when the header declares no such record."""
    body = None
    for m in re.finditer(r'\bstruct\s+(\w+)\s*(?::[^{]*)?\{', text):
        close = matching_close(text, m.end() - 1, '{', '}')
        if close < 0:
            continue
        tail = re.match(r'\s*(\w+)', text[close + 1:])
        if m.group(1) == name or (tail and tail.group(1) == name and text[:m.start()].rstrip().endswith('typedef')):
            body = text[m.end():close]
            break
    if body is None:
        return None
    pointer_types = set(TYPEDEF_POINTER.findall(text))
    function_types = set(TYPEDEF_FUNCTION.findall(text))
    aliases = TYPEDEF_ALIAS.findall(text)
    function_types |= {alias for f, alias in aliases if f in function_types}
    pointer_types |= {p for f, p in TYPEDEF_TO_FUNCTION.findall(text) if f in function_types}
    pointer_types |= {alias for p, alias in aliases if p in pointer_types}
    members = []
    every = set()
    depth = 0
    statement = ''
    for c in body:
        if c == '{':
            depth += 1
        elif c == '}':
            depth -= 1
        elif c == ';' and depth == 0:
            pointers = pointer_members(statement, pointer_types)
            members.extend(pointers)
            every.update(pointers)
            plain = re.search(r'(\w+)\s*(?:\[[^\]]*\]\s*)*(?::\s*\d+\s*)?(?:\{[^}]*\}|=[^,]*)?\s*$', statement)
            if plain:
                every.add(plain.group(1))
            statement = ''
            continue
        statement += c
    return every, members


def pointer_members(statement, pointer_types):
    statement = ' '.join(statement.split())
    m = FUNCTION_POINTER.search(statement)
    if m:
        return [m.group(1)]
    words = re.findall(r'[\w*]+', statement)
    if len(words) >= 2 and words[-2] in pointer_types:
        return [words[-1]]
    return []


def binds(text, slot, implementation):
    return re.search(r'(?:\.|->)\s*' + re.escape(slot) + r'\s*=\s*&?\s*' + re.escape(implementation) + r'\b',
                     text) is not None


def leaves_empty(text, slot):
    assigned = re.findall(r'(?:\.|->)\s*' + re.escape(slot) + r'\s*=\s*([^,;}\s]+)', text)
    return all(value in ('nullptr', 'NULL', '0') for value in assigned)


def reach_faults(sources, hop_rows, implementations):
    """The faults of the hops' third cells: each must say how its hop is
    reached, and the function it names must make that call."""
    files = {}
    for _, function, path, _, _ in hop_rows:
        files.setdefault(function, path)
    faults = []
    for where, hop, hop_file, cell, _ in hop_rows:
        kind, m = next(((k, r.match(cell)) for k, r in REACHED if r.match(cell)), (None, None))
        if kind is None:
            faults.append(f'{where}: the hop does not say how `{hop}` is reached (call in `F`, `TABLE.slot` in `F`, ...)')
            continue

        def body_of(function, path):
            path = path or files.get(function)
            if path is None:
                faults.append(f'{where}: `{function}` is the function of no hop: name its file')
                return None, None
            text = sources.text(path)
            body = function_body(text, function) if text is not None else ''
            if not body:
                faults.append(f'{where}: {path} defines no function `{function}`')
                return None, path
            return body, path

        def filled_with(table, slot):
            filled = implementations.get((table, slot))
            if filled is not None and hop not in filled:
                faults.append(f'{where}: the map fills `{table}.{slot}` with {", ".join(sorted(filled))}, '
                              f'not `{hop}`')

        if kind == 'call':
            body, path = body_of(m.group(1), m.group(2))
            if body is not None and not calls_function(body, hop):
                faults.append(f'{where}: `{m.group(1)}` ({path}) makes no call to `{hop}`')
        elif kind in ('slot', 'handed'):
            table, slot = m.group(1), m.group(2)
            body, path = body_of(m.group(3), m.group(4))
            handed = re.search(r'(?:\.|->)\s*' + re.escape(slot) + r'\b', body or '')
            if body is not None and not (calls_slot(body, slot) if kind == 'slot' else handed):
                verb = 'makes no call through' if kind == 'slot' else 'hands on no'
                faults.append(f'{where}: `{m.group(3)}` ({path}) {verb} `{table}.{slot}`')
            filled_with(table, slot)
        elif kind == 'thread':
            body, path = body_of(m.group(1), m.group(2))
            if body is not None and not mentions(body, hop):
                faults.append(f'{where}: `{m.group(1)}` ({path}) starts no thread at `{hop}`')
        elif kind == 'callback':
            parameter = m.group(1)
            body, path = body_of(m.group(2), m.group(3))
            if body is not None and not calls_function(body, parameter):
                faults.append(f'{where}: `{m.group(2)}` ({path}) makes no call to its callback `{parameter}`')
            body, path = body_of(m.group(4), m.group(5))
            if body is not None and not mentions(body, hop):
                faults.append(f'{where}: `{m.group(4)}` ({path}) hands on no `{hop}`')
        else:
            table, target = m.group(1), m.group(2)
            body, path = body_of(hop, hop_file)
            made = calls_slot(body or '', target) if table else calls_function(body or '', target)
            if body is not None and not made:
                what = f'{table}.{target}' if table else target
                faults.append(f'{where}: `{hop}` ({path}) makes no call {"through" if table else "to"} `{what}`')
    return faults


def overview_faults(overview, hop_rows, implementations):
    """The faults of the overview lines (where, function, file, line): each
    function must be a hop below in the same file, the lines in the hops'
    order, and a slot a line says its function fills must be filled so."""
    faults = []
    numbers = {}
    for where, function, path, _, number in hop_rows:
        if number is not None:
            numbers.setdefault((function, path), []).append(number)
    last = 0
    for where, function, path, line in overview:
        hops = sorted(n for n in numbers.get((function, path), []) if n > last)
        if (function, path) not in numbers:
            faults.append(f'{where}: the overview names `{function}` ({path}), which is no hop of the tables below')
        elif not hops:
            faults.append(f'{where}: the overview names `{function}` ({path}) out of the order the hops run')
        else:
            last = hops[0]
        for table, slot in OVERVIEW_FILLS.findall(line):
            filled = implementations.get((table, slot))
            if filled is None:
                faults.append(f'{where}: the overview says `{function}` fills `{table}.{slot}`, a slot the map '
                              'does not name')
            elif function not in filled:
                faults.append(f'{where}: the map fills `{table}.{slot}` with {", ".join(sorted(filled))}, '
                              f'not `{function}`')
    return faults


def cells(line):
    return [c.strip() for c in line.strip().strip('|').split('|')]


def check(tree, doc_path):
    """(faults, hops, tables, slots) of the map `doc_path` in `tree`."""
    sources = Sources(tree)
    faults = []
    doc = tree.read(doc_path)
    if doc is None:
        return [f'{doc_path} does not exist'], 0, 0, 0
    lines = doc.splitlines()

    slot_map = {}   # table -> set of slots
    fields = {}     # table -> every member of its record
    tables = 0
    slots = 0
    hop_slots = []  # (line number, TABLE.slot)
    hop_rows = []   # (where, function, file, how it is reached, hop number)
    overview = []   # (where, function, file, line) of the overview's lines
    in_overview = True
    implementations = {}  # (table, slot) -> the functions the map fills it with
    hops = 0
    table = None    # (name, header, filler, members, rows seen)
    in_hops = False

    def close_table():
        if table and table[3] is not None:
            name, header, _, members, seen = table
            for member in members:
                if member not in seen:
                    faults.append(f'{doc_path}: `{name}` ({header}) has slot `{member}`, which the map does not name')

    for number, line in enumerate(lines, 1):
        where = f'{doc_path}:{number}'
        if line.startswith('## '):
            in_overview = False
        if in_overview and OVERVIEW_LINE.match(line):
            hop = OVERVIEW_HOP.search(line)
            if not hop:
                faults.append(f'{where}: an overview line names its hop as `function` in `dir/file`')
                continue
            function, path = hop.groups()
            text = sources.text(path)
            if text is None:
                faults.append(f'{where}: {path} does not exist')
            elif not defines_function(text, function):
                faults.append(f'{where}: {path} defines no function `{function}`')
            overview.append((where, function, path, line))
            for span in CODE.findall(line):
                if re.fullmatch(r'\w+\.\w+', span):
                    hop_slots.append((where, span))
            continue
        heading = SLOT_HEADING.match(line)
        if heading:
            close_table()
            name, header, filler = heading.groups()
            header_text = sources.text(header)
            record = struct_fields(header_text, name) if header_text is not None else None
            members = record[1] if record else None
            if record:
                fields.setdefault(name, set()).update(record[0])
            if header_text is None:
                faults.append(f'{where}: {header} does not exist')
            elif members is None:
                faults.append(f'{where}: {header} declares no record `{name}`')
            if sources.text(filler) is None:
                faults.append(f'{where}: {filler} does not exist')
            table = (name, header, filler, members, set())
            slot_map.setdefault(name, set())
            tables += 1
            in_hops = False
            continue
        if line.startswith('#'):
            close_table()
            table = None
            in_hops = False
            continue
        if not line.lstrip().startswith('|'):
            in_hops = False
            continue
        row = cells(line)
        if row and row[0] == '#':
            in_hops = True
            continue
        if set(''.join(row)) <= set('-: '):
            continue
        if in_hops:
            hops += 1
            spans = CODE.findall(row[1]) if len(row) > 1 else []
            files = [s for s in spans if '/' in s]
            names = [s for s in spans if '/' not in s]
            if len(files) != 1 or len(names) != 1:
                faults.append(f'{where}: a hop names one function and one file in its second cell')
                continue
            text = sources.text(files[0])
            if text is None:
                faults.append(f'{where}: {files[0]} does not exist')
            elif not defines_function(text, names[0]):
                faults.append(f'{where}: {files[0]} defines no function `{names[0]}`')
            number = int(row[0]) if row[0].isdigit() else None
            hop_rows.append((where, names[0], files[0], row[2] if len(row) > 2 else '', number))
            for cell in row[2:]:
                for span in CODE.findall(cell):
                    if re.fullmatch(r'\w+\.\w+', span):
                        hop_slots.append((where, span))
            continue
        if table is None or table[3] is None or len(row) < 2 or row[0] in ('slot',):
            continue
        name, header, filler, members, seen = table
        slot_spans = CODE.findall(row[0])
        if len(slot_spans) != 1:
            continue
        slot = slot_spans[0]
        slots += 1
        seen.add(slot)
        slot_map[name].add(slot)
        if slot not in members:
            faults.append(f'{where}: `{name}` ({header}) has no slot `{slot}`')
            continue
        filler_text = sources.text(filler) or ''
        implementation = CODE.findall(row[1])
        if not implementation and row[1].strip().lower().startswith("the caller's"):
            continue
        if not implementation and row[1].strip().lower() in NULL_WORDS:
            if not leaves_empty(filler_text, slot):
                faults.append(f'{where}: {filler} sets `{name}.{slot}`, which the map says is left empty')
            continue
        if len(implementation) != 1:
            faults.append(f'{where}: the slot `{slot}` names no implementation')
            continue
        implementation = implementation[0]
        implementations.setdefault((name, slot), set()).add(implementation)
        if not binds(filler_text, slot, implementation):
            faults.append(f'{where}: {filler} does not set `{name}.{slot}` to `{implementation}`')
        defined_in = CODE.findall(row[2]) if len(row) > 2 else []
        if len(defined_in) != 1:
            faults.append(f'{where}: the slot `{slot}` names no file that defines `{implementation}`')
            continue
        text = sources.text(defined_in[0])
        if text is None:
            faults.append(f'{where}: {defined_in[0]} does not exist')
        elif not defines_function(text, implementation):
            faults.append(f'{where}: {defined_in[0]} defines no function `{implementation}`')
    close_table()

    faults += reach_faults(sources, hop_rows, implementations)
    if not overview:
        faults.append(f'{doc_path}: the page opens with no overview of the hops (numbered `function` in `file` lines)')
    faults += overview_faults(overview, hop_rows, implementations)

    # A member of a mapped table named in a hop: a slot must be in the map,
    # any other member must still be in the record. Names of other records
    # are left alone.
    for where, span in hop_slots:
        name, member = span.split('.')
        if name not in fields:
            continue
        if member not in slot_map.get(name, set()) and member not in fields[name]:
            faults.append(f'{where}: the hop names `{span}`, which `{name}` does not hold')
    return faults, hops, tables, slots


def main():
    parser = root_arguments(__doc__)
    parser.add_argument('--doc', default='docs/touch-path.md', help='the map, relative to the root')
    args = parser.parse_args()
    faults, hops, tables, slots = check(Tree(args.root), args.doc)
    if hops == 0 or tables == 0:
        faults.append(f'{args.doc} holds no hop or no slot table')
    return report(faults, f'{len(faults)} fault(s): {args.doc} no longer tells the way a touch takes; '
                  'mend the map or the code',
                  f'{hops} hops and {slots} slots of {tables} function tables hold as {args.doc} tells them')


if __name__ == '__main__':
    sys.exit(main())
