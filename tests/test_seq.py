"""Construction, snapshots, the access discipline and release of items."""
import gc
import sys
import threading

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


def test_items_released_in_index_order_when_last_view_goes():
    log = []

    class Noisy:
        def __init__(self, n):
            self.n = n

        def __del__(self):
            log.append(self.n)

    s = VexoSeq([Noisy(0), Noisy(1), Noisy(2)])
    view = s.skip(1)
    del s
    assert log == []
    del view
    assert log == [0, 1, 2]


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


@pytest.mark.parametrize("wrap", [lambda x: VexoSeq([x]), lambda x: VexoSeq([[x]]), lambda x: VexoSeq([1]).concat((x,))])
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
