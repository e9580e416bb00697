import datetime as dt
import gc
import pickle
import sys
import weakref

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from key_mixes import ZONES, IntSub, ReprAs, StrSub, key_lists, keyed_by, model_group_by, outcome

from vexo import VexoSeq


def groups(seq):
    return [(key, group.list()) for key, group in seq.list()]


@pytest.fixture
def unraisable(monkeypatch):
    """Collects what the interpreter reports as unraisable."""
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: seen.append((report.exc_type, report.object)))
    return seen


# ---------------------------------------------------------------------------
# Main paths
# ---------------------------------------------------------------------------


def test_groups_in_order_of_first_appearance():
    result = VexoSeq([1, 2, 3, 4]).group_by(lambda x: x % 2)
    assert groups(result) == [(1, [1, 3]), (0, [2, 4])]
    assert all(type(pair) is tuple and type(pair[1]) is VexoSeq for pair in result.list())


def test_many_keys_keep_first_appearance_order():
    items = list(range(20000))
    result = groups(VexoSeq(items).group_by(lambda x: (x * 7919) % 5003))
    assert [k for k, _ in result] == list(dict.fromkeys((x * 7919) % 5003 for x in items))
    assert sum(len(g) for _, g in result) == len(items)
    assert all((x * 7919) % 5003 == k for k, g in result for x in g)


@pytest.mark.parametrize("key", [
    lambda x: x * 3, lambda x: x / 4, lambda x: dt.datetime(2024, 1, 1) + dt.timedelta(seconds=x),
    # strs of 8 to 16 bytes, compared a word at each end: equal at one end
    lambda x: f"prefix!!{x:06d}", lambda x: f"{x:06d}suffix!!",
    lambda x: f"\u0100aaaaaaa{x:06d}",  # two bytes a character, alike in the first half of their bytes
], ids=["ints", "floats", "datetimes", "strs alike at the start", "strs alike at the end", "wide strs"])
def test_hundreds_of_thousands_of_distinct_keys(key):
    # The table's slots hold 32 bits of each key's hash: among this many keys
    # some pairs share them, and only their entries tell them apart.
    n = 300_000
    result = VexoSeq(list(range(n))).group_by(key)
    assert result.len() == n
    assert result.at(n - 1)[0] == key(n - 1)


def test_empty_sequence_never_calls_key_func():
    assert VexoSeq([]).group_by(None).list() == []


@pytest.mark.parametrize(
    "keys, expected_groups",
    [
        ([1, 1.0, True, 1], [[0, 3], [1], [2]]),  # equal but printed differently
        ([[1, 2], [1, 2], [2]], [[0, 1], [2]]),  # unhashable, equal contents
        (["1", 1], [[0], [1]]),  # repr of "1" is '1' with quotes
        ([-5, 2**70, -5, 2**70, -(2**63), -(2**63)], [[0, 2], [1, 3], [4, 5]]),
    ],
)
def test_keys_match_by_repr_text(keys, expected_groups):
    result = groups(VexoSeq(list(range(len(keys)))).group_by(lambda i: keys[i]))
    assert [g for _, g in result] == expected_groups


def test_group_key_is_the_first_object_returned():
    first, second = [1, 2], [1, 2]
    keys = iter([first, second])
    ((key, group),) = VexoSeq(["a", "b"]).group_by(lambda x: next(keys)).list()
    assert key is first and group.list() == ["a", "b"]


def test_same_repr_groups_unequal_objects_without_hashing_or_equality():
    class Same:
        def __repr__(self):
            return "same"

        def __eq__(self, other):
            raise AssertionError("compared")

        def __hash__(self):
            raise AssertionError("hashed")

    result = groups(VexoSeq([1, 2, 3]).group_by(lambda x: Same()))
    assert len(result) == 1 and result[0][1] == [1, 2, 3]


@settings(max_examples=300, deadline=None)
@given(
    st.one_of(
        st.integers(),
        st.sampled_from([0, -1, 2**63 - 1, -(2**63), 2**63, -(2**63) - 1]),
        st.text(),
        st.text(alphabet=st.characters(max_codepoint=127)),
        st.sampled_from(["'", '"', "'\"", "\\", "\x7f\x00\t\n\r\x1b", "é", "\u2028", "\ud800"]),
    )
)
def test_key_text_is_repr(key):
    # A key and an object printing as repr(key) share a group; a text that
    # differs in any way does not.
    keys = [key, ReprAs(repr(key)), ReprAs(repr(key) + " ")]
    result = groups(VexoSeq([0, 1, 2]).group_by(lambda i: keys[i]))
    assert [g for _, g in result] == [[0, 1], [2]]


