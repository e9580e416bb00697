"""Construction, snapshots, the access discipline and release of items."""
import gc
import sys
import threading
import tracemalloc

import pytest

from vexo import VexoSeq


def test_construction_forms():
    assert VexoSeq([]).list() == []
    assert VexoSeq(items=[1, 2]).list() == [1, 2]


def test_snapshot_of_the_list_shares_items():
    item = object()
    source = [item, 2]
    s = VexoSeq(source)
    source.append(3)
    source[0] = None
    assert s.len() == 2 and s.list()[0] is item


class Tricky(list):
    def __iter__(self):
        return iter(["other"])

    def __len__(self):
        raise AssertionError("not called")

    def __getitem__(self, i):
        raise AssertionError("not called")


def test_list_subclass_read_from_storage():
    assert VexoSeq(Tricky([1, 2])).list() == [1, 2]


def test_instances_hold_one_reference_per_occurrence(refcounts):
    item = object()
    snap = refcounts(item)
    base = sys.getrefcount(item)
    s = VexoSeq([item, item, item])
    assert sys.getrefcount(item) == base + 3
    views = [s.skip(1), s.restart(), s.concat([])]
    del s
    views.pop()  # the concat copy took its own three
    del views
    snap.unchanged()


def only_group(items):
    """The one group of `items`: a small one keeps them in its own memory block."""
    ((_, group),) = VexoSeq(items).group_by(lambda x: 0).list()
    return group


@pytest.mark.parametrize("make,size", [(VexoSeq, 3), (only_group, 1), (only_group, 3), (only_group, 60)])
def test_items_released_in_index_order_when_last_view_goes(make, size):
    log = []

    class Noisy:
        def __init__(self, n):
            self.n = n

        def __del__(self):
            log.append(self.n)

    s = make([Noisy(i) for i in range(size)])
    view = s.skip(1)
    del s
    assert log == []
    del view
    assert log == list(range(size))


def test_not_tracked_by_the_cycle_collector():
    s = VexoSeq([[1]])
    assert not gc.is_tracked(s)


class Reentrant:
    """__index__ run by skip's conversion while skip holds exclusive access."""

    def __init__(self, action):
        self.action = action

    def __index__(self):
        self.action()
        return 1


@pytest.mark.parametrize("action,message", [
    (lambda s: s.list(), "Already mutably borrowed"),
    (lambda s: s.concat([]), "Already mutably borrowed"),
    (lambda s: s.skip(1), "Already borrowed"),
])
def test_access_refused_under_exclusive_access(action, message):
    s = VexoSeq([1, 2, 3])
    with pytest.raises(RuntimeError) as info:
        s.skip(Reentrant(lambda: action(s)))
    assert str(info.value) == message
    # Access is released on the failing path.
    assert s.skip(1).list() == [1, 2, 3]


def test_failed_call_releases_access_and_references(no_leak):
    s = VexoSeq([object()])
    no_leak(lambda: s.skip(Reentrant(lambda: s.list())), RuntimeError)
    assert s.skip(0).list() == s.list()


def test_threads_share_instances_safely():
    s = VexoSeq(list(range(1000)))
    errors = []

    def work():
        try:
            for i in range(200):
                t = s.skip(i).concat(s)
                assert t.len() == 2000 and t.tuple()[i] == i
        except BaseException as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def test_many_instances_leave_no_blocks(no_leak):
    items = list(range(100))
    no_leak(lambda: VexoSeq(items).skip(3).restart().concat(items).list())


def test_instances_made_while_others_are_freed(no_leak):
    # The memory of freed instances is kept for the next ones; releasing a
    # buffer runs items' __del__, which makes and frees instances between
    # two frees. Each new instance starts afresh: its own view and cursor.
    seen = []

    class Makes:
        def __del__(self):
            part, rest = VexoSeq([7, 8, 9]).take(1)
            seen.append((part.list(), rest.take(1)[0].list(), rest.take(5)[1].len()))

    def step():
        part, rest = VexoSeq([Makes(), Makes()]).take(1)
        del part, rest

    for _ in range(20):
        step()
    assert seen == [([7], [8], 3)] * 40
    no_leak(lambda: (step(), seen.clear()))


