"""The set operations against a pure-Python model of the pairwise scans.

Plain values (ints, floats, complex, strings, bytes, None, dates and times,
Decimals, tuples and frozensets of these, objects compared by identity) are
answered by a hash index, anything else by pairwise scans; whichever path
runs, the result (by identity), every call of user code (`__eq__`, key
selectors, tzinfo offsets, `numbers.Rational` hooks), the decimal context's
flags and every exception must be those of the model.
"""
import dataclasses
import datetime as dt
import decimal
import enum
import itertools
import math
import numbers
import typing
from decimal import Decimal

import pytest
from hypothesis import given, settings, strategies as st

from vexo import VexoSeq

NAN = float("nan")
CNAN = complex(NAN, 0)
QNAN = Decimal("NaN")
PLUS1 = dt.timezone(dt.timedelta(hours=1))
UTC = dt.timezone.utc
PLUS1US = dt.timezone(dt.timedelta(microseconds=1))


class Plain:
    """Compared by identity, until a test gives it (or its class) an `__eq__`."""

    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return self.name


@dataclasses.dataclass(eq=False)
class Record:
    x: int


class Colour(enum.Enum):
    RED = 1
    BLUE = 2


def a_function():
    pass


PLAINS = [Plain("plain0"), Plain("plain1"), Plain("plain2")]
IDENTITY = [*PLAINS, Record(1), Colour.RED, Colour.BLUE, a_function, len, math, Plain, None.__class__]

POOL = [
    NAN, float("nan"), -0.0, 0.0, 0, False, 1, 1.0, True, 2, 2.0, None, "", "a", "1",
    2**53, float(2**53), 2**53 + 1, 10**30, float("inf"), (NAN,), (NAN, 1), (1, "a"), (1.0, "a"), (True, "a"),
    ((1,), ()), ((1.0,), ()),
]
# The kinds beyond numbers and strings, each with values equal across types,
# NaNs, and values that must stay apart.
KINDS = {
    "bytes": [b"", b"a", b"1", "a", 1, (b"a", 1)],
    "complex": [1 + 0j, 0j, 1j, CNAN, complex(NAN, 0), complex(2**53, 0), (CNAN,), 1, 1.0, 2**53 + 1],
    "frozenset": [
        frozenset(), frozenset({1}), frozenset({1.0, 2}), frozenset({2, True}), frozenset({NAN}),
        frozenset({"a", b"a"}), frozenset({(1, "a")}), frozenset({frozenset({1})}), (frozenset({1}), 1),
    ],
    "datetime": [
        dt.date(2020, 1, 1), dt.datetime(2020, 1, 1), dt.datetime(2020, 1, 1, fold=1),
        dt.datetime(2020, 1, 1, 1, tzinfo=PLUS1), dt.datetime(2020, 1, 1, tzinfo=UTC), dt.datetime(2020, 1, 1, 1, tzinfo=UTC),
        dt.datetime(2020, 1, 1, 1), dt.time(0), dt.time(0, tzinfo=UTC), dt.time(1, tzinfo=PLUS1), dt.time(0, tzinfo=PLUS1US), dt.timedelta(0),
        dt.timedelta(1), dt.timedelta(hours=24), (dt.date(2020, 1, 1), 1),
    ],
    "Decimal": [
        Decimal(1), Decimal("1.0"), Decimal(0), Decimal("-0"), Decimal("0.5"), Decimal(2**53 + 1),
        Decimal("Infinity"), QNAN, Decimal("NaN"), Decimal("sNaN"), (Decimal(1),), frozenset({Decimal(2)}), 1, True, 0,
        2**53 + 1, 1.0, 0.5, "1",
    ],
}


class Pair(typing.NamedTuple):
    a: object
    b: object


class Other(typing.NamedTuple):
    a: object
    b: object


class Str(str):
    pass


class Float(float):
    pass


class Bytes(bytes):
    pass


class ReInt(int):
    """An int subclass until a test gives it an `__eq__`."""


@dataclasses.dataclass(frozen=True)
class FrozenRow:
    a: object
    b: object = 0


@dataclasses.dataclass
class OpenRow:
    a: object
    b: object = 0


@dataclasses.dataclass(slots=True)
class SlotRow:
    a: object


@dataclasses.dataclass
class SubRow(OpenRow):
    pass