def test_lone_surrogates_become_replacement_characters():
    class Text:
        def __init__(self, text):
            self.text = text

        def __repr__(self):
            return self.text

    replaced = "\ud800".encode("utf-8", "surrogatepass").decode("utf-8", "replace")
    keys = [Text("\ud800x"), Text(replaced + "x"), Text("\udfffx")]
    result = groups(VexoSeq([0, 1, 2]).group_by(lambda i: keys[i]))
    assert [g for _, g in result] == [[0, 1, 2]]


def test_advanced_receiver_groups_all_items(advanced):
    assert groups(advanced.group_by(lambda x: x > 2)) == [(False, [1, 2]), (True, [3, 4, 5])]


# ---------------------------------------------------------------------------
# repr() failures
# ---------------------------------------------------------------------------


class BadRepr:
    def __repr__(self):
        raise ValueError("no repr")


class LooksUnprintable:
    def __repr__(self):
        return "<unprintable BadRepr object>"


class NotStrRepr:
    def __repr__(self):
        return 42


def test_raising_repr_gives_unprintable_text_and_is_reported(unraisable):
    keys = [BadRepr(), 7, BadRepr(), LooksUnprintable(), NotStrRepr(), NotStrRepr()]
    result = VexoSeq(list(range(len(keys)))).group_by(lambda i: keys[i]).list()
    assert [(key, group.list()) for key, group in result] == [(keys[0], [0, 2, 3]), (7, [1]), (keys[4], [4, 5])]
    assert unraisable == [
        (ValueError, keys[0]),
        (ValueError, keys[2]),
        (TypeError, keys[4]),
        (TypeError, keys[5]),
    ]


def test_raising_repr_does_not_leak(monkeypatch, no_leak):
    monkeypatch.setattr(sys, "unraisablehook", lambda report: None)
    no_leak(lambda: VexoSeq([1, 2, 3]).group_by(lambda x: BadRepr()))


# ---------------------------------------------------------------------------
# Key function errors
# ---------------------------------------------------------------------------


def test_raising_key_func_stops_at_that_item(refcounts, no_leak):
    items = [object() for _ in range(5)]
    snap = refcounts(*items)
    error = KeyError("third")
    calls = []

    def key_func(x):
        calls.append(x)
        if len(calls) == 3:
            raise error
        return len(calls) % 2

    with pytest.raises(KeyError) as caught:
        VexoSeq(items).group_by(key_func)
    assert caught.value is error and calls == items[:3]
    del caught, calls[:]
    error.__traceback__ = None
    snap.unchanged()

    def failing(x):
        if x is items[3]:
            raise KeyError("fourth")
        return [x]

    no_leak(lambda: VexoSeq(items).group_by(failing), raises=KeyError)


def test_non_callable_key_func():
    with pytest.raises(TypeError, match="not callable"):
        VexoSeq([1]).group_by(3)


# ---------------------------------------------------------------------------
# Re-entrance and references
# ---------------------------------------------------------------------------


def test_key_func_may_group_the_receiver_again():
    s = VexoSeq([1, 2, 3])
    inner = []
    result = s.group_by(lambda x: inner.append(len(s.group_by(lambda y: y).list())) or x % 2)
    assert groups(result) == [(1, [1, 3]), (0, [2])] and inner == [3, 3, 3]
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        s.group_by(lambda x: s.skip(1))


def test_no_leaks_on_success(no_leak, refcounts):
    items = [object() for _ in range(100)]
    keys = [[i % 7] for i in range(100)]
    snap = refcounts(*items, *keys)
    no_leak(lambda: groups(VexoSeq(items).group_by(lambda x: keys[items.index(x)])))
    no_leak(lambda: VexoSeq(list(range(300))).group_by(lambda x: x % 10))
    snap.unchanged()


# ---------------------------------------------------------------------------
# A small group keeps its items in the memory block of its instance
# ---------------------------------------------------------------------------


def views_of(seq):
    part, rest = seq.take(2)
    return [seq.skip(1), seq.restart(), part, rest, rest.take(1)[1]]


@pytest.mark.parametrize("size", [1, 2, 54, 55, 56, 300])
def test_views_of_a_group_outlive_it(size, refcounts):
    items = [object() for _ in range(size)]
    snap = refcounts(*items)
    expected = [(v.list(), v.len()) for v in views_of(VexoSeq(items))]
    ((_, group),) = VexoSeq(items).group_by(lambda x: 0).list()
    views = views_of(group)
    del group
    gc.collect()
    assert [(v.list(), v.len()) for v in views] == expected
    del views, expected
    snap.unchanged()


