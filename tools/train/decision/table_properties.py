"""What the design states of reject lists B and A and of the false-accept
tables, as checks over a parameter set (the dictionary of
trained_values.json).

The training grows a box only around false accepts it found and never pads
a table to the design's row count, so a table may be shorter than the
design's. A statement about the design's full table then binds the rows
only as far as they must still fit into such a full table: no bound below
the lowest or above the highest, no more distinct values and no more rows
of a value or kind than the design counts, no value its table lacks. At
the full row count every statement holds exactly, places included (row 159,
rows next to each other); a shorter table moves every row, so places are
checked only at full length.

breaks(params) lists every broken property as one line of text; export.py
writes nothing while the list is not empty. tests/decision/
table_properties_test.cpp checks the compiled tables against the same
statements.
"""
import collections

import numpy as np

import given

# ---- reject lists ----------------------------------------------------------------------------

COLUMNS = given.LIST_COLUMNS
NUM1, NUMRE, SCORE, PNOVERLP, SRC, BLK, EN, LHS, MAGDEV, PHI, SIMRE, SUM, DIFF = range(len(COLUMNS))

# Distinct bounds per column (score in hundredths, magdev over the rows
# with a mag test); the lowest and highest bounds are given.LIST_*_RANGES.
LIST_B_DISTINCT = {'num1': 19, 'numRe': 28, 'score': 36, 'pnoverlp': 222, 'src': 83, 'blk': 47, 'en': 58,
                   'Lhs': 142, 'magdev': 79, 'phi': 1379, 'simre': 90, 'sum': 132, 'diff': 51}
LIST_A_DISTINCT = {'num1': 19, 'numRe': 29, 'score': 36, 'pnoverlp': 219, 'src': 82, 'blk': 46, 'en': 56,
                   'Lhs': 141, 'magdev': 79, 'phi': 1311, 'simre': 85, 'sum': 127, 'diff': 47}

# Rows of a kind: (what, test of a row, rows of the design's table).
LIST_B_KINDS = [
    ('rows with a mag test', lambda r: r[MAGDEV] is not None, 1742),
    ('rows without a mag test', lambda r: r[MAGDEV] is None, 408),
    ('rows with mag bound 0 (mag != 512)', lambda r: r[MAGDEV] == 0, 56),
    ('rows with diff bound 0 (fs = ft)', lambda r: r[DIFF] == 0, 143),
    ('rows with phi bound -1 (phi >= 0)', lambda r: r[PHI] == -1, 3),
]
LIST_A_KINDS = [
    ('rows with all thirteen conditions', lambda r: r[MAGDEV] is not None, 1588),
    ('rows with twelve (no mag test)', lambda r: r[MAGDEV] is None, 374),
    ('rows with mag bound 0', lambda r: r[MAGDEV] == 0, 46),
    ('rows with phi bound -1', lambda r: r[PHI] == -1, 3),
    ('rows with diff bound 0', lambda r: r[DIFF] == 0, 139),
    ('rows with mag bound 0 and diff bound 0', lambda r: r[MAGDEV] == 0 and r[DIFF] == 0, 1),
    ('rows with diff bound 0 and no mag test', lambda r: r[MAGDEV] is None and r[DIFF] == 0, 29),
    ('rows whose num1 bound equals their numRe bound', lambda r: r[NUM1] == r[NUMRE], 443),
]

# List A: rows per value of a column (score in hundredths).
LIST_A_SCORE_ROWS = dict(zip(range(4, 40), [2, 1, 6, 10, 22, 62, 101, 147, 168, 181, 170, 170, 158, 139, 115, 125,
                                            33, 34, 25, 31, 27, 24, 22, 23, 24, 22, 17, 9, 16, 14, 11, 11, 11, 11,
                                            10, 10]))
LIST_A_NUM1_ROWS = dict(zip(range(5, 24), [75, 66, 69, 104, 124, 167, 168, 251, 214, 198, 169, 111, 72, 66, 43, 36,
                                           22, 3, 4]))
LIST_A_NUMRE_ROWS = dict(zip(list(range(5, 31)) + [32, 33, 34],
                             [56, 48, 43, 51, 52, 53, 80, 115, 129, 174, 154, 181, 171, 158, 129, 93, 75, 51, 56, 30,
                              25, 10, 11, 8, 1, 3, 2, 2, 1]))