class PlainSubRow(OpenRow):
    """Inherits the generated `==` of its base."""


@dataclasses.dataclass
class OwnEqRow:
    """Its own `==`, which the dataclass keeps: called pair by pair."""

    a: object

    def __eq__(self, other):
        LOG.append(("own eq", tag_of(self.a), tag_of(getattr(other, "a", other))))
        return isinstance(other, OwnEqRow) and self.a == other.a


@dataclasses.dataclass
class PropertyRow:
    _a: object

    @property
    def a(self):
        LOG.append(("property", tag_of(self._a)))
        return self._a


class Watched:
    """Compared by identity; reading its `__class__` is logged."""

    def __getattribute__(self, name):
        if name == "__class__":
            LOG.append(("__class__ of", "watched"))
        return object.__getattribute__(self, name)


WATCHED = Watched()
ROW_NAN = float("nan")
# Rows held by the tests, which user code running midway changes.
HELD_LIST, HELD_DICT = [1], {"a": 1}


def rows():
    """Lists, dicts, named tuples and builtin subclasses, made afresh, with
    values equal across them, a shared NaN and nesting."""
    return [
        [], [1], [1.0], [True], [1, "a"], ["a", 1], [ROW_NAN], [float("nan")], [[1]], [[1.0]], [(1,)], [(1, [2])],
        [(1, [2.0])], [{"a": [1]}], {}, {"a": 1}, {"a": 1.0}, {"a": 1, "b": 2}, {"b": 2, "a": 1}, {"a": ROW_NAN},
        {"a": [ROW_NAN]}, {1: "x"}, {1.0: "x"}, {True: "x"}, {"a": {"b": [1]}}, {"a": {"b": [True]}},
        {(1, 2): None}, {frozenset({1}): 0}, {"a": frozenset({1})}, {"a": frozenset({1.0})},
        (1, [2]), (1, [2.0]), ([],), ([ROW_NAN],), Pair(1, "a"), Pair(1.0, "a"), (1, "a"), Other(1, "a"),
        Pair(1, [2]), Pair(ROW_NAN, 1), (ROW_NAN, 1), Pair(frozenset({1}), 1), (frozenset({True}), 1), Str("a"),
        Str("b"), ReInt(1), ReInt(2), Float(1.0), Float("nan"), Bytes(b"a"), HELD_LIST, [1], HELD_DICT, {"a": 1},
        [Decimal(1)], {"a": dt.time(0, tzinfo=PLUS1US)}, [PLAINS[0]], [ReInt(1)],
        FrozenRow(1), FrozenRow(1.0), FrozenRow(1, 2), FrozenRow(ROW_NAN), FrozenRow([ROW_NAN]), OpenRow(1),
        OpenRow([1]), OpenRow({"a": [1.0]}), OpenRow(ROW_NAN), SlotRow(1), SlotRow(ROW_NAN), SubRow(1),
        PlainSubRow(1), OwnEqRow(1), PropertyRow(1), OpenRow(Decimal(1)), OpenRow(PLAINS[0]), WATCHED,
    ]


KINDS["rows"] = rows() + rows() + ["a", 1, b"a", 1.0]
NEW_KINDS = [value for values in KINDS.values() for value in values]

LOG = []
_tags = itertools.count()


class LoggedTZ(dt.tzinfo):
    """A tzinfo of its own: its offset is user code."""

    def __init__(self, hours):
        self.hours = hours

    def utcoffset(self, when):
        LOG.append(("utcoffset", self.hours))
        return dt.timedelta(hours=self.hours)


class MyInt(int):
    pass


class MyDecimal(Decimal):
    pass


class MyFrozenset(frozenset):
    pass


class LoggedKey:
    """Hashes like the int 1; its `==` is logged."""

    def __init__(self):
        self.tag = f"k{next(_tags)}"

    def __eq__(self, other):
        LOG.append((self.tag, tag_of(other)))
        return self is other

    def __hash__(self):
        return 1

    def __repr__(self):
        return self.tag


def user_set():
    """A frozenset whose `==` with a set holding 1 asks a user `__eq__`,
    unless both sets have their hash kept (this one has)."""
    made = frozenset({LoggedKey(), 5})
    hash(made)
    return made


