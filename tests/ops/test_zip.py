import itertools
import sys

import pytest

from vexo import VexoSeq

ZIP_MESSAGE = r"^Expected VexoSeq, list, or tuple for zip operation$"
ZIPS_MESSAGE = r"^Expected sequences \(VexoSeq, list, or tuple\) for zip operation$"


class Token:
    pass


class OddList(list):
    def __iter__(self):
        return iter(["odd"])

    def __len__(self):
        return 99


class MyTuple(tuple):
    pass


@pytest.mark.parametrize(
    "items, other, exhaust, expected",
    [
        ([1, 2, 3], ["a", "b"], False, [(1, "a"), (2, "b")]),
        ([1, 2, 3], ["a", "b"], True, [(1, "a"), (2, "b"), (3, None)]),
        ([1, 2], ("a", "b", "c"), True, [(1, "a"), (2, "b"), (None, "c")]),
        ([1, 2], [], False, []),
        ([1, 2], [], True, [(1, None), (2, None)]),
        ([], [1, 2], False, []),
        ([], [1, 2], True, [(None, 1), (None, 2)]),
        ([], (), True, []),
        ([1], VexoSeq([7, 8]).skip(2), False, [(1, 7)]),
        ([1, 2], OddList(["x", "y"]), False, [(1, "x"), (2, "y")]),
        ([1, 2], MyTuple(("x",)), True, [(1, "x"), (2, None)]),
    ],
)
def test_zip(items, other, exhaust, expected):
    result = VexoSeq(items).zip(other, exhaust)
    assert result.list() == expected
    assert all(type(row) is tuple for row in result.list())


def test_zip_defaults_and_keywords():
    seq = VexoSeq([1, 2, 3])
    assert seq.zip([4]).list() == seq.zip([4], False).list() == [(1, 4)]
    assert seq.zip(other=[4], until_exhausted=True).list() == [(1, 4), (2, None), (3, None)]


def test_zip_with_itself_and_from_the_first_item(advanced):
    assert advanced.zip(advanced).list() == [(x, x) for x in range(1, 6)]
    assert advanced.zip(["a"]).list() == [(1, "a")]
    assert advanced.zip([0]).take(5)[0].list() == [(1, 0)]  # result cursor at 0


def test_zip_rows_hold_the_very_items():
    left, right = Token(), Token()
    (row,) = VexoSeq([left]).zip([right]).list()
    assert row[0] is left and row[1] is right


@pytest.mark.parametrize("other", [None, range(3), {1: 2}, {1}, "ab", iter([1]), 5])
def test_zip_rejects_other_kinds(other):
    with pytest.raises(TypeError, match=ZIP_MESSAGE):
        VexoSeq([1]).zip(other)


@pytest.mark.parametrize("method, first", [("zip", []), ("zips", [])])
@pytest.mark.parametrize("flag, type_name", [(None, "NoneType"), (1, "int"), (0, "int")])
def test_until_exhausted_must_be_a_bool(method, first, flag, type_name):
    message = rf"^argument 'until_exhausted': '{type_name}' object cannot be converted to 'PyBool'$"
    with pytest.raises(TypeError, match=message):
        getattr(VexoSeq([1]), method)(first, flag)


def test_flag_conversion_comes_before_coercion():
    with pytest.raises(TypeError, match=r"^argument 'until_exhausted'"):
        VexoSeq([1]).zip(range(3), until_exhausted=1)
    with pytest.raises(TypeError, match=r"^argument 'until_exhausted'"):
        VexoSeq([1]).zips([5], until_exhausted=None)


def test_until_exhausted_accepts_numpy_bool():
    np = pytest.importorskip("numpy")
    assert VexoSeq([1, 2]).zip([3], np.bool_(True)).list() == [(1, 3), (2, None)]


@pytest.mark.parametrize(
    "items, others, exhaust, expected",
    [
        ([1, 2, 3], [[10, 20], ("a", "b", "c")], False, [(1, 10, "a"), (2, 20, "b")]),
        ([1, 2, 3], [[10, 20], ("a", "b", "c")], True, [(1, 10, "a"), (2, 20, "b"), (3, None, "c")]),
        ([1, 2], [], False, [(1,), (2,)]),
        ([1, 2], [], True, [(1,), (2,)]),
        ([], [[1]], False, []),
        ([], [[1], []], True, [(None, 1, None)]),
        ([1], [VexoSeq([5, 6]).skip(1), MyTuple((7,))], True, [(1, 5, 7), (None, 6, None)]),
    ],
)
def test_zips(items, others, exhaust, expected):
    assert VexoSeq(items).zips(others, exhaust).list() == expected


def test_zips_with_itself_and_a_list_subclass():
    seq = VexoSeq([1, 2])

    class Others(list):
        pass

    assert seq.zips(Others([seq, seq])).list() == [(1, 1, 1), (2, 2, 2)]


def test_zips_others_must_be_a_list():
    with pytest.raises(TypeError, match=r"^argument 'others': 'tuple' object cannot be converted to 'PyList'$"):
        VexoSeq([1]).zips(([1], [2]))
    with pytest.raises(TypeError, match=r"^VexoSeq\.zips\(\) missing 1 required positional argument: 'others'$"):
        VexoSeq([1]).zips()


@pytest.mark.parametrize("others", [[[1], 5], [[1], {2}], [None], [(1,), VexoSeq([2]), range(1)]])
def test_zips_rejects_a_bad_element(others):
    with pytest.raises(TypeError, match=ZIPS_MESSAGE):
        VexoSeq([1]).zips(others)


def test_zip_failures_leave_nothing_behind(refcounts, no_leak):
    item = Token()
    seq = VexoSeq([item, item])
    other = [item, item, item]
    snap = refcounts(item, other)
    for _ in range(5):
        seq.zip(other, True)
        seq.zips([other, (item,)], True)
        with pytest.raises(TypeError):
            seq.zips([other, other, 5])
    snap.unchanged()
    no_leak(lambda: seq.zip(other))
    no_leak(lambda: seq.zips([other, other]))
    no_leak(lambda: seq.zip({1}), TypeError)
    no_leak(lambda: seq.zips([other, {1}]), TypeError)
    no_leak(lambda: seq.zips((other,)), TypeError)



def held_references(objs, make):
    """How many references the result of make() holds on each of objs."""
    before = [sys.getrefcount(o) for o in objs]
    result = make()  # noqa: F841
    after = [sys.getrefcount(o) for o in objs]
    return [a - b for a, b in zip(after, before)]


@pytest.mark.parametrize("make_other", [list, tuple, VexoSeq], ids=["list", "tuple", "VexoSeq"])
@pytest.mark.parametrize("exhaust", [False, True])
def test_rows_hold_what_python_rows_hold(make_other, exhaust):
    # Rows of other items take over the references of the call's own copy.
    mine = [Token() for _ in range(3)]
    theirs = [Token() for _ in range(5)]
    other = make_other(list(theirs))
    python_zip = itertools.zip_longest if exhaust else zip
    objs = mine + theirs
    assert held_references(objs, lambda: VexoSeq(mine).zip(other, exhaust)) == \
        held_references(objs, lambda: list(python_zip(mine, theirs)))
    assert held_references(objs, lambda: VexoSeq(theirs).zips([other, tuple(mine)], exhaust)) == \
        held_references(objs, lambda: list(python_zip(theirs, theirs, mine)))
    assert held_references(objs, lambda: None) == [0] * len(objs)
