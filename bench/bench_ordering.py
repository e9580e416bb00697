"""Ordering, grouping, joining and dict building on 1,000,000 items against
the plain Python doing the same."""
import datetime
import random
import string

from common import best_time, compare, finish

from vexo import VexoSeq

N = 1_000_000


def data():
    rng = random.Random(11)
    ints = [rng.randrange(-(10**9), 10**9) for _ in range(N)]
    floats = [rng.uniform(-1e6, 1e6) for _ in range(N)]
    strs = ["".join(rng.choices(string.ascii_letters, k=rng.randrange(4, 16))) for _ in range(N)]
    return {"int": ints, "float": floats, "str": strs}


def python_group_by(xs, f):
    groups = {}
    for x in xs:
        text = repr(f(x))
        group = groups.get(text)
        if group is None:
            groups[text] = [x]
        else:
            group.append(x)
    return groups


def python_join(outer, inner, outer_key, inner_key):
    index = {}
    for y in inner:
        index.setdefault(repr(inner_key(y)), []).append(y)
    return [(x, y) for x in outer for y in index.get(repr(outer_key(x)), ())]


def bench_order_by(sets):
    for kind, xs in sets.items():
        seq = VexoSeq(xs)
        for fname, f in [("lambda", lambda x: x), ("builtin", {"int": abs, "float": abs, "str": str.lower}[kind])]:
            compare(f"order_by({fname}) {kind} keys", lambda: seq.order_by(f), lambda: sorted(xs, key=f), 1.1,
                    baseline_name="sorted", repeat=5)


# ---------------------------------------------------------------------------
# order_by on records: composite and temporal keys, and a filtered top ten
# ---------------------------------------------------------------------------


def records(size):
    """(int < 50, short str, float, datetime) rows."""
    rng = random.Random(size)
    start = datetime.datetime(2020, 1, 1)
    return [
        (
            rng.randrange(50),
            "".join(rng.choices(string.ascii_lowercase, k=rng.randrange(3, 10))),
            rng.uniform(-1e3, 1e3),
            start + datetime.timedelta(seconds=rng.randrange(10**8)),
        )
        for _ in range(size)
    ]


def bench_order_by_records():
    for size in (N // 10, N):
        rows = records(size)
        seq = VexoSeq(rows)
        keys = [
            ("(r[0], r[1])", lambda r: (r[0], r[1])),
            ("(r[1], r[0])", lambda r: (r[1], r[0])),
            ("r[3] datetime", lambda r: r[3]),
        ]
        for name, f in keys:
            compare(f"order_by({name}) {size}", lambda: seq.order_by(f), lambda: sorted(rows, key=f), 1.0,
                    baseline_name="sorted", repeat=5)
        keep, key = (lambda r: r[0] < 25), (lambda r: r[2])
        compare(f"where.order_by.take(10) {size}", lambda: seq.where(keep).order_by(key).take(10),
                lambda: sorted(filter(keep, rows), key=key)[:10], 1.05, baseline_name="sorted", repeat=5)


def bench_group_by(sets):
    ints, strs = VexoSeq(sets["int"]), VexoSeq(sets["str"])
    cases = [
        ("x % 1000", ints, sets["int"], lambda x: x % 1000),
        ("x % 100000", ints, sets["int"], lambda x: x % 100000),
        ("s[:2] (str keys)", strs, sets["str"], lambda s: s[:2]),
    ]
    for name, seq, xs, f in cases:
        # compare() takes "at most" ratios; 1.5x faster is a ratio of 1/1.5.
        compare(f"group_by({name})", lambda: seq.group_by(f), lambda: python_group_by(xs, f), round(1 / 1.5, 3),
                repeat=5)


def bench_join(sets):
    # Same shape at both sizes (inner a fifth of outer, about two inner items
    # per key), so the work per input-and-output item is the same. The Python
    # hash join is timed alongside: both slow down per item alike once the
    # tables outgrow the caches.
    per_unit = {"vexo": [], "python": []}
    for size in (N // 10, N):
        outer = sets["int"][:size]
        inner = sets["int"][size // 2 : size // 2 + size // 5]
        key = lambda x, m=size // 10: x % m  # noqa: E731
        seq = VexoSeq(outer)
        units = size + len(inner) + len(seq.join(inner, key, key).list())
        vexo_fn = lambda: seq.join(inner, key, key)  # noqa: E731
        python_fn = lambda: python_join(outer, inner, key, key)  # noqa: E731
        compare(f"join {size} x {len(inner)} ({units} items in + out)", vexo_fn, python_fn, None, repeat=3)
        per_unit["vexo"].append(best_time(vexo_fn, repeat=3) / units)
        per_unit["python"].append(best_time(python_fn, repeat=3) / units)
    for name, (small, large) in per_unit.items():
        print(f"join {name}: {small * 1e9:6.1f} ns then {large * 1e9:6.1f} ns per item at 10x size "
              f"(growth {large / small:4.2f})", flush=True)


def bench_to_dict(sets):
    xs = sets["int"]
    seq = VexoSeq(xs)
    kf, vf = (lambda x: x), (lambda x: x + 1)
    compare("to_dict(lambda, lambda)", lambda: seq.to_dict(kf, vf), lambda: {kf(x): vf(x) for x in xs}, 1.1,
            baseline_name="dictcomp", repeat=5)
    compare("to_dict(str, abs)", lambda: seq.to_dict(str, abs), lambda: {str(x): abs(x) for x in xs}, 1.1,
            baseline_name="dictcomp", repeat=5)


def main():
    sets = data()
    bench_order_by(sets)
    bench_order_by_records()
    bench_group_by(sets)
    bench_join(sets)
    bench_to_dict(sets)


if __name__ == "__main__":
    main()
    finish()
