import gc
import sys

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from key_mixes import key_lists, keyed_by, model_join, outcome

from vexo import VexoSeq


def ident(x):
    return x


class Recorder:
    """Key functions that log their calls as (side, item)."""

    def __init__(self, key=ident):
        self.log = []
        self.key = key

    def side(self, name):
        def key_func(x):
            self.log.append((name, x))
            return self.key(x)

        return key_func


# ---------------------------------------------------------------------------
# Main paths
# ---------------------------------------------------------------------------


def test_pairs_matching_items_by_outer_then_inner_order():
    result = VexoSeq([1, 2, 3]).join([2, 3, 3, 4], ident, ident)
    assert result.list() == [(2, 2), (3, 3), (3, 3)]
    assert all(type(pair) is tuple for pair in result.list())


def test_duplicates_on_both_sides_give_every_combination():
    outer = [("a", 1), ("b", 2), ("a", 3)]
    inner = [("a", "x"), ("c", "y"), ("a", "z")]
    first = lambda p: p[0]  # noqa: E731
    assert VexoSeq(outer).join(inner, first, first).list() == [
        (("a", 1), ("a", "x")),
        (("a", 1), ("a", "z")),
        (("a", 3), ("a", "x")),
        (("a", 3), ("a", "z")),
    ]


def test_every_inner_key_before_the_first_outer_key():
    rec = Recorder()
    VexoSeq([1, 2]).join((3, 1, 4), rec.side("outer"), rec.side("inner"))
    assert rec.log == [("inner", 3), ("inner", 1), ("inner", 4), ("outer", 1), ("outer", 2)]


@pytest.mark.parametrize(
    "outer, inner, expected_log",
    [
        ([1, 2], [], [("outer", 1), ("outer", 2)]),
        ([], [1, 2], [("inner", 1), ("inner", 2)]),
    ],
)
def test_empty_side_still_keys_the_other(outer, inner, expected_log):
    rec = Recorder()
    assert VexoSeq(outer).join(inner, rec.side("outer"), rec.side("inner")).list() == []
    assert rec.log == expected_log


@pytest.mark.parametrize(
    "outer_key, inner_key, matches",
    [
        (1, 1.0, False),
        (1, True, False),
        ([1, 2], [1, 2], True),  # unhashable, equal repr
        ("1", 1, False),
        (2**80, 2**80, True),
    ],
)
def test_keys_match_by_repr_text(outer_key, inner_key, matches):
    result = VexoSeq(["o"]).join(["i"], lambda x: outer_key, lambda x: inner_key).list()
    assert result == ([("o", "i")] if matches else [])


def test_unprintable_keys_of_one_type_match(monkeypatch):
    class BadRepr:
        def __repr__(self):
            raise ValueError("no repr")

    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: reported.append(report.exc_type))
    result = VexoSeq([1]).join([2, 3], lambda x: BadRepr(), lambda x: BadRepr()).list()
    assert result == [(1, 2), (1, 3)] and reported == [ValueError] * 3


@pytest.mark.parametrize(
    "make_other",
    [
        lambda: [1, 2, 3, 4, 5],
        lambda: (1, 2, 3, 4, 5),
        lambda: type("L", (list,), {"__iter__": lambda self: iter([9])})([1, 2, 3, 4, 5]),
        lambda: type("T", (tuple,), {})((1, 2, 3, 4, 5)),
        lambda: VexoSeq([1, 2, 3, 4, 5]).skip(3),
    ],
)
def test_other_kinds_contribute_all_their_items(make_other, advanced):
    result = advanced.join(make_other(), ident, ident).list()
    assert result == [(i, i) for i in range(1, 6)]


def test_receiver_joined_with_itself():
    s = VexoSeq([1, 2, 1])
    assert s.join(s, ident, ident).list() == [(1, 1), (1, 1), (2, 2), (1, 1), (1, 1)]
    assert s.list() == [1, 2, 1]


# ---------------------------------------------------------------------------
# Errors
# ---------------------------------------------------------------------------


def _gen():
    yield 1


