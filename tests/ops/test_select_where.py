import numpy as np
import pytest

from vexo import VexoSeq


def test_select_maps_every_item_in_order():
    seen = []
    seq = VexoSeq([1, 2, 3])

    def times_ten(x):
        seen.append(x)
        return x * 10

    assert seq.select(times_ten).list() == [10, 20, 30]
    assert seen == [1, 2, 3]
    assert seq.list() == [1, 2, 3]


def test_select_hands_over_the_returned_objects(refcounts):
    made = object()
    counts = refcounts(made)
    result = VexoSeq([1, 2]).select(lambda x: made)
    assert result.list() == [made, made]
    del result
    counts.unchanged()


def test_where_keeps_accepted_items_themselves():
    items = [object() for _ in range(4)]
    kept = VexoSeq(items).where(lambda x: x is items[1] or x is items[3]).list()
    assert kept[0] is items[1] and kept[1] is items[3] and len(kept) == 2
    assert VexoSeq([1, 2, 3, 4]).where(lambda x: x % 2 == 0).list() == [2, 4]


def test_where_calls_the_predicate_once_per_item():
    calls = []
    VexoSeq([5, 6, 7]).where(lambda x: calls.append(x) or False)
    assert calls == [5, 6, 7]


@pytest.mark.parametrize("answers, expected", [
    ([np.True_, np.False_, np.True_], ["a", "c"]),
    ([np.bool_(0), np.bool_(1), np.bool_(0)], ["b"]),
    ([True, np.False_, np.True_], ["a", "c"]),
])
def test_where_accepts_numpy_booleans(answers, expected):
    answer = iter(answers)
    assert VexoSeq(["a", "b", "c"]).where(lambda x: next(answer)).list() == expected


@pytest.mark.parametrize("result, name", [(1, "int"), (0, "int"), (None, "NoneType"), ([1], "list"),
                                          (np.int64(1), "int64")])
def test_where_rejects_results_that_are_not_truth_flags(result, name):
    with pytest.raises(TypeError) as info:
        VexoSeq([1, 2]).where(lambda x: result)
    assert str(info.value) == f"'{name}' object cannot be converted to 'PyBool'"


def test_bad_predicate_result_releases_everything(refcounts, no_leak):
    items = [object(), object(), object()]
    bad = object()
    answers = {id(items[0]): True, id(items[1]): True, id(items[2]): bad}
    counts = refcounts(bad, *items)
    with pytest.raises(TypeError, match="'object' object cannot be converted to 'PyBool'"):
        VexoSeq(items).where(lambda x: answers[id(x)])
    counts.unchanged()
    no_leak(lambda: VexoSeq(items).where(lambda x: answers[id(x)]), raises=TypeError, repeat=200)


@pytest.mark.parametrize("method", ["select", "where"])
def test_callable_exception_propagates_unchanged_and_releases(method, refcounts, no_leak):
    raised = []
    made = object()
    items = [object(), object(), object(), object()]
    calls = []

    def f(x):
        calls.append(x)
        if len(calls) == 3:
            raised[:] = [ValueError("third")]
            raise raised[-1]
        return made if method == "select" else True

    counts = refcounts(made, *items)
    with pytest.raises(ValueError) as info:
        getattr(VexoSeq(items), method)(f)
    assert info.value is raised.pop()
    assert calls == items[:3]
    del info
    calls.clear()
    counts.unchanged()

    def run():
        calls.clear()
        getattr(VexoSeq(items), method)(f)

    no_leak(run, raises=ValueError, repeat=200)


@pytest.mark.parametrize("method", ["select", "where"])
def test_non_callable_fails_only_when_called(method):
    assert getattr(VexoSeq([]), method)(None).list() == []
    assert getattr(VexoSeq([]), method)(5).list() == []
    with pytest.raises(TypeError, match="not callable"):
        getattr(VexoSeq([1]), method)(5)


@pytest.mark.parametrize("method", ["select", "where"])
def test_callable_may_reenter_shared_but_not_skip(method):
    seq = VexoSeq([1, 2])
    inner = []

    def f(x):
        inner.append(seq.select(lambda y: y).list())
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            seq.skip(1)
        return True

    getattr(seq, method)(f)
    assert inner == [[1, 2], [1, 2]]
    # Access was released: exclusive access works again afterwards.
    seq.skip(1)


def test_advanced_receiver_is_walked_from_the_start(advanced):
    assert advanced.select(lambda x: x).list() == [1, 2, 3, 4, 5]
    assert advanced.where(lambda x: x > 0).list() == [1, 2, 3, 4, 5]


@pytest.mark.parametrize("call, message", [
    (lambda s: s.select(), "VexoSeq.select() missing 1 required positional argument: 'func'"),
    (lambda s: s.select(abs, abs), "VexoSeq.select() takes 1 positional arguments but 2 were given"),
    (lambda s: s.where(abs, predicate=abs), "VexoSeq.where() got multiple values for argument 'predicate'"),
    (lambda s: s.where(pred=abs), "VexoSeq.where() got an unexpected keyword argument 'pred'"),
])
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as info:
        call(VexoSeq([1]))
    assert str(info.value) == message


def test_keyword_arguments():
    assert VexoSeq([1]).select(func=str).list() == ["1"]
    assert VexoSeq([1]).where(predicate=lambda x: True).list() == [1]


# --- a receiver that dies as select or where returns ----------------------------------
# `VexoSeq(xs).where(f)` may hand the snapshot's references over to the walk
# (see Handover): nothing a program can see may differ from a receiver that
# outlives the call, however the items are held and whatever runs midway.

import functools
import gc
import sys

from dying_rows import CASE_IDS, CASES, assert_seen_alike, make_rows

FUNCS = {
    "select": lambda r: r.v,
    "where": lambda r: r.v % 3 == 0,
}


@pytest.mark.parametrize("name", FUNCS)
@pytest.mark.parametrize("n, watch_at, held, raising", CASES, ids=CASE_IDS)
def test_a_dying_receiver_is_seen_as_any_other(name, n, watch_at, held, raising):
    assert_seen_alike(name, (FUNCS[name],), n, watch_at, held, raising)


def test_a_receiver_that_lives_on_keeps_its_items():
    rows = make_rows(300)
    counts = [sys.getrefcount(x) for x in rows]
    seq = VexoSeq(rows)
    for name, f in FUNCS.items():
        getattr(seq, name)(f)
        getattr(VexoSeq, name)(seq, f)
    assert seq.list() == rows
    del seq
    assert [sys.getrefcount(x) for x in rows] == counts


def test_a_dying_receiver_under_a_profiler_is_seen_as_any_other():
    calls = []
    rows = make_rows(300)
    counts = [sys.getrefcount(x) for x in rows]
    sys.setprofile(lambda frame, event, arg: calls.append(event))
    try:
        kept = VexoSeq(rows).where(FUNCS["where"]).list()
    finally:
        sys.setprofile(None)
    assert "c_call" in calls and len(kept) == 100
    del kept
    assert [sys.getrefcount(x) for x in rows] == counts


@pytest.mark.parametrize("name", FUNCS)
def test_a_sequence_held_by_nothing_but_a_callable_keeps_its_items(name):
    rows = make_rows(300)
    counts = [sys.getrefcount(x) for x in rows]
    again = functools.partial(getattr(VexoSeq, name), VexoSeq(rows))
    first, second = again(FUNCS[name]).list(), again(FUNCS[name]).list()
    assert first == second
    del again, first, second
    gc.collect()
    assert [sys.getrefcount(x) for x in rows] == counts
