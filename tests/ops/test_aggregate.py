import weakref

import pytest

from vexo import VexoSeq


def recording(fn):
    calls = []

    def wrapped(acc, item):
        calls.append((acc, item))
        return fn(acc, item)

    return wrapped, calls


@pytest.mark.parametrize(
    "items,args,kwargs,result,calls",
    [
        ([1, 2, 3, 4], (), {}, 10, [(1, 2), (3, 3), (6, 4)]),
        ([1, 2, 3, 4], (100,), {}, 110, [(100, 1), (101, 2), (103, 3), (106, 4)]),
        ([1, 2, 3, 4], (), {"seed": 100}, 110, [(100, 1), (101, 2), (103, 3), (106, 4)]),
        ([1, 2, 3, 4], (None,), {}, 10, [(1, 2), (3, 3), (6, 4)]),
        ([1, 2, 3, 4], (), {"seed": None}, 10, [(1, 2), (3, 3), (6, 4)]),
        ([5], (), {}, 5, []),
        ([5], (1,), {}, 6, [(1, 5)]),
        ([0, 0], (), {}, 0, [(0, 0)]),  # a falsy seed is still a seed only when not None
        ([3], (0,), {}, 3, [(0, 3)]),
    ],
)
def test_fold(items, args, kwargs, result, calls):
    add, seen = recording(lambda a, x: a + x)
    assert VexoSeq(items).aggregate(add, *args, **kwargs) == result
    assert seen == calls


def test_accumulator_is_the_first_argument_and_results_are_not_copied():
    assert VexoSeq(["a", "b"]).aggregate(lambda a, x: x + a) == "ba"
    marker = object()
    assert VexoSeq([1, 2]).aggregate(lambda a, x: marker) is marker
    only = object()
    assert VexoSeq([only]).aggregate(None) is only  # never called


def test_pointer_is_ignored(advanced):
    assert advanced.aggregate(lambda a, x: a + x) == 15


@pytest.mark.parametrize("args", [(lambda a, x: a,), (lambda a, x: a, 0), ("not callable",), ("not callable", 0)])
def test_empty_sequence_is_refused_before_func(args):
    with pytest.raises(ValueError, match="^Cannot aggregate an empty sequence$"):
        VexoSeq([]).aggregate(*args)


@pytest.mark.parametrize("items,args", [([1, 2], ()), ([1], (0,))])
def test_non_callable_func_fails_at_first_call(items, args):
    with pytest.raises(TypeError, match="not callable"):
        VexoSeq(items).aggregate(42, *args)


def test_raising_func_propagates_and_releases_accumulator(no_leak):
    class Acc:
        pass

    produced = []
    error = ValueError("second call")

    def func(acc, item):
        if produced:
            del acc  # the traceback keeps this frame; only the operator may hold it
            raise error
        produced.append(weakref.ref(made := Acc()))
        return made

    with pytest.raises(ValueError) as info:
        VexoSeq([1, 2, 3, 4]).aggregate(func)
    assert info.value is error
    assert produced[0]() is None
    assert len(produced) == 1

    def fail(acc, item):
        raise ValueError(item)

    no_leak(lambda: VexoSeq([object(), object(), object()]).aggregate(fail), raises=ValueError)


def test_references_are_balanced(refcounts, no_leak):
    items = [object(), object(), object()]
    seed = object()
    snap = refcounts(*items, seed)
    seq = VexoSeq(items)
    seq.aggregate(lambda a, x: x, seed)
    seq.aggregate(lambda a, x: a)
    no_leak(lambda: seq.aggregate(lambda a, x: [a, x], seed))
    del seq
    snap.unchanged()


def test_func_may_reenter_the_same_sequence():
    seq = VexoSeq([1, 2, 3])
    assert seq.aggregate(lambda a, x: a + seq.len() + x) == 1 + 3 + 2 + 3 + 3

    def skipping(a, x):
        seq.skip(1)

    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        seq.aggregate(skipping)


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda s: s.aggregate(), "VexoSeq.aggregate() missing 1 required positional argument: 'func'"),
        (
            lambda s: s.aggregate(max, 1, 2),
            "VexoSeq.aggregate() takes from 1 to 2 positional arguments but 3 were given",
        ),
        (lambda s: s.aggregate(max, func=max), "VexoSeq.aggregate() got multiple values for argument 'func'"),
        (lambda s: s.aggregate(max, start=1), "VexoSeq.aggregate() got an unexpected keyword argument 'start'"),
    ],
)
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as info:
        call(VexoSeq([1]))
    assert str(info.value) == message


def test_keyword_func():
    assert VexoSeq([2, 3]).aggregate(func=lambda a, x: a * x, seed=4) == 24
