"""Cursor consumption, chunking and zipping over 1,000,000 items."""
import tracemalloc

from common import compare, finish

from vexo import VexoSeq

N = 1_000_000
STEP = 100

xs = list(range(N))
seq = VexoSeq(xs)


def consume_vexo():
    rest = seq
    runs = []
    for _ in range(N // STEP):
        run, rest = rest.take(STEP)
        runs.append(run)
    return runs


def consume_list():
    runs = []
    for i in range(0, N, STEP):
        runs.append(xs[i:i + STEP])
    return runs


def taken_memory(fn):
    """Bytes still allocated while the runs of one pass are held."""
    tracemalloc.start()
    runs = fn()
    held, _ = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    del runs
    return held


compare("take(100) over 1e6 items vs list slices", consume_vexo, consume_list, 2.0)
vexo_bytes, list_bytes = taken_memory(consume_vexo), taken_memory(consume_list)
views = N // STEP
print(f"{'memory held by the taken runs':<48} vexo {vexo_bytes / 1e6:9.2f} MB  "
      f"python {list_bytes / 1e6:9.2f} MB  ({vexo_bytes / views:.0f} B per view, "
      f"instance size {VexoSeq.__basicsize__} B)")
# Each step holds one view; nothing proportional to the whole buffer per step.
assert vexo_bytes < views * 4 * VexoSeq.__basicsize__, "taken views hold more than themselves"

compare("chunk(100) of 1e6 items vs slice comprehension", lambda: seq.chunk(STEP),
        lambda: [xs[i:i + STEP] for i in range(0, N, STEP)], 1.5)

ys = list(range(N, 2 * N))
other = VexoSeq(ys)
compare("zip of two 1e6 sequences vs list(zip(a, b))", lambda: seq.zip(other), lambda: list(zip(xs, ys)), 1.3)
compare("zip of a 1e6 sequence and a list", lambda: seq.zip(ys), lambda: list(zip(xs, ys)), 1.3)
finish()
