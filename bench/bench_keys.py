"""group_by and join on everyday keys (ints, tuples, dates, datetimes) at
10^5 and 10^6 items, against cytoolz.groupby where it is installed (the
`bench` extra), a dict-based Python grouping and a dict-of-lists hash join.

The opponents group by hash and equality, vexo by key text; on these keys the
two relations give the same groups. Every side calls the key function once
per item."""
import datetime
import random

from common import compare, finish

from vexo import VexoSeq

try:
    import cytoolz
except ImportError:  # the bench extra is not installed
    cytoolz = None

SIZES = (10**5, 10**6)
WORDS = ["".join(p) for p in ("ab", "ba", "cd", "dc", "ef", "fe", "gh", "hg", "ij", "ji", "kl", "lk", "mn", "nm",
                              "op", "po")]


def records(n, rng):
    """(int < 50, short str, float, datetime) with a fresh str object per record,
    as rows read from a file would have."""
    start = datetime.datetime(2024, 1, 1)
    return [(rng.randrange(50), "".join(rng.choice(WORDS)), rng.uniform(0, 1e4),
             start + datetime.timedelta(seconds=rng.randrange(365 * 86400)))
            for _ in range(n)]


def dict_group_by(xs, f):
    groups = {}
    for x in xs:
        key = f(x)
        group = groups.get(key)
        if group is None:
            groups[key] = [x]
        else:
            group.append(x)
    return list(groups.items())


def dict_join(outer, inner, outer_key, inner_key):
    index = {}
    for y in inner:
        index.setdefault(inner_key(y), []).append(y)
    return [(x, y) for x in outer for y in index.get(outer_key(x), ())]


def group_by_row(name, xs, f):
    seq = VexoSeq(xs)
    vexo_fn = lambda: seq.group_by(f).list()  # noqa: E731
    compare(f"{name} vs dict grouping", vexo_fn, lambda: dict_group_by(xs, f), 1.0, baseline_name="dict", repeat=5)
    if cytoolz is not None:
        compare(f"{name} vs cytoolz", vexo_fn, lambda: list(cytoolz.groupby(f, xs).items()), 1.0,
                baseline_name="cytoolz", repeat=5)


def main():
    rng = random.Random(15)
    if cytoolz is None:
        print("cytoolz not installed (pip install '.[bench]'): cytoolz rows left out", flush=True)
    for n in SIZES:
        ints = [rng.randrange(10**9) for _ in range(n)]
        group_by_row(f"group_by(x % 100) ints {n}", ints, lambda x: x % 100)
        del ints
        rows = records(n, rng)
        group_by_row(f"group_by((r[0], r[1])) {n}", rows, lambda r: (r[0], r[1]))
        group_by_row(f"group_by(r[3].date()) {n}", rows, lambda r: r[3].date())
        group_by_row(f"group_by(r[3]) datetime {n}", rows, lambda r: r[3])
        seq, inner = VexoSeq(rows), rows[:500]
        key = lambda r: (r[0], r[1])  # noqa: E731
        compare(f"join 500 inner on (r[0], r[1]) {n}", lambda: seq.join(inner, key, key),
                lambda: dict_join(rows, inner, key, key), 1.0, baseline_name="dict join", repeat=5)
        del rows, seq


if __name__ == "__main__":
    main()
    finish()
