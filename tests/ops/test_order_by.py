import datetime
import functools
import itertools
import math
import operator
import random

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from vexo import VexoSeq


# Subclasses of the built-in key types: same `<` answers, but not exact
# types, so they take the general comparison path.
class SubInt(int):
    pass


class SubFloat(float):
    pass


class SubStr(str):
    pass


# ---------------------------------------------------------------------------
# Main paths
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "items, key, expected",
    [
        ([3, 1, 2], lambda x: x, [1, 2, 3]),
        (["bb", "a", "cc", "d"], len, ["a", "d", "bb", "cc"]),  # ties keep receiver order
        ([2.5, -1.0, 0.0], lambda x: x, [-1.0, 0.0, 2.5]),
        (["b", "ä", "a", "€", "😀", "ab"], lambda x: x, ["a", "ab", "b", "ä", "€", "😀"]),
        ([2**70, -(2**70), 0], lambda x: x, [-(2**70), 0, 2**70]),  # beyond 64 bits
        ([1, 2.5, 0, -3.5], lambda x: x, [-3.5, 0, 1, 2.5]),  # mixed int/float
        ([(1, "b"), (0, "z"), (1, "a")], lambda p: p[0], [(0, "z"), (1, "b"), (1, "a")]),
    ],
)
def test_sorts_ascending_and_stably(items, key, expected):
    assert VexoSeq(items).order_by(key).list() == expected


def test_key_object_arg_and_keyword():
    assert VexoSeq([2, 1]).order_by(key=lambda x: x).list() == [1, 2]


def test_empty_sequence_never_calls_key():
    assert VexoSeq([]).order_by(None).list() == []


def test_single_item_calls_key_once_and_compares_nothing():
    compared = []

    class Key:
        def __lt__(self, other):
            compared.append(other)
            return False

    calls = []
    result = VexoSeq(["x"]).order_by(lambda x: calls.append(x) or Key())
    assert result.list() == ["x"] and calls == ["x"] and compared == []


def test_key_called_once_per_item_in_order():
    calls = []
    VexoSeq([5, 3, 9, 1]).order_by(lambda x: calls.append(x) or -x)
    assert calls == [5, 3, 9, 1]


def test_only_less_than_is_asked():
    asked = []

    class Key:
        def __init__(self, v):
            self.v = v

        def __lt__(self, other):
            asked.append("<")
            return self.v < other.v

        def _refuse(name):
            def method(self, other):
                asked.append(name)
                raise AssertionError(name)

            return method

        __gt__ = _refuse(">")
        __le__ = _refuse("<=")
        __ge__ = _refuse(">=")
        __eq__ = _refuse("==")
        __hash__ = None

    values = list(range(100))
    random.Random(3).shuffle(values)
    assert VexoSeq(values).order_by(Key).list() == list(range(100))
    assert set(asked) == {"<"}


def test_advanced_receiver_sorts_all_items_and_stays_unchanged(advanced):
    assert advanced.order_by(lambda x: -x).list() == [5, 4, 3, 2, 1]
    assert advanced.list() == [1, 2, 3, 4, 5]


def test_receiver_unchanged():
    s = VexoSeq([3, 1, 2])
    s.order_by(lambda x: x)
    assert s.list() == [3, 1, 2]


# ---------------------------------------------------------------------------
# Errors from the key function
# ---------------------------------------------------------------------------


def test_raising_key_stops_at_that_item(refcounts):
    items = [object() for _ in range(5)]
    snap = refcounts(*items)
    error = ValueError("third")
    calls = []

    def key(x):
        calls.append(x)
        if len(calls) == 3:
            raise error
        return len(calls)

    with pytest.raises(ValueError) as caught:
        VexoSeq(items).order_by(key)
    assert caught.value is error
    assert calls == items[:3]
    del caught, calls[:]
    error.__traceback__ = None  # its frames hold the third item
    snap.unchanged()


def test_non_callable_key_raises_interpreters_type_error():
    with pytest.raises(TypeError, match="not callable"):
        VexoSeq([1, 2]).order_by(5)