LIST_A_PAIRS = 168              # distinct (num1, numRe) bound pairs
LIST_A_TOP_PAIR = ((5, 5), 56)  # the most frequent pair and its rows
LIST_A_NEIGHBOURS = 44          # places where two neighbouring rows share their pair
LIST_A_MAX_COUNT_GAP = 14       # numRe bound - num1 bound, at most
LIST_A_PHI_OFF_GRID = (24776, 60913)  # the two largest phi bounds; every other one is 5k - 1
LIST_A_MAX_AGREEING = 8         # columns in which two rows agree, at most
LIST_A_PHI_ANY_ROWS = (159, 506, 1800)  # rows with phi bound -1
LIST_A_BOTH_ZERO_ROW = 564      # the row with mag bound 0 and diff bound 0
# List B: the one row that lies wholly inside another (both shown in full).
LIST_B_CONTAINED = given.LIST_B_SHOWN[6]
LIST_B_CONTAINER = given.LIST_B_SHOWN[7]


def _hundredths(score):
    """The number of hundredths whose nearest double the score is, or None."""
    k = round(score * 100)
    return k if score == k / 100 else None


def _value(row, c):
    return _hundredths(row[c]) if c == SCORE else row[c]


def _stated(out, what, actual, stated, full, relation):
    """A figure of the design's full table: equal at full length, else bound
    by relation ('<=': no more than stated, '>=': no less)."""
    if full:
        if actual != stated:
            out.append(f'{what}: {actual}, the design has {stated}')
    elif relation == '<=' and actual > stated:
        out.append(f'{what}: {actual}, more than the design\'s {stated}')
    elif relation == '>=' and actual < stated:
        out.append(f'{what}: {actual}, below the design\'s {stated}')


def _bad_value(c, v):
    """Why a bound cannot stand in column c, or None."""
    if c == MAGDEV and v is None:
        return None
    if c == SCORE:
        if isinstance(v, float) and _hundredths(v) is not None:
            return None
        return f'score bound {v!r} is not the double nearest to a number of hundredths'
    if v is None or isinstance(v, (bool, float)) or int(v) != v:
        return f'{COLUMNS[c]} bound {v!r} is not an integer'
    return None


def _check_form(out, name, rows):
    """Thirteen values per row, integers but the score, which is the double
    of a number of hundredths; no test but the mag test may be missing.
    Returns the rows of that form, as tuples."""
    good = []
    for k, r in enumerate(rows):
        if len(r) != len(COLUMNS):
            out.append(f'list {name} row {k}: {len(r)} values, not {len(COLUMNS)}')
            continue
        bad = [why for why in (_bad_value(c, v) for c, v in enumerate(r)) if why]
        out.extend(f'list {name} row {k}: {why}' for why in bad)
        if not bad:
            good.append(tuple(r))
    return good


def _check_columns(out, name, rows, ranges, distinct, full):
    for c, col in enumerate(COLUMNS):
        values = [_value(r, c) for r in rows if r[c] is not None]
        if not values:
            continue
        lo, hi = ranges[col]
        if c == SCORE:
            lo, hi = round(lo * 100), round(hi * 100)
        _stated(out, f'list {name} lowest {col} bound', min(values), lo, full, '>=')
        _stated(out, f'list {name} highest {col} bound', max(values), hi, full, '<=')
        _stated(out, f'list {name} distinct {col} bounds', len(set(values)), distinct[col], full, '<=')


def _check_kinds(out, name, rows, kinds, full):
    for what, test, stated in kinds:
        _stated(out, f'list {name} {what}', sum(1 for r in rows if test(r)), stated, full, '<=')


def _check_histogram(out, name, rows, c, stated_rows, full):
    counted = collections.Counter(_value(r, c) for r in rows)
    for value, n in sorted(counted.items()):
        if value not in stated_rows:
            out.append(f'list {name}: {n} rows with {COLUMNS[c]} bound {value}, a value the design\'s table lacks')
    for value, stated in sorted(stated_rows.items()):
        _stated(out, f'list {name} rows with {COLUMNS[c]} bound {value}', counted.get(value, 0), stated, full, '<=')


NO_MAG = -1  # the mag column of a row without a mag test, in _matrix


def _matrix(rows):
    """The rows as integers (score in hundredths, NO_MAG for no mag test)."""
    return np.array([[NO_MAG if v is None else _value(r, c) for c, v in enumerate(r)] for r in rows],
                    dtype=np.int64).reshape(len(rows), len(COLUMNS))