@pytest.mark.parametrize("wrap", [lambda x: VexoSeq([x]), lambda x: VexoSeq([[x]]), lambda x: VexoSeq([1]).concat((x,)),
                                  lambda x: only_group([x])])
def test_releasing_a_deep_chain_of_sequences(wrap):
    log = []

    class Last:
        def __del__(self):
            log.append("released")

    chain = Last()
    for _ in range(200_000):
        chain = wrap(chain)
    del chain
    assert log == ["released"]


# --- large buffers kept for the next ---------------------------------------------
#
# The memory of large item buffers (from 256 KiB, 32,768 items, on) is kept
# when they are freed and given to the next large ones: each must start
# afresh whoever freed it, and tracemalloc must see what it would see with a
# new block every time.

LARGE = 40_000


def test_large_buffers_kept_and_reused_hold_their_own_items():
    held = []
    for round_ in range(3):
        for n in (LARGE, 4 * LARGE, LARGE // 2, 2 * LARGE, LARGE):
            items = [(round_, n, i) for i in range(n)]
            seq = VexoSeq(items)
            # where reserves for all and moves the few it keeps out of a large block
            few = seq.where(lambda t: t[2] % 1000 == 0)
            views = seq.skip(n // 2).take(3)
            assert seq.list() == items
            assert few.list() == items[::1000]
            assert views[0].list() == items[n // 2:n // 2 + 3]
            held.append((items, seq.select(lambda t: t[2])))
            if len(held) > 3:
                items, mapped = held.pop(0)
                assert mapped.list() == [t[2] for t in items]
    for items, mapped in held:
        assert mapped.list() == [t[2] for t in items]


@pytest.mark.parametrize("left,right", [(LARGE, LARGE), (LARGE, 3), (3, LARGE), (4 * LARGE, 1)])
def test_large_buffers_grow_and_trim_with_their_items(left, right):
    # concat reserves for the receiver, then grows for `other`; where
    # reserves for all and gives back what it did not keep
    a, b = [("a", i) for i in range(left)], [("b", i) for i in range(right)]
    joined = VexoSeq(a).concat(b)
    assert joined.list() == a + b
    for step in (7, 1000):
        assert joined.where(lambda t: t[1] % step == 0).list() == [t for t in a + b if t[1] % step == 0]
    assert joined.append("end").list()[-2:] == [(a + b)[-1], "end"]


def test_large_buffer_freed_while_its_items_make_others():
    made = []

    class MakesLarge:
        def __del__(self):
            inner = list(range(LARGE))
            made.append(VexoSeq(inner).where(lambda x: x % 2 == 0).len())
            made.append(VexoSeq(inner).select(lambda x: -x).list() == [-x for x in inner])

    seq = VexoSeq([MakesLarge() for _ in range(3)] + list(range(LARGE)))
    del seq
    assert made == [LARGE // 2, True] * 3
    again = list(range(2 * LARGE))
    assert VexoSeq(again).list() == again


def traced_now():
    return tracemalloc.get_traced_memory()[0]


@pytest.mark.parametrize("first,second", [(1, 1), (4, 1), (1, 4)], ids=["same", "smaller", "larger"])
@pytest.mark.parametrize("make", [
    lambda items: VexoSeq(items),
    lambda items: VexoSeq(items + items).where(lambda x: x % 4 == 0),
], ids=["made", "trimmed"])
def test_tracemalloc_sees_large_buffers_as_new_blocks(first, second, make):
    before_items = list(range(first * LARGE))
    items = list(range(0, 2 * second * LARGE, 2))
    tracemalloc.start()
    try:
        make(before_items)  # its buffer freed and kept
        start = traced_now()
        seq = make(items)
        grown = traced_now() - start
        del seq
        left = traced_now() - start
    finally:
        tracemalloc.stop()
    assert 8 * len(items) <= grown < 8 * len(items) * 1.25 + 4096
    assert abs(left) < 4096
