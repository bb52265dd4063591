"""Reject boxes grown from false-accept records.

A box is one bound per column. Each column has a kind:
  'le'  value <= b      'lt'  value < b
  'gt'  value > b       'ge'  value >= b
and a grid of admissible bounds (integers, or an explicit sorted list), a
range (lo, hi) the bound is kept in, and what the loosest bound is: the end
of the range, or None when the column may go without a test.

A box is grown around one false-accept record (the seed): it starts as the
tightest box of the grid that holds the seed, then each column in turn is
loosened as far as it can go while no genuine record lies in the box. One
pass gives a box that no single column can loosen further. Several column
orders are tried and the box holding the most false-accept records is kept.
A genuine budget B lets a box hold up to B genuine records (0: none).
"""
import math

import numpy as np


class Column:
    def __init__(self, name, kind, lo, hi, grid=None, optional=False):
        self.name, self.kind, self.lo, self.hi = name, kind, lo, hi
        self.grid = None if grid is None else np.asarray(sorted(grid), dtype=np.float64)
        self.optional = optional

    # ---- grid steps -----------------------------------------------------------
    def _largest_below(self, x, inclusive):
        """Largest grid bound < x (<= x when inclusive) within the range, or None."""
        if self.grid is None:
            b = math.floor(x) if inclusive else math.ceil(x) - 1
        else:
            idx = np.searchsorted(self.grid, x, side='right' if inclusive else 'left') - 1
            if idx < 0:
                return None
            b = float(self.grid[idx])
        b = min(b, self.hi)
        return b if b >= self.lo else None

    def _smallest_above(self, x, inclusive):
        """Smallest grid bound > x (>= x when inclusive) within the range, or None."""
        if self.grid is None:
            b = math.ceil(x) if inclusive else math.floor(x) + 1
        else:
            idx = np.searchsorted(self.grid, x, side='left' if inclusive else 'right')
            if idx >= len(self.grid):
                return None
            b = float(self.grid[idx])
        b = max(b, self.lo)
        return b if b <= self.hi else None

    # ---- tests ------------------------------------------------------------------
    def holds(self, values, bound):
        if bound is None:
            return np.ones(len(values), dtype=bool)
        return {'le': values <= bound, 'lt': values < bound, 'gt': values > bound, 'ge': values >= bound}[self.kind]

    def tightest(self, x):
        """The tightest bound that still holds the value x, or None when no
        bound of the grid and range holds it (NaN: never)."""
        if x != x:
            return 'impossible'
        if self.kind == 'le':
            b = self._smallest_above(x, True)
        elif self.kind == 'lt':
            b = self._smallest_above(x, False)
        elif self.kind == 'gt':
            b = self._largest_below(x, False)
        else:
            b = self._largest_below(x, True)
        return 'impossible' if b is None else b

    def loosest(self):
        if self.optional:
            return None
        return self.hi if self.kind in ('le', 'lt') else self.lo

    def loosen(self, seed_bound, blockers):
        """The loosest bound that keeps every blocker value out (the seed is
        inside seed_bound already)."""
        if len(blockers) == 0:
            return self.loosest()
        if self.kind == 'le':   # blockers must be > b
            b = self._largest_below(blockers.min(), False)
        elif self.kind == 'lt':  # blockers must be >= b
            b = self._largest_below(blockers.min(), True)
        elif self.kind == 'gt':  # blockers must be <= b
            b = self._smallest_above(blockers.max(), True)
        else:                    # blockers must be < b
            b = self._smallest_above(blockers.max(), False)
        return seed_bound if b is None else b

    def contains(self, outer, inner):
        """Bound outer admits every value that bound inner admits."""
        if outer is None:
            return True
        if inner is None:
            return False
        return outer >= inner if self.kind in ('le', 'lt') else outer <= inner


def _inside(columns, values, box, skip=None):
    mask = np.ones(len(values), dtype=bool)
    for c, col in enumerate(columns):
        if c != skip:
            mask &= col.holds(values[:, c], box[c])
    return mask


def tightest_box(columns, seed):
    """The tightest box of the grids and ranges that holds seed, or None when
    a seed value lies outside every bound its column can have."""
    tight = [col.tightest(float(x)) for col, x in zip(columns, seed)]
    return None if any(isinstance(b, str) for b in tight) else tight


def spared(column, blockers, budget):
    """The blockers a loosened bound must keep out when it may let in the
    budget nearest of them (the nearest to the inside of the box)."""
    if budget <= 0 or len(blockers) == 0:
        return blockers
    ordered = np.sort(blockers)
    return ordered[budget:] if column.kind in ('le', 'lt') else ordered[:-budget]


def grow(columns, seed, genuine, orders, budget=0):
    """The boxes around seed (a vector of column values), one per column
    order, that hold at most budget genuine rows; none when even the
    tightest box holds more or a seed value lies outside every bound."""
    tight = tightest_box(columns, seed)
    if tight is None or int(_inside(columns, genuine, tight).sum()) > budget:
        return []
    boxes = []
    for order in orders:
        box = list(tight)
        for c in order:
            others = _inside(columns, genuine, box, skip=c)
            box[c] = columns[c].loosen(box[c], spared(columns[c], genuine[others, c], budget))
        boxes.append(box)
    return boxes


def contains(columns, outer, inner):
    return all(col.contains(o, i) for col, o, i in zip(columns, outer, inner))


def grow_boxes(columns, seeds, genuine, rng, orders_per_seed=4, limit=None, budget=0):
    """Boxes grown from every seed row: distinct, none inside another, sorted
    by how many seeds they hold (most first), at most limit of them. Returns
    (boxes, seeds held by each box, (seeds outside the ranges, seeds whose
    tightest box holds more genuine records than the budget)))."""
    n_cols = len(columns)
    orders = [list(range(n_cols)), list(reversed(range(n_cols)))]
    while len(orders) < orders_per_seed:
        orders.append(list(rng.permutation(n_cols)))
    candidates = {}
    out_of_range = unboxable = 0
    for seed in seeds:
        if tightest_box(columns, seed) is None:
            out_of_range += 1
            continue
        best, best_cover = None, -1
        for box in grow(columns, seed, genuine, orders, budget):
            cover = int(_inside(columns, seeds, box).sum())
            if cover > best_cover:
                best, best_cover = box, cover
        if best is None:
            unboxable += 1
            continue
        candidates[tuple(best)] = best_cover
    ranked = sorted(candidates.items(), key=lambda kv: (-kv[1], [(-1e18 if b is None else b) for b in kv[0]]))
    kept = []
    for box, cover in ranked:
        if any(contains(columns, other, box) for other, _ in kept):
            continue
        kept = [(o, c) for o, c in kept if not contains(columns, box, o)]
        kept.append((box, cover))
    kept.sort(key=lambda kv: -kv[1])
    if limit is not None:
        kept = kept[:limit]
    return [list(b) for b, _ in kept], [c for _, c in kept], (out_of_range, unboxable)


def holds(columns, values, box):
    return _inside(columns, values, box)
