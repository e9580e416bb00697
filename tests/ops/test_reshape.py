import collections
import sys

import pytest

from vexo import VexoSeq

MAX = 2**64 - 1


# --- enumerate ---------------------------------------------------------------


@pytest.mark.parametrize("call, expected", [
    (lambda s: s.enumerate(), [(0, "a"), (1, "b")]),
    (lambda s: s.enumerate(10), [(10, "a"), (11, "b")]),
    (lambda s: s.enumerate(start_index=10), [(10, "a"), (11, "b")]),
    (lambda s: s.enumerate(True), [(1, "a"), (2, "b")]),
    (lambda s: s.enumerate(MAX - 1), [(MAX - 1, "a"), (MAX, "b")]),
])
def test_enumerate_pairs(call, expected):
    pairs = call(VexoSeq(["a", "b"])).list()
    assert pairs == expected
    assert all(type(p) is tuple and type(p[0]) is int for p in pairs)


def test_enumerate_shares_the_items():
    items = [object(), object()]
    pairs = VexoSeq(items).enumerate().list()
    assert pairs[0][1] is items[0] and pairs[1][1] is items[1]


def test_enumerate_past_the_native_range_continues_as_python_ints():
    pairs = VexoSeq(list("abcd")).enumerate(MAX - 1).list()
    assert pairs == [(MAX - 1, "a"), (MAX, "b"), (MAX + 1, "c"), (MAX + 2, "d")]
    assert VexoSeq(list("ab")).enumerate(MAX).list() == [(MAX, "a"), (MAX + 1, "b")]


def test_enumerate_empty_at_the_limit():
    assert VexoSeq([]).enumerate(MAX).list() == []


@pytest.mark.parametrize("arg, error, message", [
    (-1, OverflowError, None),
    (2**64, OverflowError, None),
    (1.5, TypeError, "argument 'start_index': 'float' object cannot be interpreted as an integer"),
    (None, TypeError, "argument 'start_index': 'NoneType' object cannot be interpreted as an integer"),
    ("1", TypeError, "argument 'start_index': 'str' object cannot be interpreted as an integer"),
])
def test_enumerate_bad_start_index(arg, error, message):
    with pytest.raises(error) as info:
        VexoSeq([1]).enumerate(arg)
    if message is None:
        assert not str(info.value).startswith("argument")
    else:
        assert str(info.value) == message


def test_enumerate_start_index_through_index():
    class Idx:
        def __index__(self):
            return 5

    assert VexoSeq(["x"]).enumerate(Idx()).list() == [(5, "x")]


def test_enumerate_binding_error():
    with pytest.raises(TypeError) as info:
        VexoSeq([1]).enumerate(1, 2)
    assert str(info.value) == "VexoSeq.enumerate() takes from 0 to 1 positional arguments but 2 were given"


# --- rev ---------------------------------------------------------------------


def test_rev():
    items = [object(), object(), object()]
    seq = VexoSeq(items)
    assert seq.rev().list() == items[::-1]
    twice = seq.rev().rev().list()
    assert all(a is b for a, b in zip(twice, items))
    assert seq.list() == items
    assert VexoSeq([]).rev().list() == []


def test_no_argument_methods_reject_arguments():
    with pytest.raises(TypeError):
        VexoSeq([1]).rev(1)
    with pytest.raises(TypeError):
        VexoSeq([1]).flatten(1)


# --- flatten -------------------------------------------------------------------


Point = collections.namedtuple("Point", "x y")


class OddList(list):
    def __iter__(self):
        return iter(["never"])

    def __len__(self):
        raise AssertionError("len used")

    def __getitem__(self, i):
        raise AssertionError("getitem used")


@pytest.mark.parametrize("items, expected", [
    ([1, [2, (3, 4)], VexoSeq([5]), [6], "ab"], [1, 2, 3, 4, 5, 6, "ab"]),
    ([[], ()], []),
    ([[[[[]]]], VexoSeq([]), ([], [7])], [7]),
    ([Point(1, 2), [Point(3, 4)]], [1, 2, 3, 4]),
    ([OddList([1, [2]]), b"xy"], [1, 2, b"xy"]),
    ([VexoSeq([1, [VexoSeq([2, (3,)])]])], [1, 2, 3]),
])
def test_flatten(items, expected):
    assert VexoSeq(items).flatten().list() == expected


def test_flatten_keeps_other_containers_whole():
    leaves = [{"a": 1}, {1, 2}, iter([1]), (x for x in [1]), "str", frozenset()]
    flat = VexoSeq([leaves]).flatten().list()
    assert len(flat) == len(leaves) and all(a is b for a, b in zip(flat, leaves))


def test_flatten_reads_nested_sequence_from_its_first_item(advanced):
    assert VexoSeq([0, advanced]).flatten().list() == [0, 1, 2, 3, 4, 5]
    assert advanced.flatten().list() == [1, 2, 3, 4, 5]


def self_containing_list():
    x = [1]
    x.append(x)
    return x


def through_sequence():
    inner = [1]
    inner.append(VexoSeq([2, (inner,)]))
    return inner


def deep_list(levels=100_000):
    x = [1]
    for _ in range(levels):
        x = [x, 2]
    return x


@pytest.mark.parametrize("make", [self_containing_list, through_sequence, deep_list])
def test_flatten_cycles_and_depth_raise_recursion_error(make, refcounts, no_leak):
    root = make()
    counts = refcounts(root)
    with pytest.raises(RecursionError):
        VexoSeq([root]).flatten()
    counts.unchanged()
    no_leak(lambda: VexoSeq([root]).flatten(), raises=RecursionError, repeat=20)
    # The interpreter's depth counter is back where it was.
    assert VexoSeq([[[1]]]).flatten().list() == [1]


def test_flatten_within_the_limit_succeeds():
    levels = sys.getrecursionlimit() // 4
    x = [1]
    for _ in range(levels):
        x = [x]
    assert VexoSeq([x]).flatten().list() == [1]


def test_flatten_of_a_busy_nested_sequence_is_an_internal_error(capsys):
    inner = VexoSeq([1])
    outer = VexoSeq([0, inner])
    caught = []

    class Idx:
        def __index__(self):
            try:
                outer.flatten()
            except BaseException as e:
                caught.append(e)
            return 0

    inner.skip(Idx())
    assert len(caught) == 1
    error = caught[0]
    assert not isinstance(error, Exception)
    assert str(error).startswith("Already mutably borrowed: ")
    # Access is released on the failing path: both instances work again.
    assert outer.flatten().list() == [0, 1]
    assert inner.skip(1).list() == [1]


# --- shared ----------------------------------------------------------------------


@pytest.mark.parametrize("call, expected", [
    (lambda s: s.enumerate(), [(0, 1), (1, 2), (2, 3), (3, 4), (4, 5)]),
    (lambda s: s.rev(), [5, 4, 3, 2, 1]),
    (lambda s: s.flatten(), [1, 2, 3, 4, 5]),
    (lambda s: s.select(lambda x: x), [1, 2, 3, 4, 5]),
    (lambda s: s.where(lambda x: True), [1, 2, 3, 4, 5]),
    (lambda s: s.of_type(int), [1, 2, 3, 4, 5]),
    (lambda s: s.cast(int), [1, 2, 3, 4, 5]),
])
def test_results_cover_all_items_and_start_at_zero(advanced, call, expected):
    result = call(advanced)
    assert result.list() == expected
    try:
        taken, _ = result.take(2)
    except NotImplementedError:
        pytest.skip("take is not built yet")
    assert taken.list() == expected[:2]
