import gc
import weakref

import pytest

from vexo import VexoSeq

ALL = 2**64 - 1


def pointer(seq):
    """The cursor, as seen through take."""
    return seq.len() - seq.take(ALL)[0].len()


def state(seq):
    return seq.list(), pointer(seq)


class Token:
    pass


class Index:
    def __init__(self, fn):
        self.fn = fn

    def __index__(self):
        return self.fn()


def internal_error(excinfo):
    return not isinstance(excinfo.value, Exception) and type(excinfo.value).__base__ is BaseException


# --- skip and restart -------------------------------------------------------------


@pytest.mark.parametrize(
    "start, n, expected",
    [(0, 0, 0), (0, 2, 2), (2, 2, 4), (2, 3, 5), (2, 4, 5), (3, ALL, 5), (0, ALL, 5), (5, 1, 5), (0, True, 1)],
)
def test_skip_moves_and_clamps(start, n, expected):
    seq = VexoSeq([1, 2, 3, 4, 5]).skip(start)
    moved = seq.skip(n)
    assert state(moved) == ([1, 2, 3, 4, 5], expected)
    assert pointer(seq) == start


def test_skip_zero_is_a_new_instance(advanced):
    again = advanced.skip(0)
    assert again is not advanced
    assert state(again) == state(advanced)


def test_skip_on_empty():
    assert state(VexoSeq([]).skip(3)) == ([], 0)


def test_restart(advanced):
    moved = advanced.skip(1)
    assert state(moved.restart()) == ([1, 2, 3, 4, 5], 0)
    assert pointer(moved) == 3
    assert moved.restart() is not moved


@pytest.mark.parametrize("method", ["skip", "take"])
def test_count_conversion(method):
    seq = VexoSeq([1, 2])
    with pytest.raises(OverflowError) as info:
        getattr(seq, method)(-1)
    assert "argument" not in str(info.value)
    with pytest.raises(OverflowError):
        getattr(seq, method)(2**64)
    for bad in (1.5, "1", None):
        with pytest.raises(TypeError, match=r"^argument 'n': "):
            getattr(seq, method)(bad)
    with pytest.raises(TypeError, match=rf"^VexoSeq\.{method}\(\) missing 1 required positional argument: 'n'$"):
        getattr(seq, method)()


# --- exclusive access of skip -----------------------------------------------------


def test_skip_from_a_callback_of_the_same_instance_is_refused():
    seq = VexoSeq([1, 2])
    seen = []

    def inner(x):
        with pytest.raises(RuntimeError, match=r"^Already borrowed$"):
            seq.skip(1)
        seen.append(seq.list())  # shared access nests
        return True

    seq.skip_while(inner)
    assert seen == [[1, 2], [1, 2]]
    # Access is back to free afterwards.
    assert pointer(seq.skip(1)) == 1


def test_uncaught_skip_failure_ends_the_outer_operator():
    seq = VexoSeq([1, 2])
    with pytest.raises(RuntimeError, match=r"^Already borrowed$"):
        seq.take_while(lambda x: seq.skip(1) is None)
    assert pointer(seq.skip(1)) == 1


def test_methods_called_from_skips_conversion_are_refused():
    seq = VexoSeq([1, 2, 3])
    errors = []

    def index():
        for call in (seq.list, seq.restart, lambda: seq.take(1), lambda: seq.skip(1)):
            try:
                call()
            except RuntimeError as error:
                errors.append(str(error))
        return 1

    assert pointer(seq.skip(Index(index))) == 1
    assert errors == ["Already mutably borrowed"] * 3 + ["Already borrowed"]
    assert state(seq.skip(1)) == ([1, 2, 3], 1)


def test_instance_under_skip_as_an_argument_is_an_internal_error():
    seq = VexoSeq([1, 2])
    caught = []

    def index():
        try:
            VexoSeq([0]).zip(seq)
        except BaseException as error:  # the internal error is not an Exception
            caught.append(error)
        return 0

    seq.skip(Index(index))
    assert len(caught) == 1
    assert not isinstance(caught[0], Exception)
    assert str(caught[0]).startswith("Already mutably borrowed: ")


def test_skip_conversion_failure_releases_access():
    seq = VexoSeq([1])

    def boom():
        raise ValueError("boom")

    with pytest.raises(ValueError, match="boom"):
        seq.skip(Index(boom))
    assert pointer(seq.skip(1)) == 1


# --- take -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "start, n, taken, after",
    [
        (0, 2, [1, 2], 2),
        (0, 0, [], 0),
        (2, 0, [], 2),
        (2, 2, [3, 4], 4),
        (3, 10, [4, 5], 5),
        (2, ALL, [3, 4, 5], 5),
        (5, 1, [], 5),
        (0, True, [1], 1),
    ],
)
def test_take(start, n, taken, after):
    seq = VexoSeq([1, 2, 3, 4, 5]).skip(start)
    result = seq.take(n)
    assert type(result) is tuple and len(result) == 2
    run, rest = result
    assert type(run) is VexoSeq and type(rest) is VexoSeq
    assert state(run) == (taken, 0)
    assert state(rest) == ([1, 2, 3, 4, 5], after)
    assert pointer(seq) == start


def test_take_is_repeatable_and_consumes_stepwise():
    seq = VexoSeq(list(range(7)))
    assert seq.take(2)[0].list() == seq.take(2)[0].list() == [0, 1]
    pieces = []
    while True:
        run, seq = seq.take(3)
        if run.empty():
            break
        pieces.append(run.list())
    assert pieces == [[0, 1, 2], [3, 4, 5], [6]]


