import dataclasses
import datetime as dt
import decimal
import random
import signal
import subprocess
import sys
import textwrap
import time
import traceback
import typing
from decimal import Decimal

import pytest

from vexo import VexoSeq

from eq_probes import BadTruthEq, Logged as Rec, RaisingEq, ids


def recs(layout, log, prefix=""):
    """'a1 b2 c1' -> Rec a (value 1), Rec b (value 2), Rec c (value 1)."""
    return [Rec(prefix + word[0], int(word[1:]), log) for word in layout.split()]


class NoHash:
    """Equal by value, and never to be hashed."""

    def __init__(self, v):
        self.v = v

    def __eq__(self, other):
        return isinstance(other, NoHash) and self.v == other.v

    def __hash__(self):
        raise AssertionError("hashed")


# --- concat --------------------------------------------------------------------


@pytest.mark.parametrize("other", [(2, 3), [2, 3], VexoSeq([2, 3]), VexoSeq([9, 2, 3]).skip(1)])
def test_concat_keeps_everything(other):
    expected = [1, 2, 2, 3] if not isinstance(other, VexoSeq) or other.len() == 2 else [1, 2, 9, 2, 3]
    assert VexoSeq([1, 2]).concat(other).list() == expected


def test_concat_with_itself_and_empty(advanced):
    assert advanced.concat(advanced).list() == [1, 2, 3, 4, 5] * 2
    assert advanced.concat([]).list() == [1, 2, 3, 4, 5]
    assert VexoSeq([]).concat(()).list() == []


def test_concat_runs_no_comparison():
    items = [RaisingEq(), RaisingEq()]
    assert ids(VexoSeq(items).concat(items)) == [id(x) for x in items * 2]


# --- results ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "method, receiver, other, expected",
    [
        ("union", [1, 2, 2], [2, 3, 3], [1, 2, 3]),
        ("union", [], [3, 3, 1], [3, 1]),
        ("union", [1, 1], [], [1]),
        ("intersect", [1, 2, 2, 3], [3, 2, 2], [2, 3]),
        ("intersect", [], [1, 1], []),
        ("intersect", [1, 2], [], []),
        ("differ", [1, 2, 2, 3], [2], [1, 3]),
        ("differ", [3, 1, 3, 2], [], [3, 1, 2]),
        ("differ", [1, 2], [2, 1], []),
        ("union", ["a", (1, "b"), None], ((1, "b"), None, "c"), ["a", (1, "b"), None, "c"]),
        ("intersect", [1.0, "1", (1,)], [True, (1.0,)], [1.0, (1,)]),
    ],
)
def test_two_sequence_results(method, receiver, other, expected):
    assert getattr(VexoSeq(receiver), method)(other).list() == expected


@pytest.mark.parametrize(
    "items, expected",
    [([], []), ([7], [7]), ([1, 2, 2, 3, 1], [1, 2, 3]), ([[1], [1], {}, {}], [[1], {}]), (["a", "b", "a"], ["a", "b"])],
)
def test_distinct(items, expected):
    assert VexoSeq(items).distinct().list() == expected


@pytest.mark.parametrize("kind", [int, str])
def test_many_values_whose_hashes_partly_agree(kind):
    # The index keeps only some bits of each hash next to its value: among
    # this many, values whose kept bits agree meet in the index.
    values = [kind(v) for v in random.Random(5).sample(range(-(2**30), 2**30), 2**20)]
    twice = values + values[::2]
    assert VexoSeq(twice).distinct().list() == values
    assert VexoSeq(values[::2]).union(values).list() == values[::2] + values[1::2]
    assert VexoSeq(values).intersect(values[::2]).list() == values[::2]
    assert VexoSeq(values).differ(values[::2]).list() == values[1::2]


