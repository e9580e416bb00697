"""Allocation failures in every method: with the interpreter's allocator made
to fail, first at only the n-th allocation and then at every allocation from
the n-th on, each call raises MemoryError (or the internal error where a
constructor the interpreter should satisfy fails), or succeeds with the
right result; it never crashes, never changes its receiver, and leaves every
reference count and memory block where it was."""
import ctypes
import dataclasses
import datetime
import gc
import sys
import typing

import pytest

from vexo import VexoSeq

_testcapi = pytest.importorskip("_testcapi")
if not hasattr(_testcapi, "set_nomemory"):
    pytest.skip("this interpreter cannot make its allocator fail", allow_module_level=True)

MAX_FAILURE_POINT = 5000
API_FAILED = "Python API call failed"
# The interpreter's own fault, not ours: when an allocation fails while it
# adds a traceback entry to an exception leaving a C function, it can lose
# the exception and raise this instead (reproduced with hash() of a list).
LOST_BY_INTERPRETER = "error return without exception set"


class User:
    """A user class with the dunders the operators use, all in Python."""

    def __init__(self, v):
        self.v = v

    def __eq__(self, other):
        return isinstance(other, User) and self.v == other.v

    def __lt__(self, other):
        return self.v < other.v

    def __gt__(self, other):
        return self.v > other.v

    def __hash__(self):
        return hash(self.v)

    def __repr__(self):
        return f"User({self.v})"

    def __float__(self):
        return float(self.v)


RECEIVERS = {
    # The Nones make `where` keep few of many: its buffer is trimmed.
    "plain": [3, 1.5, "a", 3, None, 10**20] + [None] * 8,
    "nested": [[1, [2]], (3, (4,)), {"k": [5]}, [1, [2]], ()],
    "user": [User(2), User(1), User(2), User(3)],
}


# Every callable exists before any allocation is made to fail: the
# interpreter itself cannot always survive creating functions then.
def ident(x):
    return x


def keep_last(acc, x):
    return x


def is_not_none(x):
    return x is not None


def other_of(items):
    return items[::-1][:3] + ["other"]


# Method -> arguments, given the receiver's items, and whether the result may
# legitimately differ under failing allocations (it must still be of the
# reference's type). A MemoryError is never taken as an answer, so that is
# only where one call prints the same container twice: when an allocation
# fails inside repr() of a list, the interpreter can leave the list marked as
# being printed, and the second repr() in the call then gives "[...]".
CALLS = {
    "list": (lambda items: (), False),
    "tuple": (lambda items: (), False),
    "set": (lambda items: (), False),
    "enumerate": (lambda items: (5,), False),
    "iter": (lambda items: (), False),
    "len": (lambda items: (), False),
    "empty": (lambda items: (), False),
    "rev": (lambda items: (), False),
    "select": (lambda items: (repr,), False),
    "where": (lambda items: (is_not_none,), False),
    "of_type": (lambda items: (list,), False),
    "order_by": (lambda items: (str,), False),
    "group_by": (lambda items: (ident,), False),
    "at": (lambda items: (-2, "default"), False),
    "first": (lambda items: (), False),
    "last": (lambda items: ("default",), False),
    "append": (lambda items: ("z",), False),
    "prepend": (lambda items: ("z",), False),
    "join": (lambda items: (other_of(items), ident, ident), True),
    "distinct": (lambda items: (), False),
    "concat": (lambda items: (other_of(items),), False),
    "union": (lambda items: (tuple(other_of(items)),), False),
    "intersect": (lambda items: (VexoSeq(other_of(items)),), False),
    "differ": (lambda items: (other_of(items),), False),
    "skip": (lambda items: (2,), False),
    "restart": (lambda items: (), False),
    "take": (lambda items: (2,), False),
    "zip": (lambda items: (other_of(items), True), False),
    "zips": (lambda items: ([other_of(items), tuple(items)],), False),
    "flatten": (lambda items: (), False),
    "sum": (lambda items: (), False),
    "average": (lambda items: (), False),
    "max": (lambda items: (), False),
    "min": (lambda items: (), False),
    "cast": (lambda items: (str, True), False),
    "to_dict": (lambda items: (str, ident), False),
    "aggregate": (lambda items: (keep_last, "seed"), False),
    "skip_while": (lambda items: (is_not_none,), False),
    "take_while": (lambda items: (is_not_none,), False),
    "distinct_by": (lambda items: (str,), False),
    "except_by": (lambda items: (other_of(items), str), True),
    "intersect_by": (lambda items: (other_of(items), str), True),
    "union_by": (lambda items: (other_of(items), str), True),
    "min_by": (lambda items: (str,), False),
    "max_by": (lambda items: (str,), False),
    "chunk": (lambda items: (2,), False),
}


