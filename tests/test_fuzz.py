"""Every method with arbitrary arguments and hostile items: any outcome but
a crash, a leak or a stuck access flag is acceptable."""
import gc
import sys

import numpy as np
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from vexo import VexoSeq

from test_module import METHODS


class Hostile:
    """Every dunder the operators may touch raises."""

    def __eq__(self, other):
        raise ValueError("eq")

    def __lt__(self, other):
        raise ValueError("lt")

    __gt__ = __lt__

    def __hash__(self):
        raise ValueError("hash")

    def __repr__(self):
        raise ValueError("repr")

    def __float__(self):
        raise ValueError("float")

    def __index__(self):
        raise ValueError("index")

    def __bool__(self):
        raise ValueError("bool")


class WeirdEq:
    """`==` answers an object whose truth test raises."""

    def __eq__(self, other):
        return Hostile()

    __hash__ = object.__hash__


cyclic = []
cyclic.append(cyclic)

ITEMS = [0, 1, -1, 2**70, 1.5, float("nan"), -0.0, True, None, "a", "\ud800", b"x", (1, 2), [3], {}, cyclic,
         Hostile(), WeirdEq(), np.True_, np.float64(2.5), VexoSeq([1, [2]])]


def raising(*args):
    raise KeyError("callable")


def identity(*args):
    return args[-1]


def answer_true(*args):
    return True


def answer_hostile(*args):
    return Hostile()


CALLABLES = [identity, answer_true, raising, answer_hostile, len, repr, int, str, None, 5]
ARGUMENTS = ITEMS + CALLABLES + [[1, 2], (3,), VexoSeq([]), [[1], (2,)], -5, 2**64 - 1, 2**64, int, list, object]

items = st.lists(st.sampled_from(ITEMS), max_size=6)
arguments = st.lists(st.sampled_from(ARGUMENTS), max_size=3)


@settings(max_examples=600, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(values=items, name=st.sampled_from(METHODS), args=arguments, skipped=st.integers(0, 3))
def test_any_call_ends_cleanly(values, name, args, skipped):
    seq = VexoSeq(values).skip(skipped)
    saved = sys.unraisablehook
    sys.unraisablehook = lambda report: None  # Hostile's repr would fail the default report
    try:
        getattr(seq, name)(*args)
    except Exception:
        pass
    finally:
        sys.unraisablehook = saved
    # Whatever happened, the receiver is intact and free again.
    assert [id(v) for v in seq.list()] == [id(v) for v in values]
    assert seq.skip(0).len() == len(values)


def test_no_blocks_left_by_hostile_calls():
    seq = VexoSeq(ITEMS)
    calls = [lambda: getattr(seq, name)(*args) for name in METHODS for args in ([], [raising], [identity, raising])]

    def run_all():
        for call in calls:
            try:
                call()
            except Exception:
                pass

    saved = sys.unraisablehook
    sys.unraisablehook = lambda report: None
    try:
        run_all()
        gc.collect()
        before = sys.getallocatedblocks()
        for _ in range(5):
            run_all()
        gc.collect()
        assert sys.getallocatedblocks() - before < 50
    finally:
        sys.unraisablehook = saved