def test_first_occurrence_is_kept():
    one, one_f, true = 10**20 // 10**20, 1.0, True
    assert ids(VexoSeq([one, true, one_f]).distinct()) == [id(one)]
    assert ids(VexoSeq([true, one_f]).union([one])) == [id(true)]
    assert ids(VexoSeq([one_f, true]).intersect([1])) == [id(one_f)]
    minus_zero = -0.0
    assert ids(VexoSeq([minus_zero, 0, 0.0]).distinct()) == [id(minus_zero)]


def test_nan_is_never_equal_even_to_itself():
    x = float("nan")
    assert ids(VexoSeq([x, x]).distinct()) == [id(x), id(x)]
    assert ids(VexoSeq([x]).differ([x])) == [id(x)]
    assert VexoSeq([x]).intersect([x]).list() == []
    assert ids(VexoSeq([x]).union([x])) == [id(x), id(x)]
    # Inside a tuple the same NaN object does count as equal (tuple == uses identity first).
    t, u = (x, 1), (x, 1)
    assert ids(VexoSeq([t, u]).distinct()) == [id(t)]


def test_unhashable_and_user_items_are_never_hashed():
    items = [NoHash(1), NoHash(2), NoHash(1), [1], [1]]
    assert [getattr(x, "v", x) for x in VexoSeq(items).distinct().list()] == [1, 2, [1]]
    assert len(VexoSeq(items).union([NoHash(3), 5]).list()) == 5
    assert len(VexoSeq(items).intersect([NoHash(2), [1]]).list()) == 2


def test_receiver_read_from_its_first_item(advanced):
    assert advanced.distinct().list() == [1, 2, 3, 4, 5]
    assert advanced.differ([5]).list() == [1, 2, 3, 4]
    assert advanced.intersect(advanced).list() == [1, 2, 3, 4, 5]
    assert advanced.differ(advanced).list() == []
    assert advanced.union(advanced.skip(2)).list() == [1, 2, 3, 4, 5]


@pytest.mark.parametrize("depth", [1, 15, 16, 17, 40])
def test_nested_tuples_compare_by_value(depth):
    def nest(n):
        t = (1, "x")
        for _ in range(n):
            t = (t, n)
        return t

    a, b = nest(depth), nest(depth)
    assert ids(VexoSeq([a, b, 3]).distinct()) == [id(a), id(3)]
    assert ids(VexoSeq([a]).intersect([b])) == [id(a)]
    # A user item among them: the same answers by the general scans.
    assert len(VexoSeq([a, b, NoHash(1)]).distinct().list()) == 2


class Bare:
    pass


BARE = Bare()
CNAN = complex(float("nan"), 0)
QNAN = Decimal("NaN")
UTC = dt.timezone.utc


@pytest.mark.parametrize(
    "items, kept",
    [
        ([b"a", "a", b"a", bytearray(b"a"), bytearray(b"b")], [0, 1, 4]),
        ([1 + 0j, 1, 1.0, CNAN, CNAN], [0, 3, 4]),
        ([frozenset({1}), frozenset({1.0}), frozenset({True, 2}), frozenset({2, 1})], [0, 2]),
        ([dt.date(2020, 1, 1), dt.datetime(2020, 1, 1), dt.datetime(2020, 1, 1, tzinfo=UTC)], [0, 1, 2]),
        (
            [dt.datetime(2020, 1, 1, 1, tzinfo=dt.timezone(dt.timedelta(hours=1))), dt.datetime(2020, 1, 1, tzinfo=UTC)],
            [0],
        ),
        ([dt.time(0), dt.time(0, tzinfo=UTC), dt.timedelta(hours=24), dt.timedelta(1)], [0, 1, 2]),
        ([Decimal("1.0"), 1, True, Decimal(1), QNAN, QNAN, Decimal("sNaN")], [0, 4, 5, 6]),
        ([BARE, Bare(), BARE, len, len, sys, sys], [0, 1, 3, 5]),
    ],
)
def test_values_beyond_numbers_and_strings(items, kept):
    assert ids(VexoSeq(items).distinct()) == [id(items[i]) for i in kept]


class Point(typing.NamedTuple):
    x: object
    y: object


class Tag(str):
    pass


NAN_ROW = float("nan")