def plain(value):
    """A comparable picture of a result: sequences become their items and
    cursor, iterators their items."""
    if isinstance(value, VexoSeq):
        held = value.list()
        return ("seq", [plain(v) for v in held], len(held) - value.take(2**64 - 1)[0].len())
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, [plain(v) for v in value])
    if isinstance(value, dict):
        return ("dict", [(plain(k), plain(v)) for k, v in value.items()])
    if type(value).__name__ == "list_iterator" or type(value).__name__ == "tuple_iterator":
        return ("iter", [plain(v) for v in value])
    return value


def is_internal(error):
    return type(error).__module__ == "vexo" and type(error).__name__ == "InternalError"


def repr_guard():
    """The interpreter's per-thread list of objects whose repr() is running.
    When an allocation fails inside repr() of a list or tuple, the
    interpreter can leave the object in it (one extra reference, and it then
    prints as '[...]'); that is not ours, so the sweep empties it."""
    get_dict = ctypes.pythonapi.PyThreadState_GetDict
    get_dict.restype = ctypes.c_void_p  # a borrowed reference
    thread_dict = ctypes.cast(get_dict(), ctypes.py_object).value
    return thread_dict.setdefault("Py_Repr", [])


def forget_printed_error():
    """An internal error is reported with PyErr_Print, which keeps the
    printed exception in sys.last_exc and friends."""
    for name in ("last_exc", "last_type", "last_value", "last_traceback"):
        if hasattr(sys, name):
            delattr(sys, name)


def drop_tracebacks(error):
    """A traceback holds the frames of the call (this one included, which
    holds the error): a cycle that would keep items alive until the next
    collection and hide the reference counts."""
    seen = []
    while error is not None and not any(error is e for e in seen):
        seen.append(error)
        error.__traceback__ = None
        if error.__cause__ is not None:
            drop_tracebacks(error.__cause__)
        error = error.__context__


def outcome(call):
    try:
        return call()
    except BaseException as error:  # noqa: BLE001 - the outcome is what is checked
        return error


class Sweep:
    """Runs one call again and again with allocations failing and checks
    every outcome against the call's reference outcome."""

    def __init__(self, call, lenient, watched):
        self.call = call
        self.lenient = lenient
        self.watched = watched
        self.guard = repr_guard()
        self.tally = {"points": 0, "MemoryError": 0, "InternalError": 0, "success": 0, "other": 0}
        self.reference = outcome(call)
        self.reference_plain = None if isinstance(self.reference, BaseException) else plain(self.reference)

    def failing(self, start, stop):
        """Allocations number start + 1 to stop fail (all from start + 1 on
        when stop is 0)."""
        set_nomemory, remove = _testcapi.set_nomemory, _testcapi.remove_mem_hooks
        set_nomemory(start, stop)
        try:
            result = self.call()
        except BaseException as error:  # noqa: BLE001
            result = error
        finally:
            remove()
        self.guard.clear()
        forget_printed_error()
        if isinstance(result, BaseException):
            drop_tracebacks(result)
        return result

    def judge(self, result):
        self.tally["points"] += 1
        if isinstance(result, MemoryError):
            self.tally["MemoryError"] += 1
            return False
        if is_internal(result):
            assert str(result) == API_FAILED, result
            self.tally["InternalError"] += 1
            return False
        if type(result) is SystemError and str(result) == LOST_BY_INTERPRETER:
            self.tally["other"] += 1
            return False
        if isinstance(result, BaseException):
            # Only the reference's own error may come out otherwise.
            assert isinstance(self.reference, BaseException), f"raised {result!r}"
            assert type(result) is type(self.reference) or self.lenient, f"raised {result!r}"
            self.tally["other"] += 1
            return True
        if self.lenient:
            assert type(result) is type(self.reference), f"gave {result!r}"
        else:
            assert plain(result) == self.reference_plain
        self.tally["success"] += 1
        return True

    def run(self):
        """Two sweeps: the first fills the interpreter's free lists and
        caches (MemoryError instances, frames), the second must leave no
        memory block behind. Nothing here makes cyclic garbage (tracebacks
        are dropped), so the collector stays off instead of being run."""
        gc.disable()
        try:
            self.sweep()
            blocks = sys.getallocatedblocks()
            blocks = sys.getallocatedblocks()  # now counting the int that holds it
            tally = self.sweep()
            assert sys.getallocatedblocks() <= blocks
        finally:
            gc.enable()
        return tally

    def sweep(self):
        counts = [sys.getrefcount(o) for o in self.watched]
        for outcome_name in self.tally:
            self.tally[outcome_name] = 0
        for start, until_end in self.failure_points():
            result = self.failing(start, 0 if until_end else start + 1)
            done = self.judge(result)
            del result
            assert [sys.getrefcount(o) for o in self.watched] == counts
            if done and until_end:
                return self.tally
        return self.tally

    def failure_points(self):
        """Only the n-th allocation failing for n = 1, 2, ... and, for each
        n, every allocation from the n-th on failing; the sweep ends at the
        first n past every allocation of the call."""
        for start in range(MAX_FAILURE_POINT):
            yield start, False
            yield start, True
        pytest.fail(f"still failing after {MAX_FAILURE_POINT} allocations")


