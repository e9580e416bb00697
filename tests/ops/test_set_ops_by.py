import pytest

from vexo import VexoSeq

from eq_probes import BadTruthEq, Logged as Key, RaisingEq, ids


class Counting:
    """A key selector that records the items it is called with."""

    def __init__(self, fn=lambda x: x):
        self.fn, self.calls = fn, []

    def __call__(self, x):
        self.calls.append(x)
        return self.fn(x)


def keyed(layout, log):
    """'a1 b2' -> items 'a', 'b' and a selector giving Key(tag, value) afresh per call."""
    words = layout.split()
    values = {w[0]: int(w[1:]) for w in words}
    return [w[0] for w in words], Counting(lambda tag: Key(tag, values[tag], log))


def parity(x):
    return x % 2


# --- results and key selector calls ---------------------------------------------


def test_distinct_by_keeps_first_item_per_key():
    select = Counting(lambda s: s[0])
    assert VexoSeq(["apple", "avocado", "banana", "blue", "cherry"]).distinct_by(select).list() == [
        "apple",
        "banana",
        "cherry",
    ]
    assert len(select.calls) == 5


@pytest.mark.parametrize(
    "method, receiver, other, calls, expected",
    [
        ("except_by", [1, 2, 3, 4], [2], [2, 1, 2, 3, 4, 1, 3], [1]),
        ("intersect_by", [1, 2, 3, 4], [2], [2, 1, 2, 3, 4, 2, 4], [2]),
        ("union_by", [1, 2], [3, 4], [1, 2, 3, 4], [1, 2]),
        ("union_by", [2], [4, 3, 5], [2, 4, 3, 5], [2, 3]),
        ("union_by", [], [4, 3, 5], [4, 3, 5], [4, 3]),
        ("except_by", [1, 2, 3], [], [1, 2, 3, 1, 2, 3], [1, 2]),
        ("intersect_by", [1, 2, 3], [], [1, 2, 3], []),
        ("except_by", [3, 5], [1, 1, 1], [1, 1, 1, 3, 5], []),
        ("intersect_by", [3, 4], [1, 2], [1, 2, 3, 4, 3, 4], [3, 4]),
        ("intersect_by", [3, 4, 6], [2], [2, 3, 4, 6, 4, 6], [4]),
        ("except_by", [1], [2], [2, 1], [1]),
    ],
)
def test_two_sequence_results_and_calls(method, receiver, other, calls, expected):
    select = Counting(parity)
    assert getattr(VexoSeq(receiver), method)(other, select).list() == expected
    assert select.calls == calls


@pytest.mark.parametrize(
    "call",
    [
        lambda f: VexoSeq([1]).distinct_by(f),
        lambda f: VexoSeq([]).distinct_by(f),
        lambda f: VexoSeq([1]).union_by([], f),
        lambda f: VexoSeq([]).union_by((2,), f),
        lambda f: VexoSeq([]).except_by([], f),
        lambda f: VexoSeq([]).intersect_by([], f),
    ],
)
def test_selector_not_called_below_two_items(call):
    assert len(call(None).list()) <= 1


@pytest.mark.parametrize(
    "call",
    [
        lambda f: VexoSeq([1, 2]).distinct_by(f),
        lambda f: VexoSeq([1]).union_by([2], f),
        lambda f: VexoSeq([]).except_by([1], f),
        lambda f: VexoSeq([1]).intersect_by([], f),
    ],
)
def test_non_callable_selector_fails_at_first_call(call):
    with pytest.raises(TypeError, match="'NoneType' object is not callable"):
        call(None)


def test_results_hold_items_not_keys():
    items = [[1], [2], [1, 1]]
    assert ids(VexoSeq(items).distinct_by(len)) == [id(items[0]), id(items[2])]
    assert ids(VexoSeq(items).intersect_by([[5]], len)) == [id(items[0])]