@pytest.mark.parametrize(
    "items, kept",
    [
        # Dicts equal in any order of their items; values compared with an
        # identity shortcut, as dict == dict does.
        ([{"a": 1, "b": [2]}, {"b": [2.0], "a": True}, {"a": 1}, {"a": NAN_ROW}, {"a": NAN_ROW}, {"a": float("nan")}],
         [0, 2, 3, 5]),
        ([[1, "a"], [1.0, "a"], ["a", 1], [NAN_ROW], [NAN_ROW], [[]], [()], [{}]], [0, 2, 3, 5, 6, 7]),
        ([Point(1, 2), (1, 2), Point(1.0, 2), Point([1], 2), (1, [2]), ([1], 2), Point(NAN_ROW, 0)], [0, 3, 4, 6]),
        ([Tag("a"), "a", Tag("b"), 1.0, True, b"x"], [0, 2, 3, 5]),
    ],
)
def test_rows(items, kept):
    assert ids(VexoSeq(items).distinct()) == [id(items[i]) for i in kept]


class Mutator:
    """Equal to nothing; its first `==` makes `row` [1, 2]."""

    def __init__(self, row):
        self.row = row

    def __eq__(self, other):
        self.row[:] = [1, 2]
        return False

    __hash__ = None


def mutating_selector(row):
    calls = []

    def select(x):
        calls.append(x)
        if len(calls) == 2:
            row.append(2)
        return x

    return select


# [1] is held (and indexed) before user code makes it [1, 2]: from then on
# it equals the [1, 2] that comes next. Results name "held", "probe" and the
# new [1, 2] as "new".
@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda held, new: VexoSeq([Mutator(held), new]).differ([held]), ["probe"]),
        (lambda held, new: VexoSeq([Mutator(held), new]).intersect([held]), ["new"]),
        (lambda held, new: VexoSeq([held]).union([new, Mutator(held)]), ["held", "probe"]),
        (lambda held, new: VexoSeq([held, new]).distinct_by(mutating_selector(held)), ["held"]),
        (lambda held, new: VexoSeq([new]).except_by([held], mutating_selector(held)), []),
    ],
)
def test_rows_changed_by_user_code_are_compared_as_they_are_now(call, expected):
    held, new = [1], [1, 2]
    names = {id(held): "held", id(new): "new"}
    assert [names.get(id(x), "probe") for x in call(held, new).list()] == expected


@dataclasses.dataclass(frozen=True)
class Frozen:
    a: object
    b: object = 0


@dataclasses.dataclass(slots=True)
class Slotted:
    a: object


@dataclasses.dataclass
class Open:
    a: object


def test_dataclass_rows():
    nan_row = Slotted(NAN_ROW)
    items = [Frozen(1), Frozen(1.0), Frozen(1, 2), Frozen(NAN_ROW), Frozen(NAN_ROW), nan_row, nan_row,
             Open([1]), Open([1.0]), Open([NAN_ROW]), Open([NAN_ROW]), Slotted(1), Open(1)]
    # Fields are compared without an identity shortcut (the NaN field), but
    # the instance itself with one; members of a list field with one.
    assert ids(VexoSeq(items).distinct()) == [id(items[i]) for i in (0, 2, 3, 4, 5, 7, 9, 11, 12)]


def test_dataclass_meets_objects_whose_class_is_read_by_user_code():
    # The generated `==` reads `other.__class__`: here that runs user code,
    # so every pair is compared, as the scan does.
    log = []

    class Watched:
        def __getattribute__(self, name):
            log.append(name)
            return object.__getattribute__(self, name)

    items = [Open(1), Watched(), Open(2), Watched()]
    VexoSeq(items).distinct()
    assert log == ["__class__"] * 4  # Open(1) and Open(2) each meet both


def scan_distinct(items):
    """First occurrences as the pairwise scan finds them, kept values on the left."""
    kept = []
    for c in items:
        if not any(k == c for k in kept):
            kept.append(c)
    return kept