def ignore(*args):
    pass


@pytest.fixture
def quiet(monkeypatch, capfd):
    """Internal-error reports, aggregate warnings and unraisable reports
    (a repr() failing for want of memory) are expected output here. The
    internal-error report goes through sys.excepthook, whose default (the
    traceback module) holds on to memory now and then for its own buffers
    and caches, which would blur the block count: a silent hook replaces it."""
    monkeypatch.setattr(sys, "unraisablehook", ignore)
    monkeypatch.setattr(sys, "excepthook", ignore)
    yield
    capfd.readouterr()


def sweep(call, lenient, watched):
    outcome(call)  # once normally: caches, interned names and the like
    return Sweep(call, lenient, watched).run()


@pytest.mark.parametrize("kind", RECEIVERS)
@pytest.mark.parametrize("name", CALLS)
def test_method_under_failing_allocations(quiet, name, kind):
    items = RECEIVERS[kind]
    receiver = VexoSeq(items).skip(1)
    make_args, lenient = CALLS[name]
    args = make_args(items)
    method = getattr(receiver, name)
    before = plain(receiver)
    tally = sweep(lambda: method(*args), lenient, [receiver, *items, *args])
    assert plain(receiver) == before
    assert tally["points"] > 1


@dataclasses.dataclass
class Row:
    a: object
    b: object


class Pair(typing.NamedTuple):
    a: object
    b: object


# Rows the set operations match through their index, each with an equal one.
ROWS = [
    Row(1, [2]), Row(1, [2.0]), Pair(1, "a"), Pair(1.0, "a"), {"a": [1], "b": (2,)}, {"b": (2,), "a": [1.0]},
    [1, {"c": None}], [True, {"c": None}], datetime.time(0, tzinfo=datetime.timezone(datetime.timedelta(microseconds=1))),
]
SET_METHODS = ["distinct", "union", "intersect", "differ", "distinct_by", "except_by", "intersect_by", "union_by"]


@pytest.mark.parametrize("name", SET_METHODS)
def test_set_operations_on_rows_under_failing_allocations(quiet, name):
    receiver = VexoSeq(ROWS)
    make_args, lenient = CALLS[name]
    # Keyed by the rows themselves (str() of a dataclass runs its Python
    # __repr__, which keeps memory of its own under failing allocations).
    args = tuple(ident if arg is str else arg for arg in make_args(ROWS))
    method = getattr(receiver, name)
    before = plain(receiver)
    tally = sweep(lambda: method(*args), lenient, [receiver, *ROWS, *args])
    assert plain(receiver) == before
    assert tally["points"] > 1


class Keyed:
    __slots__ = ("k",)

    def __init__(self, k):
        self.k = k


def key_k(row):
    return row.k


# Rows group_by reads without calling its key function: groups too large to
# keep their items with their instance, one that can, and a group per row.
KEYED = {
    "large groups": [Keyed("ab"[i % 2] if i < 120 else "c") for i in range(130)],
    "a group per row": [Keyed(f"k{i}") for i in range(60)],
}