@pytest.mark.parametrize("other", [{1: 1}, "12", None, range(3), {1}, _gen(), 5])
def test_invalid_other_raises_before_any_key_function(other):
    rec = Recorder()
    with pytest.raises(TypeError) as caught:
        VexoSeq([1]).join(other, rec.side("outer"), rec.side("inner"))
    assert str(caught.value) == "Expected VexoSeq, list, or tuple" and type(caught.value) is TypeError
    assert rec.log == []


def test_raising_inner_key_never_calls_outer(no_leak):
    calls = []

    def inner(x):
        if x == 2:
            raise ArithmeticError(x)
        return x

    with pytest.raises(ArithmeticError):
        VexoSeq([1, 2]).join([1, 2, 3], calls.append, inner)
    assert calls == []
    items = [object() for _ in range(4)]
    no_leak(lambda: VexoSeq(items).join(items, ident, lambda x: 1 / (x is not items[2])), raises=ZeroDivisionError)


def test_raising_outer_key_releases_pairs_made_so_far(refcounts, no_leak):
    items = [object() for _ in range(4)]
    snap = refcounts(*items)

    def outer(x):
        if x is items[2]:
            raise LookupError("outer")
        return 0

    with pytest.raises(LookupError, match="outer"):
        VexoSeq(items).join(items, outer, lambda x: 0)
    snap.unchanged()
    no_leak(lambda: VexoSeq(items).join(items, outer, lambda x: 0), raises=LookupError)


def test_non_callable_key_funcs():
    assert VexoSeq([]).join([], 1, 2).list() == []
    with pytest.raises(TypeError, match="not callable"):
        VexoSeq([1]).join([], 1, 2)
    with pytest.raises(TypeError, match="not callable"):
        VexoSeq([]).join([1], 1, 2)


def test_binding_names_missing_parameter():
    with pytest.raises(TypeError) as caught:
        VexoSeq([1]).join([1], inner_key_func=ident)
    assert str(caught.value) == "VexoSeq.join() missing 1 required positional argument: 'outer_key_func'"


# ---------------------------------------------------------------------------
# Re-entrance and references
# ---------------------------------------------------------------------------


def test_key_functions_may_use_the_receiver():
    s = VexoSeq([1, 2])
    result = s.join([2], lambda x: s.list()[x - 1], lambda x: s.join([], ident, ident).list() or x)
    assert result.list() == [(2, 2)]
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        s.join([1], ident, lambda x: s.skip(1))


def test_no_leaks_on_success(no_leak, refcounts):
    items = [object() for _ in range(60)]
    snap = refcounts(*items)
    no_leak(lambda: VexoSeq(items).join(items, lambda x: id(x) % 5, lambda x: id(x) % 5).list())
    no_leak(lambda: VexoSeq(items).join(VexoSeq(items), lambda x: [1], lambda x: [1]))
    snap.unchanged()


# ---------------------------------------------------------------------------
# Against a model that matches by key text
# ---------------------------------------------------------------------------


@settings(max_examples=300, deadline=None)
@given(st.data())
def test_pairs_as_by_key_text(data):
    # Plain keys on both sides are matched without their texts until a key of
    # another kind arrives on either side; pairs, every user repr() call,
    # report and key function call must be those of matching by text.
    inner_keys = data.draw(key_lists(), label="inner keys")
    outer_keys = data.draw(st.one_of(key_lists(), st.permutations(inner_keys)), label="outer keys")
    fail_at = data.draw(st.one_of(st.none(), st.tuples(st.sampled_from(["outer", "inner"]), st.integers(0, 12))))
    side, at = fail_at or (None, None)
    outer_key = keyed_by(outer_keys, "outer", at if side == "outer" else None)
    inner_key = keyed_by(inner_keys, "inner", at if side == "inner" else None)
    outer, inner = list(range(len(outer_keys))), list(range(len(inner_keys)))
    got = outcome(lambda: VexoSeq(outer).join(inner, outer_key, inner_key).list())
    assert got == outcome(lambda: model_join(len(outer), len(inner), outer_key, inner_key))


