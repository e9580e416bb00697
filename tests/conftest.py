import gc
import sys

import pytest

from vexo import VexoSeq


def _run_ignoring(fn, expected):
    try:
        fn()
    except expected:
        pass


@pytest.fixture
def no_leak():
    """no_leak(fn, raises=()) runs fn many times and fails if memory blocks
    stay behind: one leaked object per call shows as growth in every window,
    where the interpreter's own caches settling shows in one window at most
    (seen now and then once the heap's layout differs between runs)."""

    def window(fn, raises, repeat):
        gc.collect()
        before = sys.getallocatedblocks()
        for _ in range(repeat):
            _run_ignoring(fn, raises)
        gc.collect()
        return sys.getallocatedblocks() - before

    def check(fn, raises=(), repeat=50):
        for _ in range(3):
            _run_ignoring(fn, raises)
        growth = []
        for _ in range(3):
            growth.append(window(fn, raises, repeat))
            if growth[-1] < repeat // 2:
                return
        raise AssertionError(f"blocks left after {repeat} calls, window by window: {growth}")

    return check


@pytest.fixture
def refcounts():
    """refcounts(*objs) snapshots reference counts; calling .unchanged()
    asserts they are back where they were."""

    class Snapshot:
        def __init__(self, objs):
            self.objs = objs
            self.before = self._counts()

        def _counts(self):
            return [sys.getrefcount(o) for o in self.objs]

        def unchanged(self):
            gc.collect()
            assert self._counts() == self.before

    return lambda *objs: Snapshot(objs)


@pytest.fixture
def advanced():
    """A sequence of 1..5 whose cursor has moved to 2."""
    return VexoSeq([1, 2, 3, 4, 5]).skip(2)
