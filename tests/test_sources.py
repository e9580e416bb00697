"""Arguments that stand for another sequence, seen through concat."""
import pytest

from vexo import VexoSeq

MESSAGE = "Expected VexoSeq, list, or tuple for concatenation"


class Tricky(list):
    def __iter__(self):
        return iter(["other"])


class Pair(tuple):
    pass


@pytest.mark.parametrize("other,expected", [
    ([3, 4], [1, 2, 3, 4]),
    ((3, 4), [1, 2, 3, 4]),
    (VexoSeq([3, 4]), [1, 2, 3, 4]),
    (VexoSeq([3, 4, 5]).skip(2), [1, 2, 3, 4, 5]),
    (Tricky([3]), [1, 2, 3]),
    (Pair((3, 4)), [1, 2, 3, 4]),
    ([], [1, 2]),
    ((), [1, 2]),
    (VexoSeq([]), [1, 2]),
])
def test_accepted_sources(other, expected):
    assert VexoSeq([1, 2]).concat(other).list() == expected


def generator():
    yield 1


@pytest.mark.parametrize("other", [None, {1: 2}, {1}, frozenset(), range(3), "ab", b"ab", generator(), iter([1]),
                                   {}.keys(), 5])
def test_rejected_sources(other, no_leak):
    s = VexoSeq([1, 2])
    with pytest.raises(TypeError) as info:
        s.concat(other)
    assert str(info.value) == MESSAGE
    no_leak(lambda: s.concat(other), TypeError)


def test_receiver_as_its_own_source():
    s = VexoSeq([1, 2]).skip(1)
    assert s.concat(s).list() == [1, 2, 1, 2]


def test_source_items_are_shared_not_copied(refcounts):
    item = object()
    snap = refcounts(item)
    result = VexoSeq([]).concat((item,))
    assert result.list()[0] is item
    del result
    snap.unchanged()
