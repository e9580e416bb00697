"""Projection and reshaping pipelines against their plain-Python equivalents,
each whole: construction, the operator and .list()."""
import itertools

from common import compare
from vexo import VexoSeq

N = 1_000_000
xs = list(range(N))
nested = [list(range(i * 100, i * 100 + 100)) for i in range(10_000)]


def f(x):
    return x


def p(x):
    return x & 1 == 0


compare("select(f).list()", lambda: VexoSeq(xs).select(f).list(), lambda: list(map(f, xs)), 1.1)
compare("where(p).list()", lambda: VexoSeq(xs).where(p).list(), lambda: list(filter(p, xs)), 1.1)
compare("rev().list()", lambda: VexoSeq(xs).rev().list(), lambda: list(reversed(xs)), 1.3)
compare("flatten().list() (10,000 lists of 100)", lambda: VexoSeq(nested).flatten().list(),
        lambda: list(itertools.chain.from_iterable(nested)), 1.3)
compare("enumerate().list()", lambda: VexoSeq(xs).enumerate().list(), lambda: list(enumerate(xs)), 1.3)