class CollidesWithA:
    """A key of an instance dict that the lookup of field `a` meets first."""

    def __init__(self, log):
        self.log = log

    def __hash__(self):
        return hash("a")

    def __eq__(self, other):
        self.log.append("key ==")
        return False


class BecomesDescriptor:
    """A field default of the user's class, which may gain `__get__` later."""


@dataclasses.dataclass
class WithDefault:
    a: object = BecomesDescriptor()


def open_row_behind_colliding_key(log):
    row = Open.__new__(Open)
    row.__dict__[CollidesWithA(log)] = None
    row.a = 1
    return [row, Open(1)] * 3 + [Open(2)]


def rows_whose_default_turns_descriptor(log):
    rows = [WithDefault(1), WithDefault(1), WithDefault(2)]
    VexoSeq(rows).distinct()  # the class as it was, met once

    def get(self, obj, owner=None):
        log.append("__get__")
        return obj.__dict__["a"] if obj is not None else self

    BecomesDescriptor.__get__ = get
    BecomesDescriptor.__set__ = lambda self, obj, value: None
    return rows


@pytest.mark.parametrize("make_rows", [open_row_behind_colliding_key, rows_whose_default_turns_descriptor])
def test_dataclass_fields_read_through_user_code_are_read_as_the_scan_reads_them(make_rows):
    log = []
    rows = make_rows(log)

    def scan():
        return scan_distinct(rows)

    # What the interpreter's own lookups compare settles once it has
    # specialised them: compare with the settled answer.
    for _ in range(100):
        scan()
    log[:] = []
    expected = ids_of(scan())
    expected_log, log[:] = log[:], []
    assert ids_of(VexoSeq(rows).distinct().list()) == expected
    assert log == expected_log


@dataclasses.dataclass
class Wide:
    a: object
    b: object = 0
    c: object = "c"


class WideSub(Wide):
    """Inherits the generated `==`; its instances keep their fields elsewhere."""


@dataclasses.dataclass(slots=True)
class SlotWide:
    a: object
    b: object = 0
    c: object = "c"


STALE = ("stale", -1, "stale")


def laid_out(cls, values, layout):
    """A row holding `values`, its fields kept as `layout` says."""
    if layout == "fresh":
        return cls(*values)
    row = cls.__new__(cls)
    order = list(zip("abc", values))
    if layout == "other order":
        order.reverse()
    if layout == "extra first":
        row.extra = None
    if layout in ("dict replaced", "dict overflowed"):
        order, later = list(zip("abc", STALE)), order
    for name, value in order:
        setattr(row, name, value)
    if layout == "dict seen":
        vars(row)
    if layout == "b deleted":
        del row.b  # the class default shows through
    if layout == "dict replaced":
        vars(row)
        row.__dict__ = dict(later)  # the inline values stay, no longer valid
    if layout == "dict overflowed":
        for i in range(40):
            setattr(row, f"x{i}", i)
        for name, value in later:
            setattr(row, name, value)
    return row


# The first instances settle where each class keeps its fields: here the
# subclass keeps them one place further on than its base.
SETTLED = [laid_out(Wide, (0, 0, 0), "fresh"), laid_out(WideSub, (0, 0, 0), "extra first")]
LAYOUTS = ["fresh", "other order", "extra first", "dict seen", "b deleted", "dict replaced", "dict overflowed"]


def rows_in_layouts(seed):
    import random

    pick = random.Random(seed)
    rows = []
    for _ in range(60):
        values = (pick.choice([1, 1.0, 2, "x", STALE[0]]), pick.choice([0, 1, -1]), pick.choice(["c", "stale"]))
        cls = pick.choice([Wide, WideSub, SlotWide])
        layout = "fresh" if cls is SlotWide else pick.choice(LAYOUTS)
        rows.append(laid_out(cls, values, layout))
    return rows


def scan_filter(items, other, keep_found):
    other_kept = scan_distinct(other)
    return [x for x in scan_distinct(items) if any(x == o for o in other_kept) == keep_found]