def _inside(m, outer, pnoverlp_upper):
    """Which rows of m lie wholly inside row outer of m: every record such a
    row holds lies in the box outer as well."""
    o = m[outer]
    inside = np.ones(len(m), dtype=bool)
    for c in range(len(COLUMNS)):
        if c == MAGDEV:
            if o[c] != NO_MAG:
                inside &= (m[:, c] != NO_MAG) & (m[:, c] >= o[c])
        elif c in (SCORE, PHI, SUM) or (c == PNOVERLP and not pnoverlp_upper):
            inside &= m[:, c] >= o[c]
        else:
            inside &= m[:, c] <= o[c]
    inside[outer] = False
    return inside


def _check_common(out, name, rows, count):
    if len(rows) > count:
        out.append(f'list {name}: {len(rows)} rows, more than the design\'s {count}')
    for k, r in enumerate(rows):
        if r[NUM1] > r[NUMRE]:
            out.append(f'list {name} row {k}: num1 bound {r[NUM1]} above its numRe bound {r[NUMRE]}')
    seen = {}
    for k, r in enumerate(rows):
        if r in seen:
            out.append(f'list {name} rows {seen[r]} and {k} are equal')
        seen.setdefault(r, k)


def _check_list_b(out, rows):
    count = given.LIST_B_COUNT
    full = len(rows) == count
    _check_common(out, 'B', rows, count)
    if not rows or rows[0] != tuple(given.LIST_B_FIRST) or rows[-1] != tuple(given.LIST_B_LAST):
        out.append('list B does not begin with its first shown row and end with its last')
    for r in given.LIST_B_SHOWN:
        if tuple(r) not in rows:
            out.append(f'list B lacks the shown row {r}')
    _check_columns(out, 'B', rows, given.LIST_B_RANGES, LIST_B_DISTINCT, full)
    _check_kinds(out, 'B', rows, LIST_B_KINDS, full)
    tests = sum(13 if r[MAGDEV] is not None else 12 for r in rows)
    _stated(out, 'list B tests', tests, 27542, full, '<=')
    m = _matrix(rows)
    inside = [(int(i), o) for o in range(len(rows)) for i in np.flatnonzero(_inside(m, o, True))]
    expected = [(rows.index(tuple(LIST_B_CONTAINED)), rows.index(tuple(LIST_B_CONTAINER)))] \
        if tuple(LIST_B_CONTAINED) in rows and tuple(LIST_B_CONTAINER) in rows else []
    if inside != expected:
        out.append(f'list B rows lying inside another (inner, outer): {inside[:10]}'
                   f'{" ..." if len(inside) > 10 else ""}; the design has only its contained row inside its container')


