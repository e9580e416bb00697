"""Construction and conversion back to Python containers; memory per instance."""
import tracemalloc

from common import compare, finish

from vexo import VexoSeq

N = 1_000_000
xs = list(range(N))
seq = VexoSeq(xs)

compare("VexoSeq(xs) vs list(xs)", lambda: VexoSeq(xs), lambda: list(xs), 1.2)
compare(".list() vs list(xs)", seq.list, lambda: list(xs), 1.2)
compare(".tuple() vs tuple(xs)", seq.tuple, lambda: tuple(xs), 1.2)


def traced_bytes(make):
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    obj = make()
    after = tracemalloc.get_traced_memory()[0]
    tracemalloc.stop()
    return obj, after - before


n = 100_000
items = list(range(n))
first, cost = traced_bytes(lambda: VexoSeq(items))
print(f"{'memory: VexoSeq of 100,000 items':<48} {cost} bytes = 8*n + {cost - 8 * n}  (target: 8*n + constant)")
_, shared = traced_bytes(lambda: first.restart())
print(f"{'memory: second instance sharing the buffer':<48} {shared} bytes  (target: constant)")
finish()
