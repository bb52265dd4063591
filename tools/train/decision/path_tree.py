"""The pair match's path tree: which decision path a filled record takes.

The record taps of the pair match write the path they took; records from
the geometry benchmark, which stops before the decision, are routed here
instead. Single-precision values compare with the decimal constants as
doubles, as in the matcher (Python floats are doubles)."""

DIRECT = 'direct'


def _h7(n, s, ov, sr, qp, qe):
    return any([
        n <= 13 and ov > 0.9,
        s > 0.13 and n <= 9,
        s > 0.14 and n <= 10 and (ov > 0.3 or s > 0.17),
        s > 0.16 and n <= 11 and ov > 0.3,
        s > 0.18 and n <= 12 and ov > 0.4,
        n <= 9 and s > 0.11 and ov > 0.65 and qp > 60 and qe > 60,
        n <= 11 and s > 0.13 and ov > 0.7 and sr < 0.31,
        n <= 12 and s > 0.12 and ov > 0.8 and sr < 0.7,
        n <= 12 and s > 0.17 and ov > 0.7,
        n == 13 and s > 0.17 and ov > 0.8,
        n <= 15 and s > 0.18 and ov > 0.98 and sr < 0.81,
        n <= 15 and s > 0.12 and ov > 0.95 and sr < 0.61,
        n <= 18 and s > 0.17 and ov > 0.95 and sr < 0.85,
        n <= 14 and s > 0.13 and ov > 0.8 and sr < 0.25,
    ])


def route(n, r, s, ov, sr, qp, qe):
    """Path id (1, 2, 3, 4, 5, 6, 21, 22, 200) or DIRECT for the direct
    accept. n: the attempt's consensus count, r: numRe as handed back, s:
    score, ov: overlap, sr: shared_ratio, qp, qe: fs and ft."""
    if n == 5 and r == 5 and s > 0.05:
        return 200
    if s < 0.1:
        return 21 if n <= 11 and r <= 18 else 2
    if s < 0.15 and n >= 15:
        block = 'H1'
    elif s < 0.16 and n >= 19:
        block = 'H2'
    elif s < 0.17 and n >= 20:
        block = 'H3'
    elif s < 0.18 and n >= 21:
        block = 'H2'
    elif s < 0.2 and r >= 23:
        block = 'H1'
    elif (s < 0.2 and n > 8) or (s < 0.12 and n > 6) or (s < 0.2 and r > 12):
        block = 'H7'
    else:
        block = 'H8'
    while True:
        if block == 'H1':
            if n >= 18:
                block = 'H2'
            elif n <= 16 and ov > 0.95 and s > 0.12:
                return 6
            elif n == 17 and ov > 0.95 and s > 0.16:
                return 6
            else:
                block = 'H4'
        elif block == 'H2':
            block = 'H3' if n > 19 else 'H4'
        elif block == 'H3':
            if n <= 20:
                block = 'H5'
            elif n > 22:
                return 3
            else:
                block = 'H6'
        elif block == 'H4':
            if ov > 0.9 and s > 0.13:
                return 6
            block = 'H5'
        elif block == 'H5':
            if ov > 0.8 and s > 0.16:
                return 6
            block = 'H6'
        elif block == 'H6':
            if ov > 0.9 and s > 0.17:
                return 6
            if n > 20 or ov <= 0.94:
                return 3
            return 6 if s > 0.13 else 3
        elif block == 'H7':
            return 200 if _h7(n, s, ov, sr, qp, qe) else 22
        elif block == 'H8':
            if (s <= 0.29 and n > 18) or r > 26:
                block = 'H9'
            else:
                return 200 if s < 0.2 or r <= 16 else 4
        elif block == 'H9':
            if ov <= 0.95:
                return 1
            if s <= 0.22 and n - 4 > 18:
                return DIRECT
            return 5 if r - 4 <= 26 else DIRECT


def route_record(v):
    """Path of a filled record (numpy record of records.RECORD_DTYPE)."""
    return route(int(v['num1']), int(v['numRe']), float(v['score']), float(v['overlap']),
                 float(v['shared_ratio']), int(v['fs']), int(v['ft']))