def test_unhashable_and_nan_keys():
    assert VexoSeq([1, 2, 3]).distinct_by(lambda x: [x % 2]).list() == [1, 2]
    assert VexoSeq([1, 2, 3]).distinct_by(lambda x: {"k": x > 5}).list() == [1]
    nan = float("nan")
    assert VexoSeq([1, 2, 3]).distinct_by(lambda x: nan).list() == [1, 2, 3]
    assert VexoSeq([1, 2]).intersect_by([3], lambda x: nan).list() == []
    assert VexoSeq([1, 1.0, True, -0.0, 0]).distinct_by(lambda x: x).list() == [1, -0.0]


def test_receiver_read_from_its_first_item(advanced):
    assert advanced.distinct_by(parity).list() == [1, 2]
    assert advanced.except_by(advanced.skip(3), parity).list() == []
    assert advanced.union_by([], lambda x: x).list() == [1, 2, 3, 4, 5]


# --- order of key comparisons ------------------------------------------------------


def test_distinct_by_compares_earlier_key_on_the_left():
    log = []
    items, select = keyed("a1 b2 c1 d3", log)
    assert VexoSeq(items).distinct_by(select).list() == ["a", "b", "d"]
    assert log == [("a", "b"), ("a", "c"), ("a", "d"), ("b", "d")]
    assert select.calls == items


@pytest.mark.parametrize("method, kept", [("except_by", ["a"]), ("intersect_by", ["b", "d"])])
def test_membership_compares_other_key_on_the_left(method, kept):
    log = []
    items, select = keyed("a1 b2 c2 d3 x3 y2 z3", log)
    result = getattr(VexoSeq(items[:4]), method)(items[4:], select)
    assert result.list() == kept
    membership = [("x", "a"), ("y", "a"), ("z", "a"), ("x", "b"), ("y", "b"), ("x", "c"), ("y", "c"), ("x", "d")]
    second_pass = {"except_by": [], "intersect_by": [("b", "c"), ("b", "d")]}[method]
    assert log == membership + second_pass
    candidates = {"except_by": [], "intersect_by": ["b", "c", "d"]}[method]
    assert select.calls == ["x", "y", "z", "a", "b", "c", "d"] + candidates


def test_plain_keys_then_a_user_key_switch_to_pairwise_scans():
    log = []
    special = Key("p", 1, log)
    keys = {"i1": 1, "i2": 2, "p": special, "i1b": 1, "i3": 3}
    result = VexoSeq(list(keys)).distinct_by(lambda name: keys[name])
    assert result.list() == ["i1", "i2", "p", "i3"]
    assert log == [("p", 1), ("p", 2), ("p", 3)]


def test_user_key_probes_every_other_key_in_order():
    log = []
    probe = Key("p", 9, log)
    keys = {"o1": 1, "o2": 1, "o3": "s", "me": probe, "me2": 1}
    result = VexoSeq(["me", "me2"]).except_by(["o1", "o2", "o3"], lambda name: keys[name])
    assert result.list() == ["me"]
    # Duplicate keys of `other` are all scanned for a user key.
    assert log == [("p", 1), ("p", 1), ("p", "s")]


# --- failures ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "call",
    [
        lambda f: VexoSeq([1, 2, 3, 4, 5]).distinct_by(f),
        lambda f: VexoSeq([1, 2]).union_by([3, 4, 5], f),
        lambda f: VexoSeq([3, 4, 5]).except_by([1, 2], f),
        lambda f: VexoSeq([1, 2, 3, 4]).intersect_by([], f),
    ],
)
def test_selector_raising_on_third_call(call, no_leak):
    def f(x):
        f.calls += 1
        if f.calls == 3:
            f.raised = KeyError("third")
            raise f.raised
        return [x]

    f.calls = 0
    with pytest.raises(KeyError) as info:
        call(f)
    assert info.value is f.raised and f.calls == 3

    def again():
        f.calls = 0
        call(f)

    no_leak(again, raises=KeyError)