@pytest.mark.parametrize("seed", range(6))
def test_dataclass_fields_read_where_instances_keep_them_as_the_lookup_reads_them(seed):
    # Rows of one class in every layout an instance may have, and of a
    # subclass whose instances keep the fields in other places.
    xs, ys = rows_in_layouts(seed), rows_in_layouts(seed + 100)
    assert ids_of(VexoSeq(xs).distinct().list()) == ids_of(scan_distinct(xs))
    assert ids_of(VexoSeq(xs).union(ys).list()) == ids_of(scan_distinct(scan_distinct(xs) + scan_distinct(ys)))
    assert ids_of(VexoSeq(xs).intersect(ys).list()) == ids_of(scan_filter(xs, ys, True))
    assert ids_of(VexoSeq(xs).differ(ys).list()) == ids_of(scan_filter(xs, ys, False))


def test_dataclass_field_turned_property_later_is_read_through_it():
    @dataclasses.dataclass
    class Later:
        a: object

    rows = [Later(1), Later(1), Later(2)]
    assert len(VexoSeq(rows).distinct().list()) == 2  # the class as it was, met once
    log = []
    Later.a = property(lambda self: log.append("get") or 1)
    assert ids_of(VexoSeq(rows).distinct().list()) == ids_of(rows[:1])
    assert log == ["get", "get"] * 2


def eq_calls(run):
    """The `__eq__` calls a tracer or profiler sees while `run` runs."""
    seen = []

    def tracer(frame, event, arg):
        if event == "call" and frame.f_code.co_name == "__eq__":
            seen.append(type(frame.f_locals["self"]).__name__)
        return None

    return seen, tracer


@pytest.mark.parametrize("hook", ["settrace", "setprofile", "monitoring"])
def test_dataclass_eq_calls_are_seen_by_tracers_as_the_scan_makes_them(hook):
    items = [Frozen(i % 3) for i in range(6)] + [Open(1), Open(1)]

    def expected_scan():
        return scan_distinct(items)

    results, calls = [], []
    for run in (expected_scan, lambda: VexoSeq(items).distinct().list()):
        seen, tracer = eq_calls(run)
        if hook == "monitoring":
            tool = sys.monitoring.PROFILER_ID
            sys.monitoring.use_tool_id(tool, "test")
            events = sys.monitoring.events
            sys.monitoring.register_callback(
                tool, events.PY_START, lambda code, offset: seen.append(code.co_qualname) if code.co_name == "__eq__" else None
            )
            sys.monitoring.set_events(tool, events.PY_START)
            try:
                results.append(ids_of(run()))
            finally:
                sys.monitoring.set_events(tool, 0)
                sys.monitoring.free_tool_id(tool)
        else:
            getattr(sys, hook)(tracer)
            try:
                results.append(ids_of(run()))
            finally:
                getattr(sys, hook)(None)
        calls.append(seen)
    assert results[0] == results[1]
    assert calls[0] == calls[1] and calls[0]


def test_ctrl_c_during_dataclass_rows_is_raised_inside_their_eq():
    # A signal arriving while the index answers for rows is handled where
    # the scan would handle it: on entering the next `==` the scan calls.
    seq = VexoSeq([Open(1) for _ in range(300_000)])
    previous = signal.signal(signal.SIGALRM, signal.default_int_handler)
    signal.setitimer(signal.ITIMER_REAL, 0.02)
    try:
        with pytest.raises(KeyboardInterrupt) as caught:
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                seq.distinct()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    innermost = list(traceback.walk_tb(caught.value.__traceback__))[-1][0]
    assert innermost.f_code is Open.__eq__.__code__


def ids_of(values):
    return [id(x) for x in values]


