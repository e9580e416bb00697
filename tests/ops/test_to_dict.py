import pytest

import dying_rows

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


# ---------------------------------------------------------------------------
# Pairs answered ahead of their insertion
# ---------------------------------------------------------------------------
# Functions read natively may be answered for a run of items before any of
# them goes in. What user code does midway (a property, a key's __hash__, a
# replaced value's __del__) may change the items after it: each must still
# be read after it, as the loop a programmer writes reads them.

EVENTS = []


class Pair:
    __slots__ = ("k", "v")

    def __init__(self, k, v):
        self.k, self.v = k, v


def renumber_from(rows, start):
    """Gives every row from `start` on new keys and values."""
    EVENTS.append(("renumber", start))
    for row in rows[start:]:
        row.k, row.v = row.k + 1000, row.v + 1000


class Acting(Pair):
    """Its v is a property: reading it runs `action`, for its answer."""

    __slots__ = ("action",)

    def __init__(self, k, action):
        self.k, self.action = k, action

    @property
    def v(self):
        return self.action()


class HashingKey:
    """A key whose hash renumbers the rows after its own."""

    def __init__(self, rows, at):
        self.rows, self.at = rows, at

    def __hash__(self):
        renumber_from(self.rows, self.at + 1)
        return 7


class Dying:
    """A value whose release renumbers the rows after the one that replaced it."""

    def __init__(self, rows, at):
        self.rows, self.at = rows, at

    def __del__(self):
        renumber_from(self.rows, self.at + 1)


class NamedKey:
    """A key that logs its own death."""

    def __init__(self, n):
        self.n = n

    def __hash__(self):
        return self.n

    def __del__(self):
        EVENTS.append(("del key", self.n))


def property_midway(rows):
    rows[5] = Acting(5, lambda: renumber_from(rows, 6) or "from the property")


def hashing_key_midway(rows):
    rows[5].k = HashingKey(rows, 5)


def replaced_value_dies(rows):
    # Row 5's value is made by a real call; row 7 has the same key, so
    # inserting it releases that value, whose death renumbers the rows
    # after row 7.
    rows[5] = Acting(5, lambda: Dying(rows, 7))
    rows[7].k = 5


def key_dies_in_a_call(rows):
    # Row 6's key is held by the row alone once row 5's property replaces
    # it: it dies there and then.
    def replace():
        EVENTS.append(("replacing key", 6))
        rows[6].k = 6
        EVENTS.append(("replaced key", 6))
        return "from the property"

    rows[6].k = NamedKey(6)
    rows[5] = Acting(5, replace)


@pytest.mark.parametrize("midway", [property_midway, hashing_key_midway, replaced_value_dies, key_dies_in_a_call])
@pytest.mark.parametrize("n", [20, 600])
def test_what_runs_midway_is_seen_by_the_rows_after_it(midway, n):
    def outcome(build):
        rows = [Pair(i, i) for i in range(n)]
        midway(rows)
        EVENTS.clear()
        result = build(rows)
        got = [(k if isinstance(k, int) else type(k).__name__, v if not isinstance(v, Dying) else "dying")
               for k, v in result.items()]
        del result
        return got, list(EVENTS)

    expected = outcome(lambda rows: {r.k: r.v for r in rows})
    assert outcome(lambda rows: VexoSeq(rows).to_dict(lambda r: r.k, lambda r: r.v)) == expected
    assert len(expected[1]) > 0


@pytest.mark.parametrize("n, watch_at, held, raising", dying_rows.CASES, ids=dying_rows.CASE_IDS)
def test_a_dying_receiver_is_seen_as_any_other(n, watch_at, held, raising):
    dying_rows.assert_seen_alike("to_dict", (lambda r: r.n, lambda r: r.v), n, watch_at, held, raising)