def _check_list_a(out, rows):
    count = given.LIST_A_COUNT
    full = len(rows) == count
    _check_common(out, 'A', rows, count)
    shown = sorted(given.LIST_A_SHOWN.items())
    places = [rows.index(tuple(r)) if tuple(r) in rows else None for _, r in shown]
    if None in places:
        out.append('list A lacks a shown row: rows ' + ', '.join(str(k) for (k, _), p in zip(shown, places)
                                                                  if p is None))
    elif full and places != [k for k, _ in shown]:
        out.append(f'list A shown rows stand at {places}, not at rows {[k for k, _ in shown]}')
    elif places != sorted(places) or places[0] != 0 or places[-1] != len(rows) - 1:
        out.append(f'list A shown rows stand at {places}: not in their order, first and last')
    _check_columns(out, 'A', rows, given.LIST_A_RANGES, LIST_A_DISTINCT, full)
    _check_kinds(out, 'A', rows, LIST_A_KINDS, full)
    for c, stated in ((SCORE, LIST_A_SCORE_ROWS), (NUM1, LIST_A_NUM1_ROWS), (NUMRE, LIST_A_NUMRE_ROWS)):
        _check_histogram(out, 'A', rows, c, stated, full)
    for k, r in enumerate(rows):
        for c, v in enumerate(r):
            if c not in (SCORE, PHI) and v is not None and not 0 <= v <= 255:
                out.append(f'list A row {k}: {COLUMNS[c]} bound {v} outside 0 to 255')
        gap = r[NUMRE] - r[NUM1]
        if gap > LIST_A_MAX_COUNT_GAP:
            out.append(f'list A row {k}: numRe bound exceeds num1 bound by {gap}')
        phi = r[PHI]
        top, largest = LIST_A_PHI_OFF_GRID
        if phi > top and phi != largest:
            out.append(f'list A row {k}: phi bound {phi} between the two largest, {top} and {largest}')
        elif phi < top and (phi + 1) % 5 != 0:
            out.append(f'list A row {k}: phi bound {phi} is not one less than a multiple of 5')
        if r[MAGDEV] == 0 and r[DIFF] == 0 and r != tuple(given.LIST_A_SHOWN[LIST_A_BOTH_ZERO_ROW]):
            out.append(f'list A row {k}: mag bound 0 and diff bound 0, which only the shown row '
                       f'{LIST_A_BOTH_ZERO_ROW} has')
    pairs = collections.Counter((r[NUM1], r[NUMRE]) for r in rows)
    _stated(out, 'list A distinct (num1, numRe) bound pairs', len(pairs), LIST_A_PAIRS, full, '<=')
    top_pair, top_rows = LIST_A_TOP_PAIR
    for pair, n in sorted(pairs.items()):
        _stated(out, f'list A rows with the bound pair {pair}', n, top_rows, False, '<=')
    if full:
        _stated(out, f'list A rows with the most frequent bound pair {top_pair}', pairs.get(top_pair, 0), top_rows,
                True, '<=')
        _stated(out, 'list A largest numRe - num1 bound gap', max(r[NUMRE] - r[NUM1] for r in rows),
                LIST_A_MAX_COUNT_GAP, True, '<=')
        neighbours = sum(1 for a, b in zip(rows, rows[1:]) if a[:2] == b[:2])
        _stated(out, 'list A neighbouring rows with the same bound pair', neighbours, LIST_A_NEIGHBOURS, True, '<=')
        _stated(out, 'list A rows with phi bound -1', [k for k, r in enumerate(rows) if r[PHI] == -1],
                list(LIST_A_PHI_ANY_ROWS), True, '<=')
        off = sorted({r[PHI] for r in rows if (r[PHI] + 1) % 5})
        _stated(out, 'list A phi bounds off the grid of 5k - 1', off, list(LIST_A_PHI_OFF_GRID), True, '<=')
    m = _matrix(rows)
    for i in range(len(rows)):
        agree = (m[i + 1:] == m[i]).sum(axis=1)
        for j in np.flatnonzero(agree > LIST_A_MAX_AGREEING):
            out.append(f'list A rows {i} and {i + 1 + j} agree in {agree[j]} columns')


# ---- false-accept tables ---------------------------------------------------------------------

INT16 = (-32768, 32767)


def _check_far(out, far):
    counts = {name: (c1, c2) for name, c1, c2 in given.FAR_SLOTS}
    for ic in ('1', '2'):
        tables = far.get(ic, {})
        for name in tables:
            if name not in counts:
                out.append(f'ic_type {ic}: a table {name} the design does not name')
        for name, c1, c2 in given.FAR_SLOTS:
            rows = tables.get(name, [])
            stated = c1 if ic == '1' else c2
            if len(rows) > stated:
                out.append(f'ic_type {ic} {name}: {len(rows)} rows, more than the design\'s {stated}')
            for k, r in enumerate(rows):
                if len(r) != 18 or any(isinstance(b, bool) or int(b) != b or not INT16[0] <= b <= INT16[1]
                                       for b in r):
                    out.append(f'ic_type {ic} {name} row {k}: not 18 16-bit integer bounds: {r}')
            shown = given.FAR_SHOWN_IC1.get(name) if ic == '1' else None
            if shown is not None and (not rows or tuple(rows[0]) != tuple(shown)):
                out.append(f'ic_type 1 {name}: the shown row is not its first row')


def list_breaks(name, rows):
    """Every property that list name ('b' or 'a') with these rows breaks."""
    out = []
    check = _check_list_b if name == 'b' else _check_list_a
    check(out, _check_form(out, name.upper(), rows))
    return out


def breaks(params):
    """Every property of the lists and tables that params break, as lines of
    text; empty when they keep every one."""
    out = []
    for name in ('b', 'a'):
        out += list_breaks(name, params['list_' + name])
    _check_far(out, params['far'])
    return out