# Lookalikes of plain values that are not plain: they are scanned. Values
# that keep their hash once computed are made afresh: hashing one (which the
# scan never does) shows only until its hash is kept.
lookalikes = st.sampled_from(
    [MyInt(1), MyDecimal(1), MyFrozenset({1}), (Plain("inner"),), frozenset({a_function})]
) | st.builds(
    lambda hours, time_only: (dt.time(hours, tzinfo=LoggedTZ(hours)) if time_only
                              else dt.datetime(2020, 1, 1, hours, tzinfo=LoggedTZ(hours))),
    st.integers(0, 1),
    st.booleans(),
) | st.builds(user_set)
fresh_sets = st.builds(frozenset, st.lists(st.sampled_from([1, 2, 1.0, True, "a", (1, 2), NAN]), max_size=3))


class RationalHook(numbers.Rational):
    """Comparing a Decimal with a non-number asks `numbers.Rational`, which
    asks its subclasses' hooks: user code."""

    @classmethod
    def __subclasshook__(cls, other):
        LOG.append(("hook", other.__name__))
        return NotImplemented


def forget_rational_answers(cls=numbers.Rational):
    cls._abc_caches_clear()
    for sub in cls.__subclasses__():
        if hasattr(sub, "_abc_caches_clear"):
            forget_rational_answers(sub)


def noisy_eq(self, other):
    LOG.append(("noisy", tag_of(self), tag_of(other)))
    return self is other


class Noisy(Plain):
    """Where a test moves a Plain object to: the same layout, its own `==`."""

    __eq__ = noisy_eq
    __hash__ = object.__hash__


def move_plain_objects(how):
    if how == "mutate":
        HELD_LIST.append(2)
        HELD_DICT["a"] = 2
    elif how == "subclass":
        ReInt.__eq__ = noisy_eq
    elif how == "class":
        PLAINS[0].__class__ = Noisy
    elif how == "type":
        Plain.__eq__ = noisy_eq


def reset_world():
    HELD_LIST[:] = [1]
    HELD_DICT.clear()
    HELD_DICT["a"] = 1
    if "__eq__" in vars(ReInt):
        del ReInt.__eq__
    for p in PLAINS:
        p.__class__ = Plain
    if "__eq__" in vars(Plain):
        del Plain.__eq__
    forget_rational_answers()
    decimal.getcontext().clear_flags()




class Probe:
    """A user-class item: its `==` is logged and may raise or return an
    object whose truth test raises."""

    def __init__(self, val, mode):
        self.val, self.mode, self.tag = val, mode, f"p{next(_tags)}"

    def __eq__(self, other):
        LOG.append((self.tag, tag_of(other)))
        if self.mode in ("class", "type", "mutate", "subclass"):
            move_plain_objects(self.mode)
        if self.mode == "raise":
            raise ValueError("eq")
        if self.mode == "badtruth":
            return BadTruth()
        return self.val == (other.val if isinstance(other, Probe) else other)

    def __hash__(self):
        raise AssertionError("user items are never hashed")

    def __repr__(self):
        return self.tag


class BadTruth:
    def __bool__(self):
        raise ZeroDivisionError("truth")


def tag_of(obj):
    return obj.tag if isinstance(obj, Probe) else f"{type(obj).__name__}:{obj!r}"


plain = st.recursive(
    st.one_of(
        st.sampled_from(POOL),
        st.sampled_from(NEW_KINDS),
        st.sampled_from(IDENTITY),
        fresh_sets,
        st.integers(-3, 3),
        st.floats(allow_nan=True, width=16) | st.sampled_from([0.5, -1.0, 3.0]),
        st.text("ab", max_size=2),
    ),
    lambda inner: st.tuples(inner) | st.tuples(inner, inner),
    max_leaves=3,
)
probes = st.builds(
    Probe,
    st.one_of(st.integers(-3, 3), st.sampled_from(POOL[:6])),
    st.sampled_from(["val"] * 8 + ["raise", "badtruth", "class", "type", "mutate", "subclass"]),
)
# Mostly plain lists; some with a user item or a lookalike somewhere.
element = st.one_of(*[plain] * 8, probes, st.tuples(probes, plain), lookalikes)
items = st.lists(element, max_size=24) | st.lists(plain, max_size=60)