def test_groups_and_their_views_leave_no_blocks(no_leak):
    items = [object() for _ in range(200)]
    no_leak(lambda: [views_of(g) for _, g in VexoSeq(items).group_by(lambda x: id(x) % 3).list()])
    no_leak(lambda: [views_of(g) for _, g in VexoSeq(items).group_by(id).list()])


# ---------------------------------------------------------------------------
# Against a model that groups by key text
# ---------------------------------------------------------------------------


@settings(max_examples=400, deadline=None)
@given(key_lists(), st.one_of(st.none(), st.integers(0, 12)))
def test_groups_as_by_key_text(keys, fail_at):
    # Plain keys are matched without their texts until a key of another kind
    # arrives; groups, their order, the key kept, every user repr() call,
    # report and key function call must still be those of matching by text.
    key_func = keyed_by(keys, "key", fail_at)
    got = outcome(lambda: [(key, group.list()) for key, group in VexoSeq(list(range(len(keys)))).group_by(key_func).list()])
    want = outcome(lambda: model_group_by(len(keys), key_func))
    assert got[1:] == want[1:]
    if want[0] is not None:
        assert [(id(key), group) for key, group in got[0]] == [(id(key), group) for key, group in want[0]]


@pytest.mark.parametrize(
    "keys, expected_groups",
    [
        ([dt.datetime(2024, 1, 1, 1, 30), dt.datetime(2024, 1, 1, 1, 30, fold=1)], [[0], [1]]),  # equal, printed apart
        ([(0.0, 1), (-0.0, 1), (float("nan"), 1), (-float("nan"), 1)], [[0], [1], [2, 3]]),
        ([(1, "a"), (True, "a"), (1.0, "a")], [[0], [1], [2]]),
        ([dt.timezone.utc, dt.timezone(dt.timedelta(0)), dt.timezone(dt.timedelta(0), "UTC")], [[0, 1], [2]]),
        ([dt.datetime(2024, 1, 1, tzinfo=z) for z in ZONES[:4]], [[0], [1, 2], [3]]),
        ([(1,), ReprAs("(1,)"), IntSub(1), 1, StrSub("1"), "1"], [[0, 1], [2, 3], [4, 5]]),
        ([2**64, 10**5000, 2**64, 10**5001], [[0, 2], [1, 3]]),  # too long to print: "<unprintable int object>"
    ],
)
def test_traps_of_plain_keys(monkeypatch, keys, expected_groups):
    monkeypatch.setattr(sys, "unraisablehook", lambda report: None)
    result = groups(VexoSeq(list(range(len(keys)))).group_by(lambda i: keys[i]))
    assert [g for _, g in result] == expected_groups
    assert [key for key, _ in result] == [keys[g[0]] for g in expected_groups]


