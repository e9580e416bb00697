import gc
import weakref

import pytest

from vexo import VexoSeq


def pointer(seq):
    """The cursor, as seen through take."""
    return seq.len() - seq.take(2**64 - 1)[0].len()


class Token:
    pass


# --- append and prepend --------------------------------------------------------


def test_append_and_prepend_leave_receiver_unchanged():
    seq = VexoSeq([1, 2, 3])
    assert seq.append(4).list() == [1, 2, 3, 4]
    assert seq.prepend(0).list() == [0, 1, 2, 3]
    assert seq.list() == [1, 2, 3]


def test_append_keeps_the_cursor():
    moved = VexoSeq([1, 2, 3]).skip(1)
    appended = moved.append(4)
    assert pointer(appended) == 1
    assert appended.take(1)[0].list() == [2]


def test_prepend_keeps_the_cursor_number():
    moved = VexoSeq([1, 2, 3]).skip(1)
    prepended = moved.prepend(0)
    assert prepended.list() == [0, 1, 2, 3]
    assert pointer(prepended) == 1
    assert prepended.take(1)[0].list() == [1]


def test_append_and_prepend_at_the_end_of_the_cursor():
    done = VexoSeq([1, 2]).skip(2)
    assert pointer(done.append(3)) == 2
    assert done.append(3).take(5)[0].list() == [3]
    assert pointer(done.prepend(0)) == 2
    assert done.prepend(0).take(5)[0].list() == [2]


@pytest.mark.parametrize("method", ["append", "prepend"])
def test_on_empty_sequence(method):
    item = Token()
    result = getattr(VexoSeq([]), method)(item)
    assert result.list() == [item]
    assert result.first() is item
    assert pointer(result) == 0


@pytest.mark.parametrize("method", ["append", "prepend"])
def test_any_item_is_accepted(method):
    for item in (None, VexoSeq([1]), [1], Token):
        assert item in getattr(VexoSeq([1]), method)(item).list()


@pytest.mark.parametrize("method", ["append", "prepend"])
def test_building_keeps_reference_counts(method, refcounts):
    item, existing = Token(), Token()
    seq = VexoSeq([existing])
    snap = refcounts(item, existing)
    for _ in range(10):
        result = getattr(seq, method)(item)
        assert result.len() == 2
        del result
    snap.unchanged()


def test_append_binding_errors():
    with pytest.raises(TypeError, match=r"^VexoSeq\.append\(\) missing 1 required positional argument: 'item'$"):
        VexoSeq([]).append()
    with pytest.raises(TypeError, match=r"^VexoSeq\.prepend\(\) takes 1 positional arguments but 2 were given$"):
        VexoSeq([]).prepend(1, 2)


# --- chunk -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "length, size, expected",
    [
        (5, 2, [[1, 2], [3, 4], [5]]),
        (5, 5, [[1, 2, 3, 4, 5]]),
        (5, 10, [[1, 2, 3, 4, 5]]),
        (5, 1, [[1], [2], [3], [4], [5]]),
        (6, 3, [[1, 2, 3], [4, 5, 6]]),
        (5, True, [[1], [2], [3], [4], [5]]),
        (5, 2**63, [[1, 2, 3, 4, 5]]),
        (5, 2**64 - 1, [[1, 2, 3, 4, 5]]),
        (1, 2**64 - 1, [[1]]),
        (0, 1, []),
        (0, 2**64 - 1, []),
    ],
)
def test_chunk_splits(length, size, expected):
    chunks = VexoSeq(list(range(1, length + 1))).chunk(size)
    assert all(type(c) is VexoSeq for c in chunks.list())
    assert [c.list() for c in chunks.list()] == expected


def test_chunk_keyword_and_index_object():
    class Size:
        def __index__(self):
            return 2

    assert [c.list() for c in VexoSeq([1, 2, 3]).chunk(chunk_size=Size()).list()] == [[1, 2], [3]]


def test_chunks_start_at_zero_with_fresh_cursors(advanced):
    chunks = advanced.chunk(2)
    assert pointer(chunks) == 0
    assert [pointer(c) for c in chunks.list()] == [0, 0, 0]
    assert [c.take(1)[0].list() for c in chunks.list()] == [[1], [3], [5]]


def test_chunk_of_chunks_and_of_views():
    seq = VexoSeq(list(range(10))).take(7)[0]
    inner = seq.chunk(3).at(1).chunk(2)
    assert [c.list() for c in inner.list()] == [[3, 4], [5]]


def test_chunk_size_zero():
    with pytest.raises(ValueError, match=r"^Chunk size must be greater than 0$"):
        VexoSeq([1]).chunk(0)
    with pytest.raises(ValueError, match=r"^Chunk size must be greater than 0$"):
        VexoSeq([]).chunk(False)


@pytest.mark.parametrize("size", [-1, 2**64])
def test_chunk_size_out_of_range(size):
    with pytest.raises(OverflowError) as info:
        VexoSeq([1]).chunk(size)
    assert "chunk_size" not in str(info.value)


@pytest.mark.parametrize("size", [1.5, "2", None])
def test_chunk_size_not_an_integer(size):
    with pytest.raises(TypeError, match=r"^argument 'chunk_size': "):
        VexoSeq([1]).chunk(size)


def test_chunks_keep_their_items_alive_alone():
    items = [Token() for _ in range(5)]
    refs = [weakref.ref(t) for t in items]
    chunks = VexoSeq(items).chunk(2).list()
    del items
    gc.collect()
    assert all(r() is not None for r in refs)
    last = chunks[-1]
    del chunks
    gc.collect()
    # The shared storage lives while any chunk does.
    assert last.list() == [refs[4]()]
    del last
    gc.collect()
    assert all(r() is None for r in refs)


def test_chunk_keeps_reference_counts(refcounts, no_leak):
    item = Token()
    seq = VexoSeq([item] * 7)
    snap = refcounts(item)
    for size in (1, 2, 3, 7, 100):
        seq.chunk(size)
    snap.unchanged()
    no_leak(lambda: seq.chunk(3))
    no_leak(lambda: seq.chunk(0), ValueError)
    no_leak(lambda: seq.chunk(-5), OverflowError)