@pytest.mark.parametrize(
    "run, meets_a_float",
    [
        (lambda: VexoSeq([Decimal(1), 2, Decimal("2.5")]).distinct(), False),
        (lambda: VexoSeq([Decimal(1), 0.5]).distinct(), True),
        (lambda: VexoSeq([0.5]).intersect([Decimal(2)]), True),
        # The Decimal equals the 1 before it, yet the scan meets it.
        (lambda: VexoSeq([0.5]).except_by([1, Decimal(1)], lambda x: x), True),
        (lambda: VexoSeq([1]).except_by([1, Decimal(1)], lambda x: x), False),
        # The other side's own values meet each other before the receiver's.
        (lambda: VexoSeq([1]).union([Decimal(1), 0.5]), True),
        (lambda: VexoSeq([1]).union([0.5, Decimal(3)]), True),
        (lambda: VexoSeq([1]).union([Decimal(1), 2, Decimal(3)]), False),
        (lambda: VexoSeq([Decimal(1)]).union([0.5]), True),
    ],
)
def test_decimals_meet_floats_as_the_scans_do(run, meets_a_float):
    # Comparing a Decimal with a float raises the context's FloatOperation flag.
    context = decimal.getcontext()
    context.clear_flags()
    run()
    assert context.flags[decimal.FloatOperation] == meets_a_float


def test_bytes_meet_str_as_the_scans_do_when_the_interpreter_warns():
    # Under -b, bytes == str warns (and a warning may run user code), so
    # bytes are compared pair by pair like user items.
    code = """
        import warnings
        from vexo import VexoSeq
        xs = [b"a", "a", 1, b"a", b"b"]
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            kept = []
            for c in xs:
                if not any(k == c for k in kept):
                    kept.append(c)
            expected = len(seen)
            VexoSeq(xs).distinct()
            print(expected, len(seen) - expected)
    """
    done = subprocess.run([sys.executable, "-b", "-c", textwrap.dedent(code)], capture_output=True, text=True)
    expected, got = map(int, done.stdout.split())
    assert got == expected == 4, done.stderr


def test_recursion_error_in_comparison_counts_as_unequal():
    def nest(n):
        t = ()
        for _ in range(n):
            t = (t,)
        return t

    a, b = nest(sys.getrecursionlimit() * 50), nest(sys.getrecursionlimit() * 50)
    assert len(VexoSeq([a, b]).distinct().list()) == 2
    cyc1, cyc2 = [], []
    cyc1.append(cyc1)
    cyc2.append(cyc2)
    # cyc1 == cyc1 holds (list == compares elements identity first); cyc1 == cyc2 recurses and fails.
    assert ids(VexoSeq([cyc1, cyc2, cyc1]).distinct()) == [id(cyc1), id(cyc2)]


# --- order of comparisons ---------------------------------------------------------


def test_distinct_compares_kept_on_the_left():
    log = []
    VexoSeq(recs("a1 b2 c1 d3 e2", log)).distinct()
    assert log == [("a", "b"), ("a", "c"), ("a", "d"), ("b", "d"), ("a", "e"), ("b", "e")]


def test_distinct_all_distinct_and_all_equal_counts():
    log = []
    VexoSeq(recs("a1 b2 c3 d4", log)).distinct()
    assert len(log) == 6
    log.clear()
    VexoSeq(recs("a1 b1 c1 d1", log)).distinct()
    assert log == [("a", "b"), ("a", "c"), ("a", "d")]


def test_union_order_of_work():
    log = []
    mine = recs("a1 b2 c1", log)
    theirs = recs("x2 y3 z3 w4", log)
    result = VexoSeq(mine).union(theirs)
    assert [r.tag for r in result.list()] == ["a", "b", "y", "w"]
    assert log == [
        ("a", "b"), ("a", "c"),  # receiver deduplicated
        ("x", "y"), ("x", "z"), ("y", "z"), ("x", "w"), ("y", "w"),  # other deduplicated
        ("a", "x"), ("b", "x"),  # A on the left; the scan covers items appended from C
        ("a", "y"), ("b", "y"),
        ("a", "w"), ("b", "w"), ("y", "w"),
    ]