def test_selector_raising_in_the_second_pass():
    def f(x):
        f.calls += 1
        if f.calls == 5:
            raise OSError("second pass")
        return x

    f.calls = 0
    with pytest.raises(OSError, match="second pass"):
        VexoSeq([1, 2]).except_by([7, 8], f)
    assert f.calls == 5


def test_raising_eq_keys_are_unequal():
    keys = [RaisingEq(), RaisingEq()]
    assert VexoSeq([0, 1]).distinct_by(lambda i: keys[i]).list() == [0, 1]
    assert VexoSeq([0]).intersect_by([1], lambda i: keys[i]).list() == []
    assert VexoSeq([0]).except_by([1], lambda i: keys[i]).list() == [0]


@pytest.mark.parametrize(
    "call",
    [
        lambda f: VexoSeq([1, 2]).distinct_by(f),
        lambda f: VexoSeq([1]).union_by([2], f),
        lambda f: VexoSeq([1]).except_by([2], f),
        lambda f: VexoSeq([1, 2]).intersect_by([3], f),
    ],
)
def test_raising_truth_of_key_comparison(call, no_leak, refcounts):
    key = BadTruthEq()
    items = [object(), object()]
    counts = refcounts(key, *items)
    with pytest.raises(ZeroDivisionError):
        call(lambda x: key)
    counts.unchanged()
    no_leak(lambda: call(lambda x: key), raises=ZeroDivisionError)


@pytest.mark.parametrize(
    "method, message",
    [
        ("except_by", "Expected VexoSeq, list, or tuple for except_by operation"),
        ("intersect_by", "Expected VexoSeq, list, or tuple for intersect_by operation"),
        ("union_by", "Expected VexoSeq, list, or tuple for union_by operation"),
    ],
)
@pytest.mark.parametrize("other", [{1: 2}, None, {3}, range(2)])
def test_invalid_other_before_any_key(method, message, other, no_leak):
    select = Counting()
    with pytest.raises(TypeError) as info:
        getattr(VexoSeq([1, 2, 3]), method)(other, select)
    assert str(info.value) == message and select.calls == []
    no_leak(lambda: getattr(VexoSeq([1, 2]), method)(other, select), raises=TypeError)


def test_binding_errors():
    with pytest.raises(TypeError, match=r"VexoSeq.except_by\(\) missing 1 required positional argument: 'key_selector'"):
        VexoSeq([]).except_by([])
    with pytest.raises(TypeError, match=r"VexoSeq.distinct_by\(\) takes 1 positional arguments but 2 were given"):
        VexoSeq([]).distinct_by(len, len)
    assert VexoSeq([1, 2]).union_by(key_selector=parity, other=[3]).list() == [1, 2]


# --- references and re-entrance -------------------------------------------------------------


def test_keys_and_items_released(refcounts):
    key_a, key_b = "k" * 40, ("t", 1)
    items = [object(), object(), object()]
    keys = {id(items[0]): key_a, id(items[1]): key_b, id(items[2]): key_a}
    counts = refcounts(key_a, key_b, *items)
    for result in (
        VexoSeq(items).distinct_by(lambda x: keys[id(x)]),
        VexoSeq(items).union_by(items, lambda x: keys[id(x)]),
        VexoSeq(items).except_by(items[1:2], lambda x: keys[id(x)]),
        VexoSeq(items).intersect_by(VexoSeq(items), lambda x: keys[id(x)]),
    ):
        del result
    counts.unchanged()


def test_selector_may_use_the_receiver():
    seq = VexoSeq([1, 2, 3])
    assert seq.distinct_by(lambda x: seq.distinct_by(parity).len() + x).list() == [1, 2, 3]

    def busy(x):
        seq.skip(1)

    with pytest.raises(RuntimeError, match="Already borrowed"):
        seq.intersect_by([1], busy)
