"""Timing helpers shared by the benchmark scripts.

Each comparison times the vexo pipeline and its Python baseline in the same
run, alternating them, and reports the ratio of their best times.
"""
import gc
import sys
import time

ROWS = []


def best_time(fn, repeat=7, number=1):
    best = float("inf")
    for _ in range(repeat):
        gc.collect()
        start = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, (time.perf_counter() - start) / number)
    return best


def compare(name, vexo_fn, baseline_fn, target, baseline_name="python", repeat=7, number=1):
    """Times both, prints one row; `target` is the highest acceptable ratio
    vexo/baseline (None: report only)."""
    vexo_fn()
    baseline_fn()
    # Alternate the two sides so that a burst of load hits both alike.
    v = b = float("inf")
    for _ in range(repeat):
        v = min(v, best_time(vexo_fn, 1, number))
        b = min(b, best_time(baseline_fn, 1, number))
    ratio = v / b
    verdict = "" if target is None else ("ok" if ratio <= target else "OVER")
    limit = "" if target is None else f"(target <= {target})"
    row = f"{name:<48} vexo {v * 1e3:9.2f} ms  {baseline_name} {b * 1e3:9.2f} ms  ratio {ratio:5.2f} {limit} {verdict}"
    print(row, flush=True)
    ROWS.append((name, ratio, target))
    return ratio


def finish():
    """Ends a benchmark script: exit status 1 when a row is over its target,
    which bench/run.py reports."""
    sys.exit(1 if any(target is not None and ratio > target for _, ratio, target in ROWS) else 0)