@pytest.mark.parametrize("method, kept", [("intersect", ["b", "d"]), ("differ", ["a"])])
def test_intersect_and_differ_order_of_work(method, kept):
    log = []
    mine = recs("a1 b2 c2 d3", log)
    theirs = recs("x3 y2 z3", log, "")
    result = getattr(VexoSeq(mine), method)(theirs)
    assert [r.tag for r in result.list()] == kept
    assert log == [
        ("x", "y"), ("x", "z"),  # other deduplicated first
        ("a", "b"), ("a", "c"), ("b", "c"), ("a", "d"), ("b", "d"),  # then the receiver
        ("a", "x"), ("a", "y"), ("b", "x"), ("b", "y"), ("d", "x"),  # receiver item on the left
    ]


def test_plain_items_meet_user_items_through_their_eq():
    log = []
    probe = Rec("p", 1, log)
    three = 3
    assert ids(VexoSeq([1, 2, probe, 1, three]).distinct()) == [id(1), id(2), id(probe), id(three)]
    # int.__eq__ gives NotImplemented, so p's reflected __eq__ runs; the second 1 stops at the first kept 1.
    assert log == [("p", 1), ("p", 2), ("p", 3)]


def test_fewer_than_two_items_make_no_comparison():
    assert len(VexoSeq([RaisingEq()]).distinct().list()) == 1
    assert len(VexoSeq([BadTruthEq()]).distinct().list()) == 1
    assert VexoSeq([]).distinct().list() == []


# --- failures -----------------------------------------------------------------------


def test_raising_eq_is_unequal():
    items = [RaisingEq(), RaisingEq()]
    assert ids(VexoSeq(items).distinct()) == [id(x) for x in items]
    assert ids(VexoSeq(items[:1]).union(items[1:])) == [id(x) for x in items]
    assert VexoSeq(items).intersect(items).list() == []
    assert ids(VexoSeq(items).differ(items)) == [id(x) for x in items]
    assert sys.exc_info() == (None, None, None)


@pytest.mark.parametrize(
    "call",
    [
        lambda xs: VexoSeq(xs).distinct(),
        lambda xs: VexoSeq(xs[:1]).union(xs[1:]),
        lambda xs: VexoSeq(xs[:1]).intersect(xs[1:]),
        lambda xs: VexoSeq(xs[:1]).differ(xs[1:]),
    ],
)
def test_raising_truth_test_propagates_and_leaks_nothing(call, no_leak, refcounts):
    items = [1, BadTruthEq(), 2]
    counts = refcounts(*items)
    with pytest.raises(ZeroDivisionError, match="truth"):
        call(items)
    counts.unchanged()
    no_leak(lambda: call(items), raises=ZeroDivisionError)


@pytest.mark.parametrize(
    "method, message",
    [
        ("concat", "Expected VexoSeq, list, or tuple for concatenation"),
        ("union", "Expected VexoSeq, list, or tuple for union"),
        ("intersect", "Expected VexoSeq, list, or tuple for intersection"),
        ("differ", "Expected VexoSeq, list, or tuple for except operation"),
    ],
)
@pytest.mark.parametrize("other", [None, {1}, {1: 2}, range(3), "ab", iter([1])])
def test_invalid_other(method, message, other, no_leak, refcounts):
    items = [object(), object()]
    counts = refcounts(*items)
    with pytest.raises(TypeError) as info:
        getattr(VexoSeq(items), method)(other)
    assert str(info.value) == message
    counts.unchanged()
    no_leak(lambda: getattr(VexoSeq(items), method)(other), raises=TypeError)


def model_union(xs, ys):
    """The pairwise definition: each side deduplicated, then other's items admitted in order."""
    kept = scan_distinct(xs)
    for c in scan_distinct(ys):
        if not any(k == c for k in kept):
            kept.append(c)
    return kept


