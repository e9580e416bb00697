"""Timing helpers shared by the benchmark scripts.

Each comparison times the vexo pipeline and its Python baseline in the same
run, alternating them, and reports the ratio of their best times.
"""
import gc
import sys
import time

ROWS = []
TIMES = {}  # row name -> (vexo, baseline) best times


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
    TIMES[name] = (v, b)
    return report(f"{name:<48} vexo {v * 1e3:9.2f} ms  {baseline_name} {b * 1e3:9.2f} ms", name, ratio, target)


def scaling(name, small_row, big_row, target=1.3):
    """How much more vexo's time grows from `small_row` to `big_row` (two
    rows timed above in this run) than its baseline's: larger inputs also
    slow the baseline (caches, page faults), so growth is judged against
    the baseline's own. `target` None: report only."""
    (small_v, small_b), (big_v, big_b) = TIMES[small_row], TIMES[big_row]
    grew, base_grew = big_v / small_v, big_b / small_b
    return report(f"{name:<48} vexo x{grew:8.2f}     baseline x{base_grew:8.2f}   ", name, grew / base_grew, target)


def report(measured, name, ratio, target):
    """Prints one row with its verdict and records it for finish()."""
    verdict = "" if target is None else ("ok" if ratio <= target else "OVER")
    limit = "" if target is None else f"(target <= {target})"
    print(f"{measured}  ratio {ratio:5.2f} {limit} {verdict}", flush=True)
    ROWS.append((name, ratio, target))
    return ratio


def finish():
    """Ends a benchmark script: exit status 1 when a row is over its target,
    which bench/run.py reports."""
    sys.exit(1 if any(target is not None and ratio > target for _, ratio, target in ROWS) else 0)
