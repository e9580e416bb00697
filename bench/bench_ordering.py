"""Ordering, grouping, joining and dict building on 1,000,000 items against
the plain Python doing the same."""
import random
import string
import sys

from common import ROWS, best_time, compare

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
    key = lambda x: x % 50_000  # noqa: E731
    per_unit = []
    for size in (N // 10, N):
        outer = sets["int"][:size]
        inner = sets["int"][size // 2 : size // 2 + size // 5]
        seq = VexoSeq(outer)
        pairs = len(seq.join(inner, key, key).list())
        compare(f"join {size} x {len(inner)} -> {pairs} pairs", lambda: seq.join(inner, key, key),
                lambda: python_join(outer, inner, key, key), None, repeat=3)
        elapsed = best_time(lambda: seq.join(inner, key, key), repeat=3)
        per_unit.append(elapsed / (size + len(inner) + pairs))
    growth = per_unit[1] / per_unit[0]
    print(f"{'join time per (input + output) item, 10x size':<48} ratio {growth:5.2f} (linear: about 1)", flush=True)
    ROWS.append(("join linearity", growth, 1.5))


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
    bench_group_by(sets)
    bench_join(sets)
    bench_to_dict(sets)
    over = [name for name, ratio, target in ROWS if target is not None and ratio > target]
    return 1 if over else 0


if __name__ == "__main__":
    sys.exit(main())
