"""Set operations against their dict-based Python equivalents, each whole:
construction, the operator and .list()."""
import random

from common import compare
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
compare("distinct() 5e5 str", distinct(words), lambda: list(dict.fromkeys(words)), 1.5)
compare("distinct() 5e5 (int, int) tuples", distinct(pairs), lambda: list(dict.fromkeys(pairs)), 1.5)
compare("distinct() scaling: 1e6 items / 5e5 items", distinct(xs), distinct(half), 2.0, "5e5")
compare("distinct() scaling: 1e6 items / 1e5 items", distinct(xs), distinct(tenth), 10.0, "1e5")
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
