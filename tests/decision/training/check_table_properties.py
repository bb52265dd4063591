#!/usr/bin/python3
"""Checks the training tool's refusal of broken tables (table_properties.py,
called by export.write_all): the rows the design shows, which every
training run starts from, pass; each way a trained row can break a stated
property is caught, with its own message, and export writes nothing then.

    /usr/bin/python3 tests/decision/training/check_table_properties.py

Exit 0 when every case behaves, 1 otherwise, 77 when numpy is missing
(CTest decision_table_refusal).
"""
import copy
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import training_path  # noqa: E402,F401 - puts tools/train/decision on sys.path
from check_support import need_numpy  # noqa: E402

need_numpy()
import export  # noqa: E402
import given  # noqa: E402
import table_properties  # noqa: E402


def shown_only():
    """The lists and tables as a training run starts them: the rows the
    design shows, nothing grown."""
    return {
        'list_b': [list(given.LIST_B_FIRST)] + [list(r) for r in given.LIST_B_SHOWN] + [list(given.LIST_B_LAST)],
        'list_a': [list(given.LIST_A_SHOWN[k]) for k in sorted(given.LIST_A_SHOWN)],
        'far': {'1': {name: [list(r)] for name, r in given.FAR_SHOWN_IC1.items()}, '2': {}},
    }


def grown(list_name, row):
    """Adds a grown row before the last one, where the training puts its rows."""
    def change(p):
        p[list_name].insert(len(p[list_name]) - 1, row)
    return change


def set_value(list_name, k, column, value):
    def change(p):
        p[list_name][k][given.LIST_COLUMNS.index(column)] = value
    return change


# A grown row of each list that keeps every property.
GOOD_B = [20, 30, 0.2, 100, 200, 200, 200, 100, 10, 999, 50, 150, 10]
GOOD_A = [15, 20, 0.2, 100, 200, 200, 200, 100, 10, 999, 50, 150, 10]

# (what, change to the shown-only tables, text the refusal must contain)
CASES = [
    ('a grown row of list B that keeps every property', grown('list_b', GOOD_B), None),
    ('a grown row of list A that keeps every property', grown('list_a', GOOD_A), None),
    ('a score bound off the grid of hundredths', grown('list_b', GOOD_B[:2] + [0.205] + GOOD_B[3:]),
     'not the double nearest to a number of hundredths'),
    ('a score bound below the lowest', grown('list_a', GOOD_A[:2] + [0.03] + GOOD_A[3:]), 'lowest score bound'),
    ('a src bound above the highest of list B', grown('list_b', GOOD_B[:4] + [247] + GOOD_B[5:]),
     'highest src bound'),
    ('an integer column given a fraction', grown('list_b', GOOD_B[:5] + [200.5] + GOOD_B[6:]), 'not an integer'),
    ('a missing test other than mag', grown('list_a', GOOD_A[:6] + [None] + GOOD_A[7:]), 'not an integer'),
    ('num1 bound above numRe bound', grown('list_b', [21, 20] + GOOD_B[2:]), 'above its numRe bound'),
    ('two equal rows', grown('list_a', list(given.LIST_A_SHOWN[159])), 'are equal'),
    ('a second row of list B inside another', grown('list_b', [12, 15, 0.12, 76, 210, 208, 213, 140, 23, 9479, 50,
                                                              181, 2]), 'lying inside another'),
    ('a list A value its table lacks (numRe 31)', grown('list_a', [20, 31] + GOOD_A[2:]), 'lacks'),
    ('more list A rows of a numRe bound than the design has (34)', grown('list_a', [20, 34] + GOOD_A[2:]),
     'rows with numRe bound 34: 2'),
    ('a list A phi bound off the grid of 5k - 1', grown('list_a', GOOD_A[:9] + [1000] + GOOD_A[10:]),
     'one less than a multiple of 5'),
    ('a list A phi bound between the two largest', grown('list_a', GOOD_A[:9] + [30000] + GOOD_A[10:]),
     'between the two largest'),
    ('a list A bound above 255', grown('list_a', GOOD_A[:4] + [256] + GOOD_A[5:]), 'outside 0 to 255'),
    ('numRe bound 15 above num1 bound in list A', grown('list_a', [5, 20] + GOOD_A[2:]), 'exceeds num1 bound by 15'),
    ('two list A rows agreeing in 9 columns',
     grown('list_a', list(given.LIST_A_SHOWN[0][:9]) + [999, 50, 150, 10]), 'agree in 9 columns'),
    ('a second list A row with mag bound 0 and diff bound 0', grown('list_a', GOOD_A[:8] + [0, 999, 50, 150, 0]),
     'which only the shown row 564 has'),
    ('list A shown rows out of their order', lambda p: p['list_a'].insert(0, p['list_a'].pop(1)), 'not in their order'),
    ('list B not ending with its last shown row', lambda p: p['list_b'].append(GOOD_B), 'end with its last'),
    ('a false-accept table longer than the design\'s', lambda p: p['far']['2'].update({'ln2_2_tmode_0': [[1] * 18] * 2}),
     'ln2_2_tmode_0: 2 rows, more than the design\'s 1'),
    ('a table under an IC type that has none', lambda p: p['far']['1'].update({'ln0_1_umode_2': [[1] * 18]}),
     'more than the design\'s 0'),
    ('a bound beyond 16 bits', lambda p: p['far']['1'].update({'ln0_2_umode_0': [[40000] + [-1] * 17]}),
     'not 18 16-bit integer bounds'),
    ('a row of 17 bounds', lambda p: p['far']['1'].update({'ln0_2_umode_0': [[-1] * 17]}),
     'not 18 16-bit integer bounds'),
    ('a grown row before the shown row of an ic_type 1 table',
     lambda p: p['far']['1']['coarse_Rematch'].insert(0, [1] * 18), 'the shown row is not its first row'),
    ('a table the design does not name', lambda p: p['far']['2'].update({'ln9_9_tmode_0': [[1] * 18]}),
     'does not name'),
]


def main():
    failed = 0
    for what, change, expected in CASES:
        p = shown_only()
        change(p)
        found = table_properties.breaks(p)
        if expected is None:
            ok = not found
        else:
            ok = any(expected in line for line in found)
        if not ok:
            failed += 1
            print(f'FAIL {what}: expected {expected!r}, found {found}')
    if table_properties.breaks(shown_only()):
        failed += 1
        print(f'FAIL the shown rows alone break: {table_properties.breaks(shown_only())}')
    # A refused export writes no file at all.
    with tempfile.TemporaryDirectory() as root:
        p = shown_only()
        grown('list_a', [20, 31] + GOOD_A[2:])(p)
        try:
            export.write_all(root, p, ['test'])
            failed += 1
            print('FAIL export wrote tables that break a property')
        except SystemExit as e:
            if 'numRe bound 31' not in str(e):
                failed += 1
                print(f'FAIL export refused without naming the break: {e}')
        written = [f for _, _, files in os.walk(root) for f in files]
        if written:
            failed += 1
            print(f'FAIL a refused export wrote {written}')
    print(f'{len(CASES) + 2 - failed} of {len(CASES) + 2} checks of the table refusal hold')
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
