"""Aggregation on 1,000,000 items against the built-ins doing the same."""
import functools
import operator
import random

from common import compare, finish

from vexo import VexoSeq

N = 1_000_000


def data():
    rng = random.Random(5)
    floats = [rng.uniform(-1e6, 1e6) for _ in range(N)]
    ints = [rng.randrange(-(10**6), 10**6) for _ in range(N)]
    return {"floats": floats, "ints": ints}


def main():
    for kind, xs in data().items():
        seq = VexoSeq(xs)
        compare(f"sum() {kind}", seq.sum, lambda: sum(xs), 1.0)
        compare(f"max() {kind}", seq.max, lambda: max(xs), 1.0)
        compare(f"min() {kind}", seq.min, lambda: min(xs), 1.0)
        for fname, f in [("operator.add", operator.add), ("lambda", lambda a, x: a + x)]:
            compare(f"aggregate({fname}) {kind}", lambda: seq.aggregate(f), lambda: functools.reduce(f, xs), 1.1,
                    baseline_name="reduce")
        for fname, f in [("lambda", lambda x: -x), ("abs", abs)]:
            compare(f"min_by({fname}) {kind}", lambda: seq.min_by(f), lambda: min(xs, key=f), 1.1,
                    baseline_name="min(key)")


if __name__ == "__main__":
    main()
    finish()