@st.composite
def two_lists(draw):
    """Two lists, often drawn from a small palette, mostly of one kind, so
    that values of that kind meet."""
    if draw(st.integers(0, 3)) == 0:
        return draw(items), draw(items)
    theme = draw(st.sampled_from([*KINDS.values(), IDENTITY, POOL]))
    theme_values = st.sampled_from(theme)
    if theme is KINDS["frozenset"]:
        theme_values |= fresh_sets | st.builds(user_set)
    palette = draw(st.lists(st.one_of(*[theme_values] * 6, plain, probes, lookalikes), min_size=1, max_size=8))
    # By position: sampling values themselves would hash them.
    pick = st.lists(st.integers(0, len(palette) - 1).map(palette.__getitem__), max_size=20)
    return draw(pick), draw(pick)


# --- the model -------------------------------------------------------------------


def eq(left, right):
    try:
        result = left == right
    except BaseException:
        return False
    return bool(result)


def m_distinct(xs):
    if len(xs) < 2:
        return list(xs)
    kept = []
    for c in xs:
        if not any(eq(k, c) for k in kept):
            kept.append(c)
    return kept


def m_union(xs, ys):
    a = m_distinct(xs)
    for c in m_distinct(ys):
        if not any(eq(k, c) for k in a):
            a.append(c)
    return a


def m_filter(xs, ys, keep_found):
    d_other = m_distinct(ys)
    d_self = m_distinct(xs)
    return [s for s in d_self if any(eq(s, o) for o in d_other) == keep_found]


def m_distinct_by(xs, f):
    if len(xs) < 2:
        return list(xs)
    keys, kept = [], []
    for x in xs:
        k = f(x)
        if not any(eq(e, k) for e in keys):
            keys.append(k)
            kept.append(x)
    return kept


def m_filter_by(xs, ys, f, keep_found):
    other_keys = [f(y) for y in ys]
    candidates = []
    for s in xs:
        k = f(s)
        if any(eq(o, k) for o in other_keys) == keep_found:
            candidates.append(s)
    return m_distinct_by(candidates, f)


MODEL = {
    "distinct": lambda xs, ys: m_distinct(xs),
    "union": m_union,
    "intersect": lambda xs, ys: m_filter(xs, ys, True),
    "differ": lambda xs, ys: m_filter(xs, ys, False),
}
VEXO = {
    "distinct": lambda xs, ys: VexoSeq(xs).distinct(),
    "union": lambda xs, ys: VexoSeq(xs).union(ys),
    "intersect": lambda xs, ys: VexoSeq(xs).intersect(tuple(ys)),
    "differ": lambda xs, ys: VexoSeq(xs).differ(VexoSeq(ys)),
}
MODEL_BY = {
    "distinct_by": lambda xs, ys, f: m_distinct_by(xs, f),
    "union_by": lambda xs, ys, f: m_distinct_by(xs + ys, f),
    "except_by": lambda xs, ys, f: m_filter_by(xs, ys, f, False),
    "intersect_by": lambda xs, ys, f: m_filter_by(xs, ys, f, True),
}
VEXO_BY = {
    "distinct_by": lambda xs, ys, f: VexoSeq(xs).distinct_by(f),
    "union_by": lambda xs, ys, f: VexoSeq(xs).union_by(ys, f),
    "except_by": lambda xs, ys, f: VexoSeq(xs).except_by(ys, f),
    "intersect_by": lambda xs, ys, f: VexoSeq(xs).intersect_by(ys, f),
}


def outcome(run):
    """(result ids or exception, logged user code, decimal flags raised)."""
    reset_world()
    LOG.clear()
    try:
        result = run()
        answer = [id(x) for x in (result if isinstance(result, list) else result.list())]
    except (ValueError, ZeroDivisionError, KeyError) as error:
        answer = (type(error), error.args)
    flags = sorted(flag.__name__ for flag, raised in decimal.getcontext().flags.items() if raised)
    return answer, list(LOG), flags


# The model runs first: values hashed by the index must behave afterwards as
# if they never had been.
@settings(max_examples=400, deadline=None)
@given(st.sampled_from(sorted(MODEL)), two_lists())
def test_set_operations_match_the_pairwise_model(method, lists):
    xs, ys = lists
    expected = outcome(lambda: MODEL[method](xs, ys))
    assert outcome(lambda: VEXO[method](xs, ys)) == expected


