import pytest

from vexo import VexoSeq


def test_builds_dict_in_first_key_order():
    result = VexoSeq([1, 2, 3]).to_dict(lambda x: x % 2, lambda x: x * 10)
    assert type(result) is dict and list(result.items()) == [(1, 30), (0, 20)]


def test_empty_calls_nothing():
    assert VexoSeq([]).to_dict(None, None) == {}


@pytest.mark.parametrize("first, later", [(1, 1.0), (True, 1), (1.0, True)])
def test_equal_keys_keep_first_key_object_and_last_value(first, later):
    keys = iter([first, later])
    result = VexoSeq(["a", "b"]).to_dict(lambda x: next(keys), lambda x: x)
    ((key, value),) = result.items()
    assert key is first and type(key) is type(first) and value == "b"


def test_calls_interleave_per_item():
    log = []
    VexoSeq([1, 2]).to_dict(lambda x: log.append(("k", x)) or x, lambda x: log.append(("v", x)) or x)
    assert log == [("k", 1), ("v", 1), ("k", 2), ("v", 2)]


def test_advanced_receiver_contributes_all_items(advanced):
    assert advanced.to_dict(lambda x: x, lambda x: -x) == {1: -1, 2: -2, 3: -3, 4: -4, 5: -5}


def test_keyword_arguments_and_binding_error():
    assert VexoSeq([1]).to_dict(value_func=str, key_func=abs) == {1: "1"}
    with pytest.raises(TypeError) as caught:
        VexoSeq([1]).to_dict()
    assert str(caught.value) == "VexoSeq.to_dict() missing 2 required positional arguments: 'key_func' and 'value_func'"


# ---------------------------------------------------------------------------
# Errors: the exception propagates, nothing is left behind
# ---------------------------------------------------------------------------


class HashRaises:
    def __hash__(self):
        raise ArithmeticError("hash")


class EqRaises:
    def __hash__(self):
        return 1

    def __eq__(self, other):
        raise LookupError("eq")


def test_unhashable_key_fails_after_both_calls():
    log = []
    with pytest.raises(TypeError, match="unhashable"):
        VexoSeq([1]).to_dict(lambda x: log.append("k") or [x], lambda x: log.append("v"))
    assert log == ["k", "v"]


def test_raising_key_func_skips_value_func():
    log = []

    def key_func(x):
        if x == 2:
            raise ValueError("key")
        return x

    with pytest.raises(ValueError, match="key"):
        VexoSeq([1, 2, 3]).to_dict(key_func, log.append)
    assert log == [1]


@pytest.mark.parametrize(
    "key_func, value_func, error",
    [
        (lambda x: x, lambda x: 1 // (x - 2), ZeroDivisionError),  # value_func raises on the third item
        (lambda x: x if x < 2 else HashRaises(), lambda x: x, ArithmeticError),
        (lambda x: EqRaises(), lambda x: x, LookupError),
        (lambda x: x if x < 2 else {}, lambda x: x, TypeError),
        (5, lambda x: x, TypeError),
    ],
)
def test_failures_release_everything(key_func, value_func, error, refcounts, no_leak):
    items = [0, 1, 2, 3]
    snap = refcounts(key_func, value_func)
    with pytest.raises(error):
        VexoSeq(items).to_dict(key_func, value_func)
    snap.unchanged()
    no_leak(lambda: VexoSeq(items).to_dict(key_func, value_func), raises=error)


def test_callables_may_use_the_receiver():
    s = VexoSeq([1, 2])
    assert s.to_dict(lambda x: x, lambda x: s.to_dict(str, str)) == {1: {"1": "1", "2": "2"}, 2: {"1": "1", "2": "2"}}
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        s.to_dict(lambda x: s.skip(1), str)


def test_no_leaks_on_success(no_leak, refcounts):
    items = [object() for _ in range(50)]
    snap = refcounts(*items)
    no_leak(lambda: VexoSeq(items).to_dict(id, lambda x: x))
    snap.unchanged()