def test_take_from_a_taken_run():
    run = VexoSeq(list(range(10))).skip(3).take(5)[0]
    inner, rest = run.skip(1).take(2)
    assert inner.list() == [4, 5]
    assert state(rest) == ([3, 4, 5, 6, 7], 3)


def test_taken_views_keep_items_alive_alone():
    items = [Token() for _ in range(4)]
    refs = [weakref.ref(t) for t in items]
    run, rest = VexoSeq(items).skip(1).take(2)
    del items, rest
    gc.collect()
    assert [r() for r in refs[1:3]] == run.list()
    assert all(r() is not None for r in refs)  # the storage is shared whole
    del run
    gc.collect()
    assert all(r() is None for r in refs)


# --- skip_while and take_while ----------------------------------------------------------


def recorder(limit):
    calls = []

    def predicate(x):
        calls.append(x)
        return x < limit

    return calls, predicate


@pytest.mark.parametrize("limit, calls, after", [(5, [3, 4, 5], 4), (3, [3], 2), (99, [3, 4, 5], 5)])
def test_skip_while_runs_from_the_cursor(advanced, limit, calls, after):
    seen, predicate = recorder(limit)
    moved = advanced.skip_while(predicate)
    assert seen == calls  # items before the cursor are never examined
    assert state(moved) == ([1, 2, 3, 4, 5], after)
    assert pointer(advanced) == 2


@pytest.mark.parametrize(
    "start, limit, after", [(0, 0, 0), (0, 3, 3), (0, 99, 5), (2, 1, 2), (2, 3, 3), (4, 3, 4), (4, 9, 5), (5, 99, 5)]
)
def test_skip_while_clamps(start, limit, after):
    seq = VexoSeq([1, 2, 3, 4, 5]).skip(start)
    assert state(seq.skip_while(lambda x: x <= limit)) == ([1, 2, 3, 4, 5], after)


def test_take_while_runs_from_the_cursor(advanced):
    calls, predicate = recorder(5)
    run, rest = advanced.take_while(predicate)
    assert calls == [3, 4, 5]
    assert state(run) == ([3, 4], 0)
    assert state(rest) == ([1, 2, 3, 4, 5], 4)


def test_take_while_stops_at_first_false(advanced):
    calls, predicate = recorder(0)
    run, rest = advanced.take_while(predicate)
    assert calls == [3]
    assert state(run) == ([], 0)
    assert state(rest) == ([1, 2, 3, 4, 5], 2)


def test_take_while_all_true():
    run, rest = VexoSeq([1, 2, 3]).take_while(lambda x: True)
    assert state(run) == ([1, 2, 3], 0)
    assert pointer(rest) == 3


def test_predicate_not_called_without_items():
    assert state(VexoSeq([]).skip_while(42)) == ([], 0)
    run, rest = VexoSeq([1]).skip(1).take_while(42)
    assert run.list() == [] and pointer(rest) == 1
    for call in (lambda: VexoSeq([1]).skip_while(42), lambda: VexoSeq([1]).take_while(42)):
        with pytest.raises(TypeError, match="not callable"):
            call()


@pytest.mark.parametrize("method", ["skip_while", "take_while"])
def test_predicate_result_must_be_a_bool(method):
    with pytest.raises(TypeError, match=r"^'int' object cannot be converted to 'PyBool'$"):
        getattr(VexoSeq([1, 2]), method)(lambda x: 1)
    with pytest.raises(TypeError, match=r"^'NoneType' object cannot be converted to 'PyBool'$"):
        getattr(VexoSeq([1, 2]), method)(lambda x: None)


@pytest.mark.parametrize("method", ["skip_while", "take_while"])
def test_numpy_bools_are_accepted(method):
    np = pytest.importorskip("numpy")
    result = getattr(VexoSeq([1, 2, 3]), method)(lambda x: np.bool_(x < 3))
    seq = result if method == "skip_while" else result[1]
    assert pointer(seq) == 2


@pytest.mark.parametrize("method", ["skip_while", "take_while"])
def test_predicate_exception_propagates_unchanged(method, no_leak):
    raised = [None]

    def predicate(x):
        if x == 3:
            raised[0] = ValueError("stop")
            raise raised[0]
        return True

    seq = VexoSeq([Token(), Token(), 3, Token()])
    with pytest.raises(ValueError) as info:
        getattr(seq, method)(predicate)
    assert info.value is raised[0]
    del info
    no_leak(lambda: getattr(seq, method)(predicate), ValueError)
    no_leak(lambda: getattr(seq, method)(lambda x: 1), TypeError)


@pytest.mark.parametrize("method", ["skip_while", "take_while"])
def test_predicate_may_read_the_same_sequence(method):
    seq = VexoSeq([1, 2, 3])
    result = getattr(seq, method)(lambda x: x < len(seq.take(2)[0].list()))
    assert pointer(result if method == "skip_while" else result[1]) == 1


def test_cursor_operations_keep_reference_counts(refcounts, no_leak):
    item = Token()
    seq = VexoSeq([item] * 6).skip(1)
    snap = refcounts(item)
    for _ in range(5):
        seq.skip(2)
        seq.restart()
        seq.take(3)
        seq.skip_while(lambda x: True)
        seq.take_while(lambda x: True)
    snap.unchanged()
    no_leak(lambda: seq.take(2))
    no_leak(lambda: seq.take_while(lambda x: True))
    no_leak(lambda: seq.skip(-1), OverflowError)
    no_leak(lambda: seq.take(1.5), TypeError)