def test_binding_errors():
    with pytest.raises(TypeError, match=r"^VexoSeq.order_by\(\) missing 1 required positional argument: 'key'$"):
        VexoSeq([1]).order_by()


# ---------------------------------------------------------------------------
# Inconsistent comparisons: every item exactly once, nothing raised
# ---------------------------------------------------------------------------


def assert_permutation(result, items):
    assert sorted(map(id, result)) == sorted(map(id, items))


def test_incomparable_keys_keep_receiver_order():
    assert VexoSeq(["s", 1]).order_by(lambda x: x).list() == ["s", 1]
    assert VexoSeq([1, "s"]).order_by(lambda x: x).list() == [1, "s"]


@pytest.mark.parametrize("size", [2, 31, 32, 33, 100, 1000, 3001])
def test_random_less_than_returns_every_item_once(size):
    rng = random.Random(size)

    class Chaos:
        def __lt__(self, other):
            return rng.random() < 0.5

    items = [object() for _ in range(size)]
    assert_permutation(VexoSeq(items).order_by(lambda x: Chaos()).list(), items)


class Raising:
    def __lt__(self, other):
        raise RuntimeError("no order")


class BadTruth:
    def __bool__(self):
        raise RuntimeError("no truth")


class LessIsBadTruth:
    def __lt__(self, other):
        return BadTruth()


class MixedAnswers:
    """Raises, answers with odd objects or answers at random."""

    rng = random.Random(7)

    def __lt__(self, other):
        roll = self.rng.random()
        if roll < 0.25:
            raise KeyError("x")
        if roll < 0.5:
            return BadTruth()
        if roll < 0.75:
            return [1]  # truthy non-bool
        return NotImplemented


@pytest.mark.parametrize("key_type", [Raising, LessIsBadTruth, MixedAnswers])
def test_failing_comparisons_are_cleared(key_type, no_leak):
    items = list(range(200))
    result = VexoSeq(items).order_by(lambda x: key_type()).list()
    assert_permutation(result, items)
    if key_type is not MixedAnswers:
        assert result == items  # every comparison counts as not-less
    no_leak(lambda: VexoSeq(items).order_by(lambda x: key_type()))


def test_nan_keys_return_every_item():
    items = [3.0, math.nan, 1.0, math.nan, 2.0, -math.inf, math.inf] * 20
    result = VexoSeq(items).order_by(lambda x: x).list()
    assert_permutation(result, items)


# ---------------------------------------------------------------------------
# Natively compared keys give exactly what the general comparison gives
# ---------------------------------------------------------------------------

ints = st.integers(min_value=-(2**64), max_value=2**64) | st.integers(-5, 5)
floats = st.floats(allow_nan=True, allow_infinity=True) | st.sampled_from([0.0, -0.0, math.nan])
strs = st.text(max_size=6) | st.sampled_from(["", "a", "ab", "é", "\uffff", "\U0001f600", "\ud800"])


@settings(max_examples=200, deadline=None)
@given(
    st.one_of(
        st.tuples(st.lists(ints, max_size=120), st.just(SubInt)),
        st.tuples(st.lists(floats, max_size=120), st.just(SubFloat)),
        st.tuples(st.lists(strs, max_size=120), st.just(SubStr)),
    )
)
def test_native_keys_match_general_path(case):
    keys, key_type = case
    items = list(enumerate(keys))
    native = VexoSeq(items).order_by(lambda p: p[1]).list()
    slow = VexoSeq(items).order_by(lambda p: key_type(p[1])).list()
    assert native == slow
    if not any(isinstance(k, float) and math.isnan(k) for k in keys):
        assert native == sorted(items, key=lambda p: p[1])