@pytest.mark.parametrize("outer_tail", [[], [2], [[]]], ids=["strs", "int", "list"])
def test_equal_strs_of_distinct_objects_match(outer_tail):
    inner = ["".join(["k", s]) for s in ("a", "é", "😀", "\udc80")]
    outer = ["".join(["k", s]) for s in ("😀", "a", "x", "\udc80")] + outer_tail
    pairs = VexoSeq(outer).join(inner, ident, ident).list()
    assert pairs == [(o, i) for o in outer for i in inner if o == i]
    assert len(pairs) == 3


# ---------------------------------------------------------------------------
# Outer keys answered ahead of their lookups
# ---------------------------------------------------------------------------

EVENTS = []


class Row:
    __slots__ = ("n", "k")

    def __init__(self, n, k):
        self.n, self.k = n, k


class Renumbering:
    """A row whose key is a property: reading it renumbers the rows after it."""

    def __init__(self, rows, n):
        self.rows, self.n = rows, n

    @property
    def k(self):
        EVENTS.append(("property", self.n))
        for row in self.rows[self.n + 1:]:
            row.k = (row.k + 1) % CUSTOMERS
        return 0


class ReprRenumbers:
    """A key whose repr() (asked once the index is keyed by texts) renumbers
    the rows after its own."""

    def __init__(self, rows, n):
        self.rows, self.n = rows, n

    def __repr__(self):
        EVENTS.append(("repr", self.n))
        for row in self.rows[self.n + 1:]:
            row.k = (row.k + 1) % CUSTOMERS
        return "0"


CUSTOMERS = 7


def property_midway(rows):
    rows[5] = Renumbering(rows, 5)


def key_with_a_repr_midway(rows):
    rows[5].k = ReprRenumbers(rows, 5)


def collection_midway(rows):
    # A collection made due by the pairs of some row renumbers the rows in
    # its callback; the next row's key must see that.
    def renumber(phase, info):
        if phase == "start" and not EVENTS:
            EVENTS.append(("collected",))
            for row in rows:
                row.k = (row.k + 1) % CUSTOMERS

    gc.collect()
    gc.callbacks.append(renumber)
    gc.set_threshold(10)
    return lambda: gc.callbacks.remove(renumber)


@pytest.fixture
def gc_thresholds():
    saved = gc.get_threshold()
    yield
    gc.set_threshold(*saved)


@pytest.mark.parametrize("midway", [property_midway, key_with_a_repr_midway, collection_midway])
@pytest.mark.parametrize("n", [20, 600])
def test_what_runs_midway_is_seen_by_the_outer_keys_after_it(midway, n, gc_thresholds):
    customers = [(i, f"c{i}") for i in range(CUSTOMERS)]

    def outcome(key):
        rows = [Row(i, i % CUSTOMERS) for i in range(n)]
        EVENTS.clear()
        undo = midway(rows)
        try:
            pairs = VexoSeq(rows).join(customers, key, lambda c: c[0]).list()
        finally:
            if undo:
                undo()
        return [(o.n, c[0]) for o, c in pairs], list(EVENTS)

    expected = outcome(lambda r, _=None: r.k)  # a default keeps it from being answered without a call
    assert outcome(lambda r: r.k) == expected
    assert expected[1], "nothing ran midway"


@pytest.mark.parametrize("keys", [
    [3, 1, 4, 1, 5, 9, 2, 6] * 40,
    [f"k{i % 13}" for i in range(300)],
    [i % 11 for i in range(150)] + ["k1", 2.5, (1, 2), 7] + [i % 11 for i in range(150)],
    [2**70 + i % 5 for i in range(200)],
], ids=["ints", "strs", "kinds midway", "wide ints"])
def test_keys_answered_ahead_pair_as_called_ones(keys, refcounts):
    inner = [(k, i) for i, k in enumerate(keys[::7])] + [("k1", "s"), (2.5, "f"), ((1, 2), "t")]
    rows = [(i, k) for i, k in enumerate(keys)]
    snap = refcounts(*rows, *inner, *keys)
    expected = VexoSeq(rows).join(inner, lambda r, _=None: r[1], lambda c: c[0]).list()
    assert VexoSeq(rows).join(inner, lambda r: r[1], lambda c: c[0]).list() == expected
    assert len(expected) > len(rows)
    del expected
    snap.unchanged()
