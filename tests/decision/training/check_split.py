#!/usr/bin/python3
"""Checks the split of the real fingers
(tools/train/decision/data/real_split.txt): one line per finger with its
part and the SHA-256 of its impressions, FVC2002 fingers 107-110 held out,
and in the two sets of shared persons (uareu_sample, crossmatch_sample)
every person on one side in both sets at once, persons 57 and 76 held out
and every other person training, and in fcj2020 every person whose number
is a multiple of 5 held out with all four fingers, the others training but
for the fingers excluded as label slips, which come in pairs of one
person's neighbouring finger codes.

    /usr/bin/python3 tests/decision/training/check_split.py [SPLIT]

Exit 0 when every case behaves, 1 otherwise (CTest decision_split).
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from training_path import TRAINING  # noqa: E402
from check_support import check, finish  # noqa: E402

SPLIT = os.path.join(TRAINING, 'data', 'real_split.txt')
FVC_SETS = ('DB1_B', 'DB2_B', 'DB3_B', 'DB4_B')
SHARED_SETS = ('uareu_sample', 'crossmatch_sample')
HELD_OUT_PERSONS = {57, 76}
FCJ_SET = 'fcj2020'


def read(path):
    """(set, finger, part, sha256) of every line; malformed lines as None."""
    out = []
    with open(path) as f:
        for line in f:
            if line.startswith('#') or not line.strip():
                continue
            fields = line.split()
            ok = (len(fields) == 4 and fields[1].isdigit() and fields[2] in ('training', 'held-out', 'excluded')
                  and re.fullmatch('[0-9a-f]{64}', fields[3]) is not None)
            out.append((fields[0], int(fields[1]), fields[2], fields[3]) if ok else None)
    return out


def person_sides(lines):
    """The parts each person of the shared sets is given, over both sets."""
    sides = {}
    for db, finger, part, _ in lines:
        if db in SHARED_SETS:
            sides.setdefault(finger // 100, set()).add(part)
    return sides


def exclusions_paired(fcj):
    """Whether every excluded fcj2020 finger belongs to a training person
    and has an excluded finger of the same person one code away."""
    excluded = {finger for finger, part in fcj if part == 'excluded'}
    return all(finger // 100 % 5 != 0 and (finger - 1 in excluded or finger + 1 in excluded)
               for finger in excluded)


def main():
    lines = read(sys.argv[1] if len(sys.argv) > 1 else SPLIT)
    check('every line names a set, a finger, a part and a SHA-256', None not in lines)
    lines = [x for x in lines if x is not None]
    keys = [(db, finger) for db, finger, *_ in lines]
    check('no finger is listed twice', len(keys) == len(set(keys)))
    check('every set is one of FVC2002 or the shared sets',
          all(db in FVC_SETS + SHARED_SETS + (FCJ_SET,) for db, *_ in lines))
    fvc = [(finger, part) for db, finger, part, _ in lines if db in FVC_SETS]
    check('FVC2002: fingers 101-106 train, 107-110 are held out, in every set',
          len(fvc) == 40 and all((part == 'held-out') == (finger >= 107) for finger, part in fvc))
    for name in SHARED_SETS:
        check(f'{name} is listed', any(db == name for db, *_ in lines))
    check('shared sets: fingers are person * 100 + 1..10',
          all(1 <= finger % 100 <= 10 for db, finger, *_ in lines if db in SHARED_SETS))
    sides = person_sides(lines)
    check('shared sets: every person is on one side in both sets at once',
          all(len(parts) == 1 for parts in sides.values()))
    held = {p for p, parts in sides.items() if parts == {'held-out'}}
    check(f'shared sets: persons 57 and 76 are held out, every other trains (held out: {sorted(held)})',
          held == HELD_OUT_PERSONS and len(sides) > len(held))
    fcj = [(finger, part) for db, finger, part, _ in lines if db == FCJ_SET]
    persons = {finger // 100 for finger, _ in fcj}
    check('fcj2020: 50 persons of four fingers (codes 4 to 7)',
          len(fcj) == 200 and persons == set(range(101, 151)) and all(4 <= f % 100 <= 7 for f, _ in fcj))
    check('fcj2020: persons whose number is a multiple of 5 are held out, every other trains',
          all((part == 'held-out') == (finger // 100 % 5 == 0) for finger, part in fcj))
    check('only fcj2020 excludes fingers', all(part != 'excluded' for db, _, part, _ in lines if db != FCJ_SET))
    check('fcj2020: every excluded finger is a training person\'s, beside an excluded neighbouring code',
          exclusions_paired(fcj))

    # The pairing check itself, on small tables.
    for name, table, want in (
            ('a pair of neighbouring codes', [(10106, 'excluded'), (10107, 'excluded'), (10104, 'training')], True),
            ('three codes in a row', [(13905, 'excluded'), (13906, 'excluded'), (13907, 'excluded')], True),
            ('a lone excluded finger', [(10106, 'excluded'), (10107, 'training')], False),
            ('codes that are not neighbours', [(10104, 'excluded'), (10106, 'excluded')], False),
            ('two persons\' fingers', [(10107, 'excluded'), (10204, 'excluded')], False),
            ('a held-out person\'s fingers', [(10506, 'excluded'), (10507, 'excluded')], False)):
        check(f'exclusion pairing: {name}', exclusions_paired(table) == want)

    # The side check itself: a person split across the two sensors is caught.
    broken = [('uareu_sample', 1203, 'training', '0' * 64), ('crossmatch_sample', 1205, 'held-out', '0' * 64)]
    check('a person training on one sensor and held out on the other is caught',
          person_sides(broken) == {12: {'training', 'held-out'}})
    return finish()


if __name__ == '__main__':
    sys.exit(main())
