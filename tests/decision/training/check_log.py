#!/usr/bin/python3
"""Checks how staged.py writes TRAINING_LOG.md: a run replaces what a run
wrote and keeps the section of figures measured after the training as it
stands, so that a second run leaves the file byte for byte as the first;
and a run without the ic_type 2 track names the tables it kept as a
trained table is named.

    /usr/bin/python3 tests/decision/training/check_log.py

Exit 0 when every case behaves, 1 otherwise, 77 when numpy is missing
(CTest decision_log).
"""
import json
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from training_path import TRAINING  # noqa: E402
from check_support import check, finish, need_numpy  # noqa: E402

need_numpy()
import staged  # noqa: E402


def kept_tables():
    """A run without the ic_type 2 track names the tables it kept as the
    matcher's table test reads a trained one: "- ic_type 2 NAME: ...; R rows
    of the design's N", one line per table with design rows."""
    with open(os.path.join(TRAINING, 'trained_values.json')) as f:
        values = json.load(f)
    lines = staged.kept_ic2_tables(values, 'the committed values')
    said = {}
    for line in lines:
        m = re.match(r"- ic_type 2 ([A-Za-z0-9_]+):.*; (\d+) rows of the design's (\d+)$", line)
        if m:
            said[m.group(1)] = (int(m.group(2)), int(m.group(3)))
    designed = {name: rows for name, _, rows in staged.given.FAR_SLOTS if rows}
    check('a run without the ic_type 2 track names every ic_type 2 table it kept, with its rows',
          set(said) == set(designed) and all(said[n] == (len(values['far']['2'][n]), designed[n]) for n in said))


def main():
    kept_tables()
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, 'TRAINING_LOG.md')
        staged.write_log(path, ['# log', '', 'first run'])
        check('a first run writes its lines', open(path).read() == '# log\n\nfirst run\n')

        measured = '\n' + staged.MEASURED_AFTER + '\n\n| figure | before | after |\n'
        with open(path, 'a') as f:
            f.write(measured)
        staged.write_log(path, ['# log', '', 'second run'])
        text = open(path).read()
        check('a later run replaces the run\'s lines', text.startswith('# log\n\nsecond run\n'))
        check('and keeps the measured section as it stands', text.endswith(measured))
        first = open(path, 'rb').read()
        staged.write_log(path, ['# log', '', 'second run'])
        check('the same run again leaves the file byte for byte', open(path, 'rb').read() == first)

        with open(path, 'w') as f:
            f.write('# log\n\nmentions ' + staged.MEASURED_AFTER + ' inside a line\n')
        staged.write_log(path, ['# log'])
        check('only a heading line starts the measured section', open(path).read() == '# log\n')
    return finish()


if __name__ == '__main__':
    sys.exit(main())
