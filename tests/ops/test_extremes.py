import pytest

from vexo import VexoSeq

NAN = float("nan")


class Key:
    """A key that logs every comparison asked of it."""

    log = []

    def __init__(self, name, value):
        self.name, self.value = name, value

    def __lt__(self, other):
        Key.log.append((self.name, "<", other.name))
        return self.value < other.value

    def __gt__(self, other):
        Key.log.append((self.name, ">", other.name))
        return self.value > other.value


@pytest.fixture
def keyed():
    Key.log = []
    keys = {name: Key(name, value) for name, value in [("a", 3), ("b", 1), ("c", 2), ("d", 1), ("e", 3)]}
    return list(keys), keys


@pytest.mark.parametrize(
    "method,winner,comparisons",
    [
        ("min_by", "b", [("b", "<", "a"), ("c", "<", "b"), ("d", "<", "b"), ("e", "<", "b")]),
        ("max_by", "a", [("b", ">", "a"), ("c", ">", "a"), ("d", ">", "a"), ("e", ">", "a")]),
    ],
)
def test_one_pass_new_key_on_the_left_earliest_tie_wins(keyed, method, winner, comparisons):
    items, keys = keyed
    called = []

    def key(item):
        called.append(item)
        return keys[item]

    assert getattr(VexoSeq(items), method)(key) is items[items.index(winner)]
    assert called == items
    assert Key.log == comparisons


@pytest.mark.parametrize(
    "items,key,smallest,largest",
    [
        (["a", "bb", "cc", "d"], len, "a", "bb"),
        ([30, 10, 20], lambda x: x, 10, 30),
        (["x", "y", "z"], lambda x: {"x": NAN, "y": 1.0, "z": 0.0}[x], "x", "x"),
        (["p", "q"], lambda x: {"p": 0.0, "q": -0.0}[x], "p", "p"),
    ],
)
def test_results(items, key, smallest, largest):
    seq = VexoSeq(items)
    assert seq.min_by(key) == smallest
    assert seq.max_by(key) == largest


class SubFloat(float):
    pass


MIXED_KEYS = [
    [3, 1.0, True, 1, 2**40, -(2**70), 0.5],
    [2**30, 2**30 - 1, -(2**30), 2**31, -(2**31)],
    [0.0, -0.0, 0, False, -0.0],
    [NAN, 2.0, NAN, -1.0, 5],
    [1.5, SubFloat(1.5), SubFloat(0.25), 2**53 + 1, float(2**53), 2**53],
]


@pytest.mark.parametrize("keys", MIXED_KEYS)
def test_numeric_keys_match_the_builtins(keys):
    # Built-in min/max with a key ask the same question (new key on the
    # left, strict) of the same objects, so they pick the same index.
    seq = VexoSeq(list(range(len(keys))))
    assert seq.min_by(keys.__getitem__) == min(range(len(keys)), key=keys.__getitem__)
    assert seq.max_by(keys.__getitem__) == max(range(len(keys)), key=keys.__getitem__)


def test_equal_keys_return_the_earliest_object():
    first, second = [1], [1]
    assert VexoSeq([first, second]).min_by(len) is first
    assert VexoSeq([first, second]).max_by(len) is first


@pytest.mark.parametrize("method", ["min_by", "max_by"])
def test_empty_and_single(method):
    assert getattr(VexoSeq([]), method)("not callable") is None
    calls = []

    class NoCompare:
        def __lt__(self, other):
            raise AssertionError("compared")

        __gt__ = __lt__

    only = object()
    assert getattr(VexoSeq([only]), method)(lambda x: calls.append(x) or NoCompare()) is only
    assert calls == [only]


@pytest.mark.parametrize("method", ["min_by", "max_by"])
def test_pointer_is_ignored(advanced, method):
    assert getattr(advanced, method)(lambda x: -x) == (5 if method == "min_by" else 1)


class Verdict:
    """A comparison result whose truth test is the point."""

    def __init__(self, truth):
        self.truth = truth

    def __bool__(self):
        if isinstance(self.truth, BaseException):
            raise self.truth
        return self.truth


class Odd:
    def __init__(self, verdict):
        self.verdict = verdict

    def __lt__(self, other):
        return self.verdict

    __gt__ = __lt__


@pytest.mark.parametrize("method", ["min_by", "max_by"])
def test_truth_test_of_comparison(method):
    items = ["first", "second"]
    # A raising truth test counts as false; no exception escapes.
    keys = {"first": Odd(None), "second": Odd(Verdict(ValueError("truth")))}
    assert getattr(VexoSeq(items), method)(keys.get) == "first"
    # Any truthy result wins, not only True.
    keys = {"first": Odd(None), "second": Odd(1)}
    assert getattr(VexoSeq(items), method)(keys.get) == "second"


@pytest.mark.parametrize("method", ["min_by", "max_by"])
def test_raising_comparison_propagates(method, refcounts, no_leak):
    keys = [1, "two", 3]
    snap = refcounts(*keys)
    seq = VexoSeq([0, 1, 2])
    keyed = []

    def key(i):
        keyed.append(i)
        return keys[i]

    with pytest.raises(TypeError, match="not supported"):
        getattr(seq, method)(key)
    assert keyed == [0, 1]
    no_leak(lambda: getattr(seq, method)(key), raises=TypeError)
    del seq, keyed
    snap.unchanged()


@pytest.mark.parametrize("method", ["min_by", "max_by"])
def test_raising_key_selector_propagates_unchanged(method, refcounts, no_leak):
    best_key = object.__new__(Key)
    best_key.name, best_key.value = "k", 0
    snap = refcounts(best_key)
    keyed = []

    def key(x):
        keyed.append(x)
        if x == 2:
            raise LookupError(x)
        return best_key

    with pytest.raises(LookupError) as info:
        getattr(VexoSeq([1, 2, 3]), method)(key)
    assert info.value.args == (2,)
    assert keyed == [1, 2]
    no_leak(lambda: getattr(VexoSeq([1, 2, 3]), method)(key), raises=LookupError)
    snap.unchanged()


@pytest.mark.parametrize("method", ["min_by", "max_by"])
def test_non_callable_selector(method):
    with pytest.raises(TypeError, match="not callable"):
        getattr(VexoSeq([1]), method)(3)


def test_result_references_are_balanced(refcounts):
    items = [object(), object(), object()]
    snap = refcounts(*items)
    seq = VexoSeq(items)
    assert seq.min_by(id) is min(items, key=id)
    assert seq.max_by(id) is max(items, key=id)
    del seq
    snap.unchanged()


def test_key_selector_may_reenter():
    seq = VexoSeq([3, 1, 2])
    assert seq.min_by(lambda x: -seq.list().index(x)) == 2
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        seq.max_by(lambda x: seq.skip(1))


def test_binding_errors():
    with pytest.raises(TypeError, match=r"^VexoSeq.min_by\(\) missing 1 required positional argument: 'key_selector'$"):
        VexoSeq([1]).min_by()
    assert VexoSeq([1, 2]).max_by(key_selector=abs) == 2