class Selector:
    """Logs the items it is called with; raises on call number `fail_at`."""

    def __init__(self, shape, fail_at):
        self.shape, self.fail_at, self.calls = shape, fail_at, []

    def __call__(self, x):
        self.calls.append(id(x))
        if len(self.calls) == self.fail_at:
            raise KeyError("selector")
        if self.shape.startswith("move") and len(self.calls) == 3:
            move_plain_objects(self.shape[5:])
        if self.shape == "same":
            return x
        if self.shape == "tuple":  # a fresh key per call
            return (x, 0)
        if self.shape == "list":  # never plain
            return [x]
        return x if not isinstance(x, tuple) else x[0]


@settings(max_examples=400, deadline=None)
@given(
    st.sampled_from(sorted(MODEL_BY)),
    two_lists(),
    st.sampled_from(["same", "same", "tuple", "list", "first", "move class", "move type", "move mutate", "move subclass"]),
    st.none() | st.integers(1, 30),
)
def test_key_operations_match_the_pairwise_model(method, lists, shape, fail_at):
    xs, ys = lists
    model_sel, vexo_sel = Selector(shape, fail_at), Selector(shape, fail_at)
    expected = outcome(lambda: MODEL_BY[method](xs, ys, model_sel))
    assert outcome(lambda: VEXO_BY[method](xs, ys, vexo_sel)) == expected
    assert vexo_sel.calls == model_sel.calls


# Objects compared by identity, until user code running midway (an `__eq__`
# or a key selector) moves one to a class with an `__eq__`, or gives their
# class one: from then on the scans call it.
crowd = st.lists(st.sampled_from([*PLAINS, 1, "a", None, Colour.RED, Decimal(1), ReInt(1), ReInt(2)]), max_size=12)


@settings(max_examples=150, deadline=None)
@given(st.sampled_from(sorted(MODEL) + sorted(MODEL_BY)), crowd, crowd, st.sampled_from(["class", "type", "subclass"]), st.data())
def test_objects_whose_class_gains_an_eq_midway(method, xs, ys, how, data):
    # Equal to the ints 1, so that it may be dropped as a duplicate and
    # leave the set as it was.
    mover = Probe(1, how)
    at = data.draw(st.integers(0, len(xs)))
    xs = [*xs[:at], mover, *xs[at:]]
    if method in MODEL:
        expected = outcome(lambda: MODEL[method](xs, ys))
        assert outcome(lambda: VEXO[method](xs, ys)) == expected
        return
    model_sel, vexo_sel = Selector("move " + how, None), Selector("move " + how, None)
    expected = outcome(lambda: MODEL_BY[method](xs, ys, model_sel))
    assert outcome(lambda: VEXO_BY[method](xs, ys, vexo_sel)) == expected
    # A plain function may give its keys without a call: only the mover's
    # `==` changes classes then.
    expected = outcome(lambda: MODEL_BY[method](xs, ys, lambda x: x))
    assert outcome(lambda: VEXO_BY[method](xs, ys, lambda x: x)) == expected


# Each kind mostly on its own, so that its values meet one another.
@pytest.mark.parametrize("kind", [*KINDS, "identity"])
@settings(max_examples=60, deadline=None)
@given(method=st.sampled_from([*MODEL, *MODEL_BY]), data=st.data())
def test_each_kind_matches_the_pairwise_model(kind, method, data):
    values = st.sampled_from(KINDS.get(kind, IDENTITY))
    if kind == "frozenset":
        values |= fresh_sets | st.builds(user_set)
    others = st.one_of(plain, probes, lookalikes)
    # Nine in ten of the kind (hypothesis merges repeated alternatives).
    element = st.integers(0, 9).flatmap(lambda n: values if n else others)
    some = st.lists(element, min_size=2, max_size=16)
    xs, ys = data.draw(some), data.draw(some)
    if method in MODEL:
        expected = outcome(lambda: MODEL[method](xs, ys))
        assert outcome(lambda: VEXO[method](xs, ys)) == expected
        return
    model_sel, vexo_sel = Selector("same", None), Selector("same", None)
    expected = outcome(lambda: MODEL_BY[method](xs, ys, model_sel))
    assert outcome(lambda: VEXO_BY[method](xs, ys, vexo_sel)) == expected
