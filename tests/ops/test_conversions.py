"""list, tuple, set, iter, len and empty."""
import pytest

from vexo import VexoSeq


def test_empty_sequence():
    s = VexoSeq([])
    assert (s.list(), s.tuple(), s.set(), list(s.iter()), s.len(), s.empty()) == ([], (), set(), [], 0, True)


def test_items_in_order_and_shared():
    a, b = object(), object()
    s = VexoSeq([a, b, a])
    assert s.list() == [a, b, a] and s.list()[0] is a
    assert s.tuple() == (a, b, a)
    assert list(s.iter()) == [a, b, a]
    assert s.len() == 3 and s.empty() is False


def test_set_keeps_first_of_equal_items():
    result = VexoSeq([1, 1.0, True]).set()
    assert result == {1} and type(next(iter(result))) is int


def test_set_with_unhashable_item_raises_and_leaks_nothing(no_leak):
    s = VexoSeq([1, [2], 1])
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        s.set()
    no_leak(s.set, TypeError)


def test_set_propagates_raising_hash():
    class Bad:
        def __hash__(self):
            raise ZeroDivisionError

    with pytest.raises(ZeroDivisionError):
        VexoSeq([Bad()]).set()


def test_cursor_does_not_limit_conversions():
    s = VexoSeq([1, 2, 3]).skip(10)
    assert s.len() == 3 and not s.empty() and s.list() == [1, 2, 3] and s.tuple() == (1, 2, 3)


def test_results_are_fresh_containers():
    s = VexoSeq([1, 2])
    first = s.list()
    first.append(3)
    assert s.list() == [1, 2]
    it1 = s.iter()
    assert list(it1) == [1, 2]
    assert list(s.iter()) == [1, 2]


def test_len_is_an_int():
    assert type(VexoSeq(list(range(5))).len()) is int
