"""Set operations against their dict-based Python equivalents, each whole:
construction, the operator and .list()."""
import dataclasses
import datetime
import random
import typing
from decimal import Decimal

from common import compare, finish, scaling
from vexo import VexoSeq

N = 1_000_000
VALUES = 100_000
rng = random.Random(6)
xs = [rng.randrange(VALUES) for _ in range(N)]
ys = [rng.randrange(VALUES // 2, VALUES + VALUES // 2) for _ in range(N)]
half = xs[: N // 2]
tenth = xs[: N // 10]
words = [f"w{x}" for x in xs[: N // 2]]
pairs = [(x, x & 7) for x in xs[: N // 2]]


def key(x):
    return x >> 1


def py_distinct_by(items, f):
    seen = {}
    for x in items:
        k = f(x)
        if k not in seen:
            seen[k] = x
    return list(seen.values())


def py_intersect(a, b):
    other = dict.fromkeys(b)
    return [x for x in dict.fromkeys(a) if x in other]


def py_differ(a, b):
    other = dict.fromkeys(b)
    return [x for x in dict.fromkeys(a) if x not in other]


def distinct(items):
    return lambda: VexoSeq(items).distinct().list()


compare("distinct() 1e6 ints of 1e5 values", distinct(xs), lambda: list(dict.fromkeys(xs)), 1.5)
compare("distinct() 5e5 ints", distinct(half), lambda: list(dict.fromkeys(half)), 1.5)
compare("distinct() 1e5 ints", distinct(tenth), lambda: list(dict.fromkeys(tenth)), 1.5)
compare("distinct() 5e5 str", distinct(words), lambda: list(dict.fromkeys(words)), 1.5)
compare("distinct() 5e5 (int, int) tuples", distinct(pairs), lambda: list(dict.fromkeys(pairs)), 1.5)
scaling("distinct() scaling: 1e6 / 5e5 ints", "distinct() 5e5 ints", "distinct() 1e6 ints of 1e5 values")
scaling("distinct() scaling: 1e6 / 1e5 ints", "distinct() 1e5 ints", "distinct() 1e6 ints of 1e5 values")
compare("union() 1e6 + 1e6 ints", lambda: VexoSeq(xs).union(ys).list(),
        lambda: list(dict.fromkeys(xs + ys)), 2.0)
compare("intersect() 1e6, 1e6 ints", lambda: VexoSeq(xs).intersect(ys).list(), lambda: py_intersect(xs, ys), 2.0)
compare("differ() 1e6, 1e6 ints", lambda: VexoSeq(xs).differ(ys).list(), lambda: py_differ(xs, ys), 2.0)
compare("distinct_by(f) 1e6 items, int keys", lambda: VexoSeq(xs).distinct_by(key).list(),
        lambda: py_distinct_by(xs, key), 1.3)


# The general path: user items, pairwise. Against the same scan in Python.
class Item:
    __slots__ = ("v",)

    def __init__(self, v):
        self.v = v

    def __eq__(self, other):
        return self.v == other.v

    __hash__ = None


objs = [Item(i % 1500) for i in range(2000)]


def py_pairwise(items):
    kept = []
    for c in items:
        for k in kept:
            if k == c:
                break
        else:
            kept.append(c)
    return kept


compare("distinct() 2000 user items (pairwise)", distinct(objs), lambda: py_pairwise(objs), 1.0, repeat=3)


# Values beyond numbers and strings, as records hold them: equal values are
# distinct objects (but for objects compared by identity, which are shared).
# 1e6 items over 1e5 values, and their first 1e5 items (as for ints above);
# `other` holds the upper half of the values and as many new ones.
class Thing:
    """No `__eq__`: compared by identity."""

    __slots__ = ("v",)

    def __init__(self, v):
        self.v = v


EPOCH = datetime.datetime(2020, 1, 1)
things = [Thing(v) for v in range(VALUES * 3 // 2)]
KINDS = {
    "naive datetimes": lambda v: EPOCH + datetime.timedelta(seconds=v),
    "Decimals": lambda v: Decimal(f"{v // 100}.{v % 100:02d}"),
    "bytes": lambda v: b"k%d" % v,
    "frozensets": lambda v: frozenset((v, -v - 1)),
    "identity objects": things.__getitem__,
}


def same(x):
    return x


def set_operations(xs, ys):
    """Each operation as (vexo, its dict-based Python equivalent)."""
    return {
        "distinct()": (lambda: VexoSeq(xs).distinct().list(), lambda: list(dict.fromkeys(xs))),
        "union()": (lambda: VexoSeq(xs).union(ys).list(), lambda: list(dict.fromkeys(xs + ys))),
        "intersect()": (lambda: VexoSeq(xs).intersect(ys).list(), lambda: py_intersect(xs, ys)),
        "differ()": (lambda: VexoSeq(xs).differ(ys).list(), lambda: py_differ(xs, ys)),
        "distinct_by(f)": (lambda: VexoSeq(xs).distinct_by(same).list(), lambda: py_distinct_by(xs, same)),
    }


def kind_rows(kind, make):
    pick = random.Random(kind).randrange
    xs = [make(pick(VALUES)) for _ in range(N)]
    ys = [make(VALUES // 2 + pick(VALUES)) for _ in range(N)]
    sizes = {"1e6": set_operations(xs, ys), "1e5": set_operations(xs[: N // 10], ys[: N // 10])}
    for op in sizes["1e6"]:
        for size in ("1e5", "1e6"):
            compare(f"{op} {size} {kind}", *sizes[size][op], 1.5, repeat=5 if size == "1e5" else 3)
        # Report only: a 1e5 row takes a few milliseconds, so a ratio of two
        # ratios doubles their noise (0.75 and 3.03 in two runs of one row).
        # The 1e6 row's own bound against the linear baseline is the check.
        scaling(f"{op} {kind} scaling: 1e6 / 1e5 items", f"{op} 1e5 {kind}", f"{op} 1e6 {kind}", target=None)


for kind, make in KINDS.items():
    kind_rows(kind, make)


# Rows as programs hold them. n rows over n/2 values (each value twice, in
# random order): every other row is a duplicate; `other` holds the upper
# half of the values and as many new ones. Unhashable rows are set against
# dict.fromkeys over the same content as tuples.
class Order(typing.NamedTuple):
    id: int
    customer: str
    total: float


@dataclasses.dataclass(frozen=True)
class FrozenOrder:
    id: int
    customer: str
    total: float


@dataclasses.dataclass
class OrderRecord:
    id: int
    customer: str
    total: float


def as_tuple(row):
    if isinstance(row, dict):
        return tuple((k, tuple(v) if isinstance(v, list) else v) for k, v in row.items())
    if isinstance(row, list):
        return tuple(row)
    return (row.id, row.customer, row.total)


ROW_KINDS = {
    "dicts": lambda v: {"id": v, "customer": f"c{v % 977}", "total": v / 4, "tags": ["new", v % 5]},
    "lists": lambda v: [v, f"c{v % 977}", v / 4],
    "named tuples": lambda v: Order(v, f"c{v % 977}", v / 4),
    "frozen dataclasses": lambda v: FrozenOrder(v, f"c{v % 977}", v / 4),
    "dataclasses": lambda v: OrderRecord(v, f"c{v % 977}", v / 4),
}


def row_values(n, seed):
    values = [v for v in range(n // 2) for _ in (0, 1)]
    random.Random(seed).shuffle(values)
    return values


def row_kind(kind, make):
    hashable = kind in ("named tuples", "frozen dataclasses")
    base = (lambda rows: rows) if hashable else (lambda rows: [as_tuple(r) for r in rows])
    xs = [make(v) for v in row_values(100_000, 1)]
    ys = [make(v + 25_000) for v in row_values(100_000, 2)]
    bx, by = base(xs), base(ys)
    compare(f"distinct() 1e5 {kind}", lambda: VexoSeq(xs).distinct().list(), lambda: list(dict.fromkeys(bx)), 1.5)
    compare(f"union() 1e5 + 1e5 {kind}", lambda: VexoSeq(xs).union(ys).list(),
            lambda: list(dict.fromkeys(bx + by)), 1.5)
    big = [make(v) for v in row_values(1_000_000, 3)]
    big_base = base(big)
    compare(f"distinct() 1e6 {kind}", lambda: VexoSeq(big).distinct().list(), lambda: list(dict.fromkeys(big_base)),
            1.5, repeat=3)
    # Report only, as for the kinds above.
    scaling(f"distinct() {kind} scaling: 1e6 / 1e5 rows", f"distinct() 1e5 {kind}", f"distinct() 1e6 {kind}", target=None)


for kind, make in ROW_KINDS.items():
    row_kind(kind, make)


finish()