def with_no_kept_instances(receiver, call):
    """`call`, after as many views as the module keeps freed instances for
    reuse are made and held: every instance `call` makes is then a fresh
    allocation, which can fail."""
    def run():
        held = [receiver.skip(1) for _ in range(KEPT_INSTANCES)]
        result = call()
        del held
        return result
    return run


KEPT_INSTANCES = 8


@pytest.mark.parametrize("no_kept_instances", [False, True], ids=["", "no kept instances"])
@pytest.mark.parametrize("kind", KEYED)
def test_group_by_of_rows_under_failing_allocations(quiet, kind, no_kept_instances):
    receiver = VexoSeq(KEYED[kind])
    before = plain(receiver)
    call = lambda: receiver.group_by(key_k)  # noqa: E731
    if no_kept_instances:
        call = with_no_kept_instances(receiver, call)
    tally = sweep(call, False, [receiver, *KEYED[kind]])
    assert plain(receiver) == before
    assert tally["points"] > 1


@pytest.mark.parametrize("kind", RECEIVERS)
def test_construction_under_failing_allocations(quiet, kind):
    items = list(RECEIVERS[kind])
    tally = sweep(lambda: VexoSeq(items), False, [items, *items])
    assert tally["points"] > 1


# A receiver that dies as its method returns may hand its references over,
# and functions read natively answer runs of items: each with rows enough
# for several runs, one of them (a property) taking the real call midway.
class Plain:
    __slots__ = ("k", "v")

    def __init__(self, k, v):
        self.k, self.v = k, v


class Midway(Plain):
    __slots__ = ()

    def __init__(self, k):
        self.k = k

    @property
    def v(self):
        return "midway"


DYING_ROWS = [Midway(i) if i == 400 else Plain(i, str(i)) for i in range(600)]
# Made here, not in the calls: 3.13.0 releases a code's qualified name once
# too often when making a function fails for want of memory.
BY_V, BY_K, BY_K_MOD_3, BY_K_MOD_2, BY_MINUS_K = (
    lambda r: r.v, lambda r: r.k, lambda r: r.k % 3 == 0, lambda r: r.k % 2, lambda r: -r.k)
DYING_CALLS = {
    "select": lambda rows: VexoSeq(rows).select(BY_V),
    "where": lambda rows: VexoSeq(rows).where(BY_K_MOD_3),
    "to_dict": lambda rows: VexoSeq(rows).to_dict(BY_K, BY_V),
    "to_dict, two keys": lambda rows: VexoSeq(rows).to_dict(BY_K_MOD_2, BY_V),
    "order_by": lambda rows: VexoSeq(rows).order_by(BY_MINUS_K),
    "concat": lambda rows: VexoSeq(rows).concat(rows[:5]),
    "rev": lambda rows: VexoSeq(rows).rev(),
    "list": lambda rows: VexoSeq(rows).list(),
}


@pytest.mark.parametrize("name", DYING_CALLS)
def test_a_dying_receiver_under_failing_allocations(quiet, name):
    rows = list(DYING_ROWS)
    call = DYING_CALLS[name]
    tally = sweep(lambda: call(rows), False, rows)
    assert tally["points"] > 1


def outcome_table():
    """Failure points tried and outcomes per method, over all receivers
    (`python tests/test_nomemory.py`)."""
    sys.excepthook = sys.unraisablehook = ignore
    rows = {"VexoSeq()": [lambda items=items: VexoSeq(items) for items in map(list, RECEIVERS.values())]}
    for name, (make_args, _) in CALLS.items():
        rows[name] = [lambda m=getattr(VexoSeq(items).skip(1), name), a=make_args(items): m(*a)
                      for items in RECEIVERS.values()]
    print(f"{'method':14} {'points':>6} {'MemoryError':>11} {'InternalError':>13} {'success':>7} {'other':>5}")
    for name, calls in rows.items():
        total = dict.fromkeys(["points", "MemoryError", "InternalError", "success", "other"], 0)
        for call in calls:
            for key, count in Sweep(call, True, []).sweep().items():
                total[key] += count
        print(f"{name:14} {total['points']:6} {total['MemoryError']:11} {total['InternalError']:13} "
              f"{total['success']:7} {total['other']:5}")


if __name__ == "__main__":
    outcome_table()