@pytest.mark.parametrize("held, late", [(50, 0), (50, 1), (50, 9), (50, 40), (50, 700)])
@pytest.mark.parametrize("trigger", ["user eq", "decimal after float"])
def test_union_undoes_its_one_pass_when_a_late_item_needs_the_general_way(held, late, trigger):
    # Other's plain items are admitted in one pass over the receiver's index
    # (which grows on the way when many are new) until the item after `late`
    # new ones needs pairwise comparison. The pass must then leave no trace,
    # or items it admitted would be lost or doubled, or held ones met again
    # no longer found.
    rng = random.Random(late)
    big = lambda: rng.randrange(10**6, 10**6 + 3 * (held + late))  # not cached ints: each has its own id
    mine = [big() for _ in range(held)] + ["a", 2.5]
    log = []
    odd = Rec("r", big(), log) if trigger == "user eq" else Decimal(7)
    theirs = rng.sample(mine, held // 5) + [big() for _ in range(late)]
    theirs += [2.5 if trigger != "user eq" else "a", odd] + [big() for _ in range(30)]
    result = ids(VexoSeq(mine).union(theirs))
    seen, log[:] = log[:], []
    assert result == [id(x) for x in model_union(mine, theirs)]
    assert seen == log


def test_union_undoes_its_one_pass_after_the_index_grew():
    # Strs hash at random: over a few dozen rounds, some held value sits in
    # a run of the grown index behind a value the pass admitted, and must
    # still be found once the pass is undone.
    rng = random.Random(5)
    for _ in range(30):
        word = lambda: f"s{rng.randrange(8000)}"
        mine = [word() for _ in range(1000)] + [2.5]
        theirs = rng.sample(mine, len(mine)) + [word() for _ in range(1700)] + [Decimal(7)] + [word() for _ in range(9)]
        assert ids(VexoSeq(mine).union(theirs)) == [id(x) for x in dict.fromkeys(mine + theirs)]


def test_union_gives_up_its_access_to_other_before_user_code():
    # The one pass reads a VexoSeq argument under shared access; the general
    # way runs `==` of the user's, which may take exclusive access to it.
    seen = []

    class Skips:
        def __eq__(self, o):
            seen.append(other.skip(1).len())
            return False

        __hash__ = None

    other = VexoSeq([Skips(), Skips()])
    assert VexoSeq([1]).union(other).len() == 3
    assert seen == [2] * 4


def test_union_refuses_other_only_after_its_own_comparisons():
    log = []
    with pytest.raises(TypeError):
        VexoSeq(recs("a1 b2", log)).union({1})
    assert log == [("a", "b")]
    for method in ("intersect", "differ"):
        log.clear()
        with pytest.raises(TypeError):
            getattr(VexoSeq(recs("a1 b2", log)), method)({1})
        assert log == []


def test_union_reads_a_list_after_the_receivers_comparisons():
    other = []

    class Grows:
        def __eq__(self, o):
            other.append(5)
            return False

        __hash__ = None

    assert VexoSeq([Grows(), Grows()]).union(other).list()[-1] == 5


def test_binding_errors():
    with pytest.raises(TypeError, match=r"VexoSeq.union\(\) missing 1 required positional argument: 'other'"):
        VexoSeq([]).union()
    with pytest.raises(TypeError, match=r"takes no arguments"):
        VexoSeq([]).distinct(1)
    assert VexoSeq([1]).differ(other=[1]).list() == []


# --- re-entrance and references ------------------------------------------------------


def test_eq_may_use_the_receiver():
    seen = []

    class Peek:
        def __eq__(self, other):
            seen.append(seq.concat([]).len())
            seq.skip(1)  # exclusive access refused; the error counts as "unequal"

        __hash__ = None

    seq = VexoSeq([Peek(), Peek(), 1])
    assert seq.distinct().len() == 3
    assert seen and all(n == 3 for n in seen)


def test_references_after_success(refcounts):
    items = [NoHash(1), NoHash(1), "a", (1, 2), 10**30]
    counts = refcounts(*items)
    for result in (
        VexoSeq(items).distinct(),
        VexoSeq(items).union(items),
        VexoSeq(items).intersect(tuple(items)),
        VexoSeq(items).differ(VexoSeq(items[:2])),
    ):
        del result
    counts.unchanged()