@pytest.mark.parametrize("size", [33, 64, 65, 100, 127, 1000, 4097])
@pytest.mark.parametrize("key_type", [int, float, str, SubInt, lambda v: str(v) * 3, lambda v: (v, "x")])
def test_run_and_merge_boundaries(size, key_type):
    rng = random.Random(size)
    items = [(rng.randrange(size // 3 + 1), i) for i in range(size)]  # many ties
    key = lambda p: key_type(p[0])  # noqa: E731
    assert VexoSeq(items).order_by(key).list() == sorted(items, key=key)
    assert VexoSeq(sorted(items)).order_by(key).list() == sorted(sorted(items), key=key)
    assert VexoSeq(items[::-1]).order_by(key).list() == sorted(items[::-1], key=key)


@settings(max_examples=100, deadline=None)
@given(st.lists(st.one_of(st.integers(-3, 3), st.floats(-3, 3, allow_nan=False)), max_size=150))
def test_general_path_is_stable_sort(keys):
    items = [(k, i) for i, k in enumerate(keys)]
    assert VexoSeq(items).order_by(lambda p: p[0]).list() == sorted(items, key=lambda p: p[0])


# ---------------------------------------------------------------------------
# Tuple and date-time keys are compared natively with the interpreter's
# answers: checked against the general path, forced by wrapping every key
# in an object whose `<` is the key's own.
# ---------------------------------------------------------------------------


class Wrapped:
    __slots__ = ("key",)

    def __init__(self, key):
        self.key = key

    def __lt__(self, other):
        return self.key < other.key


def order_both_ways(keys):
    """Positions of the keys in order_by's order, natively and through the
    general path, with the key calls of the native run."""
    items = list(enumerate(keys))
    calls = []
    native = VexoSeq(items).order_by(lambda p: calls.append(p[0]) or p[1]).list()
    general = VexoSeq(items).order_by(lambda p: Wrapped(p[1])).list()
    assert calls == list(range(len(keys)))
    return [p[0] for p in native], [p[0] for p in general]


NAN = math.nan  # one object: equal to itself inside a tuple, unlike another NaN
UTC = datetime.timezone.utc


@pytest.mark.parametrize(
    "keys, expected",
    [
        ([(1, "b"), (0, "z"), (1, "a"), (0,)], [3, 1, 2, 0]),  # a prefix is less
        ([(), (0,), ()], [0, 2, 1]),
        ([(0.0, 2), (-0.0, 1)], [1, 0]),  # equal floats: the next position decides
        ([(NAN, 2), (NAN, 1)], [1, 0]),  # the same NaN object equals itself
        ([(float("nan"), 2), (float("nan"), 1)], [0, 1]),  # two NaNs: neither less
        ([(2**53 + 1,), (float(2**53),)], [1, 0]),  # int against float exactly
        ([(1.5, "b"), (1, "z"), (2, "a"), (1.0, "a")], [3, 1, 0, 2]),
        ([(1, "a"), ("x", 0), (0, "b")], [0, 1, 2]),  # `<` raising TypeError: not less
        ([("abcdefgh\0",), ("abcdefgh",), ("a\0",), ("a",)], [3, 2, 1, 0]),  # texts past the image
        ([("ab", 1), ("ab", 0), ("ab\0", 0), ("a", 9)], [3, 1, 0, 2]),
        ([("é€", 2), ("é", 3), ("😀", 0), ("€", 1)], [1, 0, 3, 2]),
        ([((1, "b"), 0), ((1, "a"), 1), ((0,), 2), ((1, "a"), 0)], [2, 3, 1, 0]),  # nested
        ([(2**63 - 1, 0), (-(2**63), 0), (0, 0)], [1, 2, 0]),
    ],
)
def test_tuple_keys(keys, expected):
    native, general = order_both_ways(keys)
    assert native == general == expected


EDGES = [
    0, 0.0, -0.0, 1, 0.5, 2**53, 2**53 + 1, 2.0**53, 2**63 - 1, 2.0**63, -(2**63), -(2.0**63),
    math.inf, -math.inf, NAN, float("nan"),
    "", "\0", "a", "a\0", "abcdefg", "abcdefga", "abcdefgh", "abcdefgi", "abcdefgh\0", "é", "€",
    "abcdefghijklmno", "abcdefghijklmno\0", "abcdefghijklmnop",
    (), (NAN,), (0,), (0.0, "a"),
]  # fmt: skip


def test_tuple_keys_of_every_pair_of_edge_values():
    for x, y in itertools.product(EDGES, repeat=2):
        native, general = order_both_ways([(x, 2), (y, 1), (x, 0)])  # equal firsts reorder
        assert native == general, (x, y)


@pytest.mark.parametrize(
    "keys",
    [
        [(2**64, 1), (0, 1)],  # beyond 64 bits
        [(True, 1), (0, 0)],
        [(None,), (None,)],
        [(1, 2), [1, 1]],
        [functools.reduce(lambda t, _: (t,), range(100), (i,)) for i in (2, 1, 3)],  # very deep
    ],
)
def test_tuple_keys_left_to_interpreter(keys):
    native, general = order_both_ways(keys)
    assert native == general


ints = st.sampled_from([0, 1, -1, 2**53, 2**53 + 1, 2**63 - 1, -(2**63)]) | st.integers(-3, 3)
floats = st.sampled_from([0.0, -0.0, 0.5, -0.5, 1.0, NAN, math.inf, -math.inf, 2.0**53, 2.0**63, -(2.0**63)]) | (
    st.just(None).map(lambda _: float("nan"))
)
texts = st.sampled_from(["", "a", "a\0", "ab", "abcdefg", "abcdefgh", "abcdefgh\0", "abcdefghi", "é", "€", "😀"])
texts |= st.text(alphabet="abi\0é", max_size=10)
# Where a native answer could go wrong: ints and floats near the edges of
# exactness, texts that differ by trailing NULs.
numbers = st.sampled_from([2**53 + 1, 2.0**53, 2**63 - 1, 2.0**63, -(2**63), -(2.0**63), -0.0, 0, 0.5, NAN])
nul_texts = st.sampled_from(
    ["", "\0", "a", "a\0", "ab", "abcdefg", "abcdefg\0", "abcdefghijklmno", "abcdefghijklmno\0"]
)
scalars = ints | floats | texts
values = st.recursive(scalars, lambda inner: st.tuples(inner) | st.tuples(inner, inner), max_leaves=4)
rare_others = st.sampled_from([True, None, 2**64, (NAN,)])  # (NAN,): one shared tuple


@st.composite
def tuple_keys(draw):
    """Mostly keys of one shape (the usual case, and what the image needs),
    some of any shape. Each position takes a few values only, so that ties
    are common and later positions get to decide."""

    kinds = draw(st.lists(st.sampled_from([ints, floats, texts, values, numbers, nul_texts]), min_size=1, max_size=3))
    usual = st.tuples(*(st.sampled_from(draw(st.lists(kind, min_size=1, max_size=4))) for kind in kinds))
    odd = st.lists(values | rare_others, max_size=3).map(tuple)
    return draw(st.lists(usual | odd if draw(st.booleans()) else usual, max_size=80))


@settings(max_examples=300, deadline=None)
@given(tuple_keys())
def test_tuple_keys_match_general_path(keys):
    native, general = order_both_ways(keys)
    assert native == general


def zone(minutes, seconds=0):
    return datetime.timezone(datetime.timedelta(minutes=minutes, seconds=seconds))


# Values a step apart in every field, so that near-ties are common, and
# arbitrary ones.
steps = st.sampled_from([datetime.timedelta(**{unit: n}) for unit in ("days", "hours", "minutes", "seconds",
                                                                       "microseconds") for n in (-1, 0, 1)])
zones = st.sampled_from([UTC, zone(60), zone(-60), zone(23 * 60 + 59), zone(-(23 * 60 + 59)), zone(0, 30)])
near_datetimes = st.builds(
    operator.add,
    st.sampled_from([datetime.datetime(1, 1, 2), datetime.datetime(2020, 2, 29, 23), datetime.datetime(9999, 12, 30)]),
    steps,
)
naive_datetimes = near_datetimes | st.datetimes(datetime.datetime(1, 1, 2), datetime.datetime(9999, 12, 30))
aware_datetimes = st.builds(lambda dt, tz: dt.replace(tzinfo=tz), naive_datetimes, zones)
folded = st.builds(lambda dt, fold: dt.replace(fold=fold), naive_datetimes, st.integers(0, 1))
near_dates = st.builds(operator.add, st.sampled_from([datetime.date(1, 1, 2), datetime.date(2020, 2, 29)]), steps)
near_times = st.builds(
    datetime.time,
    st.sampled_from([0, 23]),
    st.sampled_from([0, 59]),
    st.sampled_from([0, 1, 59]),
    st.sampled_from([0, 1, 999999]),
    fold=st.integers(0, 1),
)
near_deltas = st.builds(operator.add, st.sampled_from([datetime.timedelta(0), datetime.timedelta(days=-1)]), steps)
extreme_deltas = st.sampled_from([datetime.timedelta.min, datetime.timedelta.max])
temporal_kinds = [
    near_dates | st.dates(),
    folded,
    aware_datetimes,
    near_times | st.times(),
    near_deltas | extreme_deltas | st.timedeltas(),
    aware_datetimes | st.dates(),  # date against datetime
    naive_datetimes | aware_datetimes,  # naive against aware
    st.times(timezones=zones),
]


@settings(max_examples=300, deadline=None)
@given(st.sampled_from(temporal_kinds).flatmap(lambda kind: st.lists(kind, max_size=80)))
def test_temporal_keys_match_general_path(keys):
    native, general = order_both_ways(keys)
    assert native == general


@pytest.mark.parametrize(
    "keys, expected",
    [
        ([datetime.datetime(2021, 11, 7, 1, 30, fold=1), datetime.datetime(2021, 11, 7, 1, 30)], [0, 1]),
        ([datetime.datetime(2020, 1, 1, 12, tzinfo=zone(60)), datetime.datetime(2020, 1, 1, 11, 30, tzinfo=UTC),
          datetime.datetime(2020, 1, 1, 11, tzinfo=UTC)], [0, 2, 1]),  # by instant; equal ones keep their order
        ([datetime.datetime(1, 1, 1, tzinfo=zone(60)), datetime.datetime(1, 1, 1, tzinfo=UTC)], [0, 1]),
        ([datetime.date(2020, 3, 1), datetime.date(2020, 2, 29), datetime.date(1, 1, 1)], [2, 1, 0]),
        ([datetime.time(0, 0, 1), datetime.time(0, 0, 0, 999999)], [1, 0]),
        ([datetime.timedelta(days=-1), datetime.timedelta.max, datetime.timedelta.min,
          datetime.timedelta(microseconds=1)], [2, 0, 3, 1]),
        ([datetime.datetime(2020, 1, 1), datetime.datetime(2019, 1, 1, tzinfo=UTC)], [0, 1]),  # naive vs aware
    ],
)
def test_temporal_keys(keys, expected):
    native, general = order_both_ways(keys)
    assert native == general == expected


# ---------------------------------------------------------------------------
# Re-entrance and references
# ---------------------------------------------------------------------------


def test_key_and_comparison_may_read_receiver_but_not_skip_it():
    s = VexoSeq([3, 1, 2])

    class Key:
        def __init__(self, v):
            self.v = v

        def __lt__(self, other):
            assert s.list() == [3, 1, 2]
            return self.v < other.v

    assert s.order_by(lambda x: Key(x)).list() == [1, 2, 3]

    def skipping(x):
        s.skip(1)

    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        s.order_by(skipping)


@pytest.mark.parametrize(
    "items",
    [
        [3, 1, 2] * 50,
        [3.5, 1.5, math.nan] * 50,
        ["c", "a", "€"] * 50,
        [object() for _ in range(150)],
        [(3, "b"), (1, "a"), (1, 2.5), (NAN,)] * 50,
        [datetime.datetime(2020, 1, 1, tzinfo=zone(60)), datetime.datetime(2020, 1, 1, tzinfo=UTC)] * 50,
    ],
)
def test_no_leaks(items, no_leak, refcounts):
    snap = refcounts(*items[:3])
    native = (int, float, str, tuple, datetime.datetime)
    key = (lambda x: id(x)) if not isinstance(items[0], native) else (lambda x: x)
    for _ in range(500):  # aware datetimes fill the interpreter's own caches first (they level off)
        VexoSeq(items).order_by(key).list()
    no_leak(lambda: VexoSeq(items).order_by(key).list())
    no_leak(lambda: VexoSeq(items).order_by(lambda x: SubInt(1)).list())
    snap.unchanged()
