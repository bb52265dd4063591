"""Match records as numpy structured arrays: the matcher's 188-byte
MatchFeatureVector layout, and the CSV files of match records that the
benchmarks and the record taps write."""
import csv

import numpy as np

# (name, numpy type) in record order; reserved slots keep the offsets.
RECORD_FIELDS = [
    ('match_count', '<i4'), ('rematch_count', '<i4'), ('consensus_count', '<i4'), ('score', '<f4'),
    ('overlap', '<f4'), ('sub_id', '<i4'), ('pair_decision', '<i4'), ('fs', '<i4'), ('ft', '<i4'),
    ('shared_ratio', '<f4'), ('src', '<i4'), ('blk', '<i4'), ('pnoverlp', '<i4'), ('num1', '<i4'),
    ('numRe', '<i4'), ('en', '<i4'), ('Wi', '<i4'), ('Lhs', '<i4'), ('rot', '<i4'), ('mag', '<i4'),
    ('phi', '<i4'), ('simin', '<i4'), ('reserved_58', '<i4'), ('simre', '<i4'), ('path_word', '<u4'),
    ('reserved_64', '<i4', (6,)),
    ('ori_sd_probe', '<f4'), ('ori_sd_enrolled', '<f4'), ('ori_sd_diff', '<f4'), ('ori_entropy_probe', '<f4'),
    ('ori_entropy_enrolled', '<f4'), ('ori_entropy_diff', '<f4'), ('class_ratio_probe', '<f4'),
    ('class_ratio_enrolled', '<f4'), ('class_ratio_diff', '<f4'), ('ridge_probe', '<i4'),
    ('ridge_enrolled', '<i4'), ('ridge_diff', '<i4'), ('valley_probe', '<i4'), ('valley_enrolled', '<i4'),
    ('valley_diff', '<i4'), ('ori_fold_sd', '<i4'),
]
RECORD_DTYPE = np.dtype(RECORD_FIELDS)
assert RECORD_DTYPE.itemsize == 188

# Columns of a record file that say where a record comes from; every other
# column that names a record field fills that field.
META_INT = ['genuine', 'probe_finger', 'probe_impression', 'enrolled_finger', 'enrolled_impression',
            'alt_adopted', 'pass', 'path_id', 'decision', 'site', 'pair', 'final_decision', 'mode_word',
            'identify_pass', 'policy_mode']


class RecordSet:
    """Records with their labels and origin: records (RECORD_DTYPE), genuine
    (bool), alt_adopted and pass (int), source (file name per record), and
    meta: every column of META_INT by name (-1 where the file lacks it)."""

    def __init__(self, records, genuine, alt_adopted, pass_, source, filled, meta=None):
        self.records = records
        self.genuine = genuine
        self.alt_adopted = alt_adopted
        self.pass_ = pass_
        self.source = source
        self.filled = filled
        self.meta = meta if meta is not None else {name: np.full(len(records), -1, dtype=np.int64)
                                                   for name in META_INT}

    def __len__(self):
        return len(self.records)

    def subset(self, mask):
        return RecordSet(self.records[mask], self.genuine[mask], self.alt_adopted[mask], self.pass_[mask],
                         self.source[mask], self.filled[mask], {k: v[mask] for k, v in self.meta.items()})


def read_rows(path):
    """A record file's rows as they stand: one dict of column texts per row."""
    with open(path, newline='') as f:
        return list(csv.DictReader(f))


def read_csv(path):
    """Reads a record file. A row whose 'stop' column says the pair match
    ended before it filled its record is kept with filled = False."""
    rows = read_rows(path)
    n = len(rows)
    records = np.zeros(n, dtype=RECORD_DTYPE)
    names = [name for name, *_ in RECORD_FIELDS if not name.startswith('reserved')]
    present = [name for name in names if rows and name in rows[0]]
    for name in present:
        kind = RECORD_DTYPE[name].kind
        records[name] = [float(r[name]) if kind == 'f' else int(r[name]) for r in rows]

    def meta(name, default=0):
        if rows and name in rows[0]:
            return np.array([int(r[name]) for r in rows], dtype=np.int64)
        return np.full(n, default, dtype=np.int64)

    filled = np.array([r.get('stop', 'filled') == 'filled' for r in rows], dtype=bool)
    return RecordSet(records, meta('genuine').astype(bool), meta('alt_adopted'), meta('pass'),
                     np.array([path] * n, dtype=object), filled, {name: meta(name, -1) for name in META_INT})


def concatenate(sets):
    return RecordSet(np.concatenate([s.records for s in sets]), np.concatenate([s.genuine for s in sets]),
                     np.concatenate([s.alt_adopted for s in sets]), np.concatenate([s.pass_ for s in sets]),
                     np.concatenate([s.source for s in sets]), np.concatenate([s.filled for s in sets]),
                     {k: np.concatenate([s.meta[k] for s in sets]) for k in META_INT})