def test_keys_near_the_recursion_limit(monkeypatch):
    # Close to the recursion limit a nested key's repr() fails and the key
    # becomes unprintable; plain keys must group as their texts would there
    # too, at every depth left.
    monkeypatch.setattr(sys, "unraisablehook", lambda report: None)
    keys = []
    for depth in range(1, 21):
        key = dt.datetime(2024, 1, 2, tzinfo=dt.timezone(dt.timedelta(hours=1), "x"))
        for _ in range(depth):
            key = (key,)
        keys += [key, pickle.loads(pickle.dumps(key))]
    items = list(range(len(keys)))
    compared, deepest = [], [0]

    def by_text():
        # A key of no plain kind first: every key goes by its text.
        texts = [[], *keys]
        result = groups(VexoSeq([-1, *items]).group_by(lambda i: texts[i + 1]))
        return [(id(key), group) for key, group in result[1:]]

    def down(level):
        deepest[0] = max(deepest[0], level)
        try:
            list(map(down, [level + 1]))
        except RecursionError:
            pass
        if level > deepest[0] - 12:
            got = [(id(key), group) for key, group in groups(VexoSeq(items).group_by(lambda i: keys[i]))]
            compared.append((got, by_text()))

    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(10**6)  # let the interpreter's C-level limit stop the descent
    try:
        down(0)
    finally:
        sys.setrecursionlimit(limit)
    assert all(got == want for got, want in compared)
    assert any(len(want) < len(keys) // 2 for _, want in compared)  # some keys were unprintable


def fresh(text):
    """An equal str that is another object (never the interned one)."""
    return "".join([text[:1], text[1:]])


STRS = ["abc", "é", "é😀", "\udc80z", "a'b\"", ""]


@pytest.mark.parametrize("tail", [[], ["abc"], [1], [None], [[]]], ids=["strs", "str", "int", "none", "list"])
def test_equal_strs_of_distinct_objects_share_a_group(tail):
    # All strs (keyed by the strs themselves), then a move to value codes
    # or to texts: equal strs are one group whatever the object.
    keys = [fresh(s) for s in STRS] + [fresh(s) for s in reversed(STRS)] + tail
    result = groups(VexoSeq(list(range(len(keys)))).group_by(lambda i: keys[i]))
    firsts = {}
    for i, key in enumerate(keys):
        firsts.setdefault(repr(key), (key, []))[1].append(i)
    assert [(k, g) for k, g in result] == list(firsts.values())
    assert all(got is want for (got, _), (want, _) in zip(result, firsts.values()))


# ---------------------------------------------------------------------------
# Compact tables and light result tuples
# ---------------------------------------------------------------------------


def near_twins():
    """Strs of every length around the size a table entry holds in place,
    each beside one differing only in its last character, and equal copies."""
    keys = []
    for length in range(1, 24):
        for last in "ab":
            keys.append(fresh("x" * (length - 1) + last))
    return keys + [fresh(k) for k in reversed(keys)]


@pytest.mark.parametrize("first", [None, 1.5, ReprAs("zz")], ids=["strs", "codes", "texts"])
def test_keys_around_the_inline_size_group_by_their_text(first):
    keys = [first, *near_twins()] if first is not None else near_twins()
    result = groups(VexoSeq(list(range(len(keys)))).group_by(lambda i: keys[i]))
    firsts = {}
    for i, key in enumerate(keys):
        firsts.setdefault(repr(key), (key, []))[1].append(i)
    assert [(k, g) for k, g in result] == list(firsts.values())


@pytest.mark.parametrize("texts", [
    ["\u0100a", "\u0100b", "\u0100\u0200", "\u0100"],  # two bytes a character, alike in their first bytes
    ["\U0001f600a", "\U0001f600b", "\U0001f600"],  # four bytes a character
    ["é", "e", "éé", "\xff", "\u0100"],  # one byte a character beyond ASCII, and wider
    ["a" * 14, "a" * 15, "a" * 14 + "b", "a" * 16, "a" * 15 + "b", ""],  # around the size kept in place
], ids=["two bytes", "four bytes", "one byte", "lengths"])
def test_strs_of_every_width_group_by_their_code_points(texts):
    keys = [fresh(t) for t in texts] + [fresh(t) for t in reversed(texts)]
    result = groups(VexoSeq(list(range(len(keys)))).group_by(lambda i: keys[i]))
    firsts = {}
    for i, key in enumerate(keys):
        firsts.setdefault(key, (key, []))[1].append(i)
    assert result == list(firsts.values())
    assert all(got is want for (got, _), (want, _) in zip(result, firsts.values()))


class Target:
    """Something a cycle can keep alive, seen through a weak reference."""


@pytest.mark.parametrize("make_key", [dict, list, lambda: (1, [])], ids=["empty dict", "list", "tuple of list"])
def test_pair_holding_a_container_key_is_collected_in_a_cycle(make_key):
    key, target = make_key(), Target()
    alive = weakref.ref(target)
    pair = VexoSeq([target]).group_by(lambda x: key).first()
    # The key (a dict even while untracked) can come to hold its own pair.
    if isinstance(key, dict):
        key["pair"] = pair
    elif isinstance(key, list):
        key.append(pair)
    else:
        key[1].append(pair)
    del key, target, pair
    gc.collect()
    assert alive() is None


@pytest.mark.parametrize("key", [dt.datetime(2024, 1, 2, 3), "k", 7, 2.5, (1, "a"), None])
def test_pair_of_atomic_key_is_left_to_no_collection(key):
    if isinstance(key, tuple):
        key = tuple(list(key))  # tracked when made
    pair = VexoSeq([1, 2]).group_by(lambda x: key).first()
    assert gc.is_tracked(pair) is (isinstance(key, tuple))
    assert pair == (key, pair[1]) and pair[1].list() == [1, 2]


# ---------------------------------------------------------------------------
# References the key pass takes while no user code can run
# ---------------------------------------------------------------------------


class Row:
    __slots__ = ("k",)

    def __init__(self, k):
        self.k = k


class Watched:
    """A row whose key is a property, so the key function is really called
    for it; the call notes every row's reference count."""

    def __init__(self, k, rows, seen):
        self._k, self.rows, self.seen = k, rows, seen

    @property
    def k(self):
        self.seen.append(counts_but(self, self.rows))
        return self._k


class NotedStr(str):
    """A key looked up by its repr(), which notes every row's count."""

    def __repr__(self):
        self.seen.append(counts_but(self.row, self.rows))
        return str.__repr__(self)


def counts_but(current, rows):
    # The row at hand is left out: how many references the call itself
    # holds to its argument is the interpreter's own affair.
    return [None if r is current else sys.getrefcount(r) for r in rows]


def watched_rows(kinds, distinct):
    """Rows by kind: r a plain row, w one whose key is a property, s one
    whose key is a NotedStr."""
    rows, seen = [], []
    for i, kind in enumerate(kinds):
        key = f"k{i}" if distinct else "abc"[i % 3]
        if kind == "w":
            rows.append(Watched(key, rows, seen))
        elif kind == "s":
            noted = NotedStr(key)
            noted.rows, noted.seen = rows, seen
            rows.append(Row(noted))
            noted.row = rows[-1]
        else:
            rows.append(Row(key))
    return rows, seen


@pytest.mark.parametrize("distinct", [False, True], ids=["large groups", "a group per row"])
@pytest.mark.parametrize("kinds", [
    "r" * 200, "w" + "r" * 199, "r" * 150 + "w" + "r" * 49, "r" * 199 + "w",
    "r" * 120 + "s" + "r" * 79, "r" * 100 + "w" * 3 + "r" * 60 + "s" * 2 + "r" * 35,
])
def test_user_code_in_the_key_pass_sees_the_counts_a_call_would(kinds, distinct, refcounts):
    # Compiled, the key function reads plain rows without a call; the counts
    # any user code sees must still be those of calling it for every row.
    rows, seen = watched_rows(kinds, distinct)
    snap = refcounts(*rows)
    source = VexoSeq(rows)
    untouched = counts_but(None, rows)  # as any user code of the call must see them

    def run(key):
        seen.clear()
        result = [(k, [id(x) for x in g.list()]) for k, g in source.group_by(key).list()]
        return result, list(seen)

    compiled = run(lambda o: o.k)
    called = run(lambda o, _=None: o.k)
    assert compiled == called
    assert len(compiled[1]) == kinds.count("w") + kinds.count("s")
    assert all(seen is None or seen == before for counts in compiled[1] for seen, before in zip(counts, untouched))
    del source
    snap.unchanged()


# ---------------------------------------------------------------------------
# Rows read ahead
# ---------------------------------------------------------------------------
# The key pass asks memory for the rows ahead of the one it reads, where the
# last row kept its key. An ask changes no answer, so no test can fail on a
# wrong one: these take the asks over every layout of dict row, and over
# rows changed ahead by the key function, for the sanitizer build to check
# each read the asks make.


class Bare:
    pass


def row_of_layout(i):
    key = f"c{i % 4}"
    match i % 6:
        case 0:
            return {"k": key, "v": i}
        case 1:
            return {"v": i, "w": 0, "k": key}
        case 2:
            return {f"x{j}": j for j in range(12)} | {"k": key}
        case 3:
            own = Bare()
            own.k = key
            return vars(own)
        case 4:
            row = {"k": 0, "v": i}
            del row["k"]
            row["k"] = key
            return row
        case _:
            return {1: "int key", "k": key}


def by_first_appearance(rows, key):
    found = {}
    for row in rows:
        found.setdefault(key(row), []).append(row)
    return list(found.items())


def test_dict_rows_of_every_layout_group_by_their_keys():
    rows = [row_of_layout(i) for i in range(60)]
    for run in (rows, rows[::-1], [row for row in rows if 1 not in row]):
        assert groups(VexoSeq(run).group_by(lambda r: r["k"])) == by_first_appearance(run, lambda r: r["k"])


def test_rows_changed_ahead_by_the_key_function_group_by_their_keys():
    rows = [{"k": f"c{i % 3}", "v": i} for i in range(64)]
    seen = []

    def change_ahead(row):
        seen.append(row)
        ahead = rows[(len(seen) + 6) % len(rows)]
        key = ahead.pop("k")
        ahead.update({f"x{j}": j for j in range(len(seen) % 20)})
        ahead["k"] = key

    result = groups(VexoSeq(rows).group_by(lambda r: change_ahead(r) or r["k"]))
    assert result == by_first_appearance(rows, lambda r: r["k"])
