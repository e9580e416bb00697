"""Plain one-expression functions answered without a call must be
indistinguishable from calling them: the same results (the very objects),
the same user code run in the same order, the same exceptions with the
function's own frame in their tracebacks, and every call seen by tracers,
profilers and monitoring tools, however the items and the world change
while a method runs."""
import _thread
import dataclasses
import datetime
import functools
import gc
import itertools
import math
import signal
import sys
import threading
import time
import traceback
import types
import warnings

import pytest

from vexo import VexoSeq

LOG = []
# The code of the function under test: each logged event says whether the
# user code that logged it ran inside that function's own frame, as it does
# when the function is called.
TARGET = None


def note(*event):
    LOG.append((*event, sys._getframe(2).f_code is TARGET))


# --- items ---------------------------------------------------------------------


@dataclasses.dataclass(frozen=True, slots=True)
class Row:
    a: object
    b: object = 1
    s: object = "s"
    d: object = None


class Plain:
    def __init__(self, a, b=1):
        self.a, self.b, self.s, self.d = a, b, "p", None


class WithClassAttr(Plain):
    b = "class b"
    s = 5


class Alias(str):
    """A key that hashes like `like` and says whether it equals what it meets."""

    like = "a"

    def __hash__(self):
        return hash(self.like)

    def __eq__(self, other):
        note("Alias.eq", other)
        return str.__eq__(self, other)


def hostile_dict_key():
    """An instance whose dict meets a user __eq__ before finding "a"."""
    made = Plain.__new__(Plain)
    made.__dict__[Alias("x")] = "alias"
    made.a, made.b, made.s, made.d = 1, 2, "h", None
    return made


def materialised_dict():
    made = Plain(1, 2)
    vars(made)["extra"] = 1
    return made


def outgrown_values(key_kind):
    """An instance whose inline values its dict took over (grown past the
    class's keys, or given a key of another kind), then changed: the old
    inline values are stale."""
    made = Plain(1, 2)
    own = vars(made)
    if key_kind == "str":
        for i in range(40):
            own[f"k{i}"] = i
    else:
        own[5] = 0
    made.a, made.b = "changed", "also"
    return made


class Loud:
    """Every hook an expression might reach logs itself."""

    def __eq__(self, other):
        note("eq", other)
        return True

    def __lt__(self, other):
        note("lt", other)
        return False

    __gt__ = __le__ = __ge__ = __lt__

    def __hash__(self):
        note("hash")
        return 1

    def __bool__(self):
        note("bool")
        return True

    def __add__(self, other):
        note("add", other)
        return 5

    __radd__ = __mul__ = __rmul__ = __sub__ = __rsub__ = __truediv__ = __add__

    def __neg__(self):
        note("neg")
        return -5

    def __getitem__(self, key):
        note("getitem", key)
        return 7

    def __contains__(self, member):
        note("contains", member)
        return True

    def __len__(self):
        note("len")
        return 3

    def __abs__(self):
        note("abs")
        return 4

    def __str__(self):
        note("str")
        return "loud"

    def __repr__(self):
        return "Loud()"


class RaisingEq:
    def __eq__(self, other):
        raise ValueError("no equality")

    __hash__ = object.__hash__


class IntSub(int):
    def __add__(self, other):
        note("IntSub.add", other)
        return int(self) + other

    def __eq__(self, other):
        note("IntSub.eq", other)
        return int(self) == other

    __hash__ = int.__hash__


class StrSub(str):
    def __eq__(self, other):
        note("StrSub.eq", other)
        return str.__eq__(self, other)

    def lower(self):
        note("StrSub.lower")
        return str.lower(self)

    __hash__ = str.__hash__


class WithProperty:
    __slots__ = ("b", "s", "d")

    def __init__(self):
        self.b, self.s, self.d = 2, "w", None

    @property
    def a(self):
        note("property a")
        return 3


class WithGetattr:
    __slots__ = ()

    def __getattr__(self, name):
        note("getattr", name)
        return 4


class WithGetattribute:
    __slots__ = ("a",)

    def __init__(self):
        self.a = 1

    def __getattribute__(self, name):
        note("getattribute", name)
        return object.__getattribute__(self, name)


class Unset:
    __slots__ = ("a", "b", "s", "d")


class LateDate(datetime.date):
    @property
    def year(self):
        note("LateDate.year")
        return 1999


class OtherDict(dict):
    def __getitem__(self, key):
        note("OtherDict.getitem", key)
        return 42

    def get(self, key, default=None):
        note("OtherDict.get", key)
        return 43


class MissingDict(dict):
    def __missing__(self, key):
        note("missing", key)
        return 0


D = datetime.date(2025, 6, 1)
NAN = float("nan")

ITEMS = [
    Row(1, 2, "x", D),
    Row(0, 0.0, "", datetime.datetime(2025, 1, 2, 3, 4)),
    Row(NAN, NAN, "nan", LateDate(2025, 1, 1)),
    Row(True, False, "t", None),
    Row(2**100, -(2**70), "big", D),
    Row(2.5, 1e308, "inf"),
    Row("x", "y", "xy"),
    Row(None, None, None),
    Row(IntSub(1), IntSub(2), StrSub("k")),
    Row(StrSub("x"), "x", StrSub("s")),
    Row(Loud(), Loud(), Loud(), Loud()),
    Row(RaisingEq(), 1, "r"),
    Row((1, 2), [3], {"k": 1}),
    Plain(1, 2),
    Plain(Loud()),
    WithClassAttr(3),
    hostile_dict_key(),
    materialised_dict(),
    outgrown_values("str"),
    outgrown_values("other"),
    WithProperty(),
    WithGetattr(),
    WithGetattribute(),
    Unset(),
    Row(Row(1, 2, "x", D), 2, "x", D),
    Row(Plain(2), Row(None)),
    {"k": Row(1), "a": Plain(0)},
    {"k": 1, "a": 2},
    {StrSub("k"): 1},
    {"k": Loud(), 1: 2},
    MissingDict(a=1),
    OtherDict(k=1),
    {},
    (1, 2, 150.0),
    (5, 50.0),
    [1, 2, 300.0],
    ("x", 1, 2.5, None),
    [Loud(), "x"],
    ("x", Loud()),
    Row(("a", NAN, "x"), [2**100, True, "k"], "in"),
    Row(["x", IntSub(1)], (StrSub("x"), "y"), "subs"),
    (),
    "k-string",
    Loud(),
    7,
]

LIMIT = 100.0

SHAPES = [
    lambda o: o,
    lambda o: 7,
    lambda o: o.a,
    lambda o: o.d.year,
    lambda o: (o.d.month, o.d.day),
    lambda o: o.d.hour,
    lambda o: o.a == 1,
    lambda o: o.a != "x",
    lambda o: o.a < 2.5,
    lambda o: o.a >= 1 and o.b <= 3,
    lambda o: o.s == "x" and o.d.year == 2025,
    lambda o: o.a or o.b,
    lambda o: not o.a,
    lambda o: o.a if o.b else 0,
    lambda o: (o.a, o.b, o.s),
    lambda o: o.a + o.b * 2,
    lambda o: o.a / o.b,
    lambda o: o.a // 3 % 2,
    lambda o: -o.a,
    lambda o: ~o.a,
    lambda o: o.a**2,
    lambda o: o.a & 1 | o.b ^ 2,
    lambda o: o.a << 1 >> 1,
    lambda o: o.a is None,
    lambda o: o.a is not None,
    lambda o: o.a in ("x", 1, 2.5),
    lambda o: o.a not in {1, "y"},
    lambda o: o.s in "xyz",
    lambda o: "x" in o,
    lambda o: 1 not in o,
    lambda o: "x" in o.a,
    lambda o: o.s in o.b,
    lambda o: NAN in o.a,
    lambda o: o["k"],
    lambda o: "k" in o,
    lambda o: o[0],
    lambda o: o[-1] > 100.0,
    lambda o: o[2] > 100.0,
    lambda o: o[-3] != 1,
    lambda o: o[2**64],
    lambda o: 1 < o.a < 3,
    lambda o: o.s + "!",
    lambda o: o.a - 1 if o.a is not None else None,
    lambda o: o.a > LIMIT,
    lambda o: o.a is Ellipsis,
    lambda o: (o.a, UNDEFINED_NAME) if o.b else o.a,
    lambda o: o.a == 1 or o.b == 2,
    lambda o: o.d.year == 2025 and o.s == "x",
    lambda o: o.d.year > 2024 or o.d.month < 6,
    lambda o: o[0] > 1 and o[1] < 3,
    lambda o: o["k"] == 1 or o["a"] == 2,
    lambda o: o.a and o.b == 1,
    lambda o: o.a > 0 or o.b,
    lambda o: o.a and o.b,
    lambda o: o.a < LIMIT and o.b > -LIMIT,
    lambda o: o.a.a == 1,
    lambda o: o.a.s != "x",
    lambda o: o.b.a is None,
    lambda o: o["k"].a < 2,
    lambda o: o.a.d.month >= LIMIT,
]



def closing_over(value):
    return lambda o: o.a == value


def closing_over_two(low, high):
    return lambda o: low <= o.a < high


def closing_over_and(a, s):
    return lambda o: o.a == a and o.s != s


def with_empty_cell():
    func = lambda o: (o.a, later)  # noqa: E731
    later = None
    del later
    return func


SHAPES += [
    lambda o: len(o),
    lambda o: len(o.a) > 1,
    lambda o: abs(o.a),
    lambda o: str(o.a),
    lambda o: (str(o), len(str(o.b))),
    lambda o: o.s.lower(),
    lambda o: o.upper(),
    lambda o: (o.strip(), o.lstrip(), o.rstrip()),
    lambda o: o.s.startswith("x"),
    lambda o: o.endswith(("g", "s")),
    lambda o: o.s.endswith(o.s),
    lambda o: o.get("k"),
    lambda o: o.get("a", 0) + 1,
    lambda o: o.get(o.s, len(o)),
    closing_over(1),
    closing_over("x"),
    closing_over(Loud()),
    closing_over_two(0, 2.5),
    with_empty_cell(),
    closing_over_and(1, "x"),
]

PAIR_SHAPES = [
    lambda acc, o: acc + o.a,
    lambda acc, o: (acc, o.b),
    lambda acc, o: acc if acc > o.b else o.b,
    lambda acc, o: o,
]


# --- comparing outcomes --------------------------------------------------------------


def outcome(run, code):
    """How a run ended, with the user code and the warnings it ran into."""
    global TARGET
    TARGET = code
    LOG.clear()
    with warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")
        try:
            result = "returned", run()
        except Exception as error:
            result = "raised", error
    return *result, LOG + [(w.category, str(w.message)) for w in warned]


FRESH = (int, float, str, tuple)


def same_value(got, expected):
    if got is expected:
        return True
    if type(got) is not type(expected) or type(expected) not in FRESH:
        return False
    if type(expected) is tuple:
        return len(got) == len(expected) and all(map(same_value, got, expected))
    return repr(got) == repr(expected)


def frames_from(error, code, own_frame=True):
    """The traceback's frames from the function's own frame inwards."""
    frames = [(frame.f_code, line) for frame, line in traceback.walk_tb(error.__traceback__)]
    codes = [c for c, _ in frames]
    if not own_frame and code not in codes:
        return []
    assert code in codes, f"{error!r} carries no frame of the function"
    return frames[codes.index(code):]


def assert_same(got, expected, code, own_frame=True):
    assert got[0] == expected[0], (got, expected)
    assert got[2] == expected[2], f"user code ran differently: {got[2]} vs {expected[2]}"
    if expected[0] == "returned":
        assert len(got[1]) == len(expected[1])
        for g, e in zip(got[1], expected[1]):
            assert same_value(g, e), (g, e)
    else:
        assert type(got[1]) is type(expected[1])
        assert got[1].args == expected[1].args or repr(got[1].args) == repr(expected[1].args)
        assert frames_from(got[1], code, own_frame) == frames_from(expected[1], code, own_frame)


def check_select(func, items):
    expected = outcome(lambda: [func(item) for item in items], func.__code__)
    got = outcome(lambda: VexoSeq(items).select(func).list(), func.__code__)
    assert_same(got, expected, func.__code__)


def check_where(func, items):
    """where with the function as given against where calling it: a
    wrapper is never run without a call. An answer that is not a bool
    raises from where itself, not from the function."""
    called = lambda item: func(item)  # noqa: E731
    expected = outcome(lambda: VexoSeq(items).where(called).list(), func.__code__)
    got = outcome(lambda: VexoSeq(items).where(func).list(), func.__code__)
    # Whether a lookup meets a colliding key's __eq__ depends on how far the
    # interpreter has specialised the function's attribute loads (warmed, it
    # goes straight to the entry it found before): the call's own history,
    # which differs between the two runs.
    expected, got = (run[:2] + ([e for e in run[2] if e[0] != "Alias.eq"],) for run in (expected, got))
    assert_same(got, expected, func.__code__, own_frame=False)


@pytest.mark.parametrize("func", SHAPES, ids=range(len(SHAPES)))
def test_each_shape_on_each_kind_of_item_is_the_call(func):
    rows = [Row(i, i % 3, str(i), D) for i in range(50)]
    for check in (check_select, check_where):
        for item in ITEMS:
            check(func, [item])
        check(func, ITEMS)
        check(func, rows)
        # Runs broken by items the call must answer, at every distance.
        check(func, [x for i, row in enumerate(rows[:12]) for x in [row, *ITEMS[i::12][:i % 3]]])


@pytest.mark.parametrize("func", PAIR_SHAPES, ids=range(len(PAIR_SHAPES)))
def test_two_argument_shapes_fold_as_the_call(func):
    for items in ([Row(i, i % 3) for i in range(1, 20)], ITEMS, [Row(1), Row(Loud(), Loud())]):
        expected = outcome(lambda: functools.reduce(func, items, 0), func.__code__)
        got = outcome(lambda: VexoSeq(items).aggregate(func, 0), func.__code__)
        assert_same((got[0], [got[1]], got[2]) if got[0] == "returned" else got,
                    (expected[0], [expected[1]], expected[2]) if expected[0] == "returned" else expected,
                    func.__code__)


def test_predicates_keys_and_selectors_of_every_method_agree_with_calls():
    rows = [Row(i % 7, i % 3, f"c{i % 4}", D) for i in range(40)] + [Row(Loud(), 1, "c1", D)]
    key = lambda o: o.s  # noqa: E731
    assert VexoSeq(rows).where(lambda o: o.b == 1).list() == [r for r in rows if r.b == 1]
    assert VexoSeq(rows).order_by(key).list() == sorted(rows, key=key)
    groups = VexoSeq(rows).group_by(key).list()
    expected_groups = [(k, [r for r in rows if r.s == k]) for k in dict.fromkeys(map(key, rows))]
    assert [(k, g.list()) for k, g in groups] == expected_groups
    assert VexoSeq(rows).to_dict(lambda o: o.s, lambda o: o.b) == {r.s: r.b for r in rows}
    assert VexoSeq(rows).min_by(lambda o: o.b) is min(rows, key=lambda o: o.b)
    firsts = {}
    for r in rows:
        firsts.setdefault(r.s, r)
    assert VexoSeq(rows).distinct_by(key).list() == list(firsts.values())


# --- what watches the calls ----------------------------------------------------------


class Watch:
    """Records the calls of one code object seen by one kind of watcher."""

    TOOL = 3

    def __init__(self, kind, code):
        self.kind, self.code, self.seen, self.started = kind, code, [], False

    def tracer(self, frame, event, arg):
        if frame.f_code is self.code:
            self.seen.append(event)
        return self.tracer if frame.f_code is self.code else None

    def on_start(self, code, offset):
        if code is self.code:
            self.seen.append("start")

    def start(self):
        # Once: to_dict reads a starting item twice (key and value).
        if self.started:
            return
        self.started = True
        if self.kind == "settrace":
            sys.settrace(self.tracer)
        elif self.kind == "setprofile":
            sys.setprofile(self.tracer)
        else:
            mon = sys.monitoring
            mon.use_tool_id(self.TOOL, "vexo-test")
            mon.register_callback(self.TOOL, mon.events.PY_START, self.on_start)
            if self.kind == "monitoring":
                mon.set_events(self.TOOL, mon.events.PY_START)
            else:
                mon.set_local_events(self.TOOL, self.code, mon.events.PY_START)

    def stop(self):
        sys.settrace(None)
        sys.setprofile(None)
        if sys.monitoring.get_tool(self.TOOL) is not None:
            sys.monitoring.set_events(self.TOOL, 0)
            sys.monitoring.set_local_events(self.TOOL, self.code, 0)
            sys.monitoring.register_callback(self.TOOL, sys.monitoring.events.PY_START, None)
            sys.monitoring.free_tool_id(self.TOOL)


class Starter:
    """An item whose attribute starts the watcher while the method runs."""

    __slots__ = ("watch",)

    def __init__(self, watch):
        self.watch = watch

    @property
    def a(self):
        self.watch.start()
        return 0


WATCHERS = ["settrace", "setprofile", "monitoring", "local monitoring"]


def watched(kind, run, from_item, made_inside, predicate=False):
    """The calls one watcher sees of `o.a` (or `o.a >= 0`) as a function of
    its own, or as a function made inside another for a sequence's select."""
    if made_inside:
        if predicate:
            func = lambda g: g[1].select(lambda o: o.a).len() > 0  # noqa: E731
        else:
            func = lambda g: g[1].select(lambda o: o.a).len()  # noqa: E731  one code object for both runs
        watch = Watch(kind, nested_code(func))
        items = groups(*[[Row(i), Row(i + 1)] for i in range(4)])
        starter = ("start", VexoSeq([Starter(watch), Row(1)]))
    else:
        func = (lambda o: o.a >= 0) if predicate else (lambda o: o.a)  # noqa: E731
        watch = Watch(kind, func.__code__)
        items = [Row(i) for i in range(5)]
        starter = Starter(watch)
    if from_item:
        items.insert(2, starter)
    else:
        watch.start()
    try:
        result = run(func, items)
    finally:
        watch.stop()
    return result, watch.seen


def shown(items):
    """Items as compared across runs: each run has its own starter."""
    return [x if isinstance(x, Row) else type(x).__name__ for x in items]


def join_by_calls(f, items):
    """join with itself as the model makes it: every inner key, then the outer ones."""
    index = {}
    for x in items:
        index.setdefault(f(x), []).append(x)
    return [(shown([o]), shown([i])) for o in items for i in index.get(f(o), [])]


RUNS = {
    "select": (lambda f, items: [f(x) for x in items], lambda f, items: VexoSeq(items).select(f).list()),
    "order_by": (lambda f, items: shown(sorted(items, key=f)), lambda f, items: shown(VexoSeq(items).order_by(f).list())),
    "where": (lambda f, items: shown([x for x in items if f(x)]), lambda f, items: shown(VexoSeq(items).where(f).list())),
    "to_dict": (lambda f, items: list({f(x): f(x) for x in items}.items()),
                lambda f, items: list(VexoSeq(items).to_dict(f, f).items())),
    "join": (join_by_calls, lambda f, items: [(shown([o]), shown([i])) for o, i in VexoSeq(items).join(items, f, f).list()]),
}


@pytest.mark.parametrize("method", RUNS)
@pytest.mark.parametrize("made_inside", [False, True], ids=["plain", "made inside"])
@pytest.mark.parametrize("from_item", [False, True], ids=["before", "started by an item"])
@pytest.mark.parametrize("kind", WATCHERS)
def test_watchers_see_every_call(kind, from_item, made_inside, method):
    by_calls, by_vexo = RUNS[method]
    predicate = method == "where"
    expected = watched(kind, by_calls, from_item, made_inside, predicate)
    got = watched(kind, by_vexo, from_item, made_inside, predicate)
    assert got == expected
    assert got[1], "the watcher saw nothing"


@pytest.mark.parametrize("kind", WATCHERS)
def test_watchers_see_the_calls_of_every_method(kind):
    rows = [Row(i, i % 2, str(i % 3)) for i in range(6)]
    calls = {
        "select": lambda f: VexoSeq(rows).select(f),
        "where": lambda f: VexoSeq(rows).where(lambda o: f(o) >= 0),
        "order_by": lambda f: VexoSeq(rows).order_by(f),
        "group_by": lambda f: VexoSeq(rows).group_by(f),
        "to_dict": lambda f: VexoSeq(rows).to_dict(f, f),
        "min_by": lambda f: VexoSeq(rows).min_by(f),
        "distinct_by": lambda f: VexoSeq(rows).distinct_by(f),
        "join": lambda f: VexoSeq(rows).join(rows, f, f),
        "skip_while": lambda f: VexoSeq(rows).skip_while(lambda o: f(o) < 100),
    }
    expected = {"select": 6, "where": 6, "order_by": 6, "group_by": 6, "to_dict": 12, "min_by": 6,
                "distinct_by": 6, "join": 12, "skip_while": 6}
    for name, call in calls.items():
        func = lambda o: o.a  # noqa: E731
        watch = Watch(kind, func.__code__)
        watch.start()
        try:
            call(func)
        finally:
            watch.stop()
        starts = [e for e in watch.seen if e in ("call", "start")]
        assert len(starts) == expected[name], name


# --- the world changing midway ---------------------------------------------------------


def make_row_class():
    @dataclasses.dataclass(frozen=True, slots=True)
    class R:
        a: object

    return R


class Changer:
    """An item whose attribute runs `change` once."""

    __slots__ = ("change",)

    def __init__(self, change):
        self.change = change

    @property
    def a(self):
        self.change()
        return 0


def differential(build):
    """Runs the same scenario, built afresh, by calls and by vexo: the items
    through select, or keyed and valued by the function through to_dict.
    Results are compared by their reprs (each run has its own objects)."""
    runs = [
        (lambda f, items: [f(x) for x in items], lambda f, items: VexoSeq(items).select(f).list()),
        (lambda f, items: [{f(x): f(x) for x in items}], lambda f, items: [VexoSeq(items).to_dict(f, f)]),
    ]
    for by_calls, by_vexo in runs:
        ended = []
        # The scenario's own code runs once first: the interpreter adapts it
        # on its first runs, which can change how many comparisons a dict
        # store makes.
        for run in (by_calls, by_vexo, by_calls, by_vexo):
            func, items = build()
            ended.append(outcome(lambda: list(map(repr, run(func, items))), func.__code__))
        assert_same(ended[3], ended[2], func.__code__)


class HashRuns:
    """A key whose hash, taken by the dict the method builds, runs `change`."""

    def __init__(self, change):
        self.change = change

    def __hash__(self):
        self.change()
        return 1

    def __repr__(self):
        return "HashRuns()"


def make_plain_row_class():
    class R:
        def __init__(self, a):
            self.a = a

    return R


@pytest.mark.parametrize("make_class", [make_row_class, make_plain_row_class], ids=["slots", "plain"])
def test_a_class_changed_by_a_key_is_seen_by_later_items(make_class):
    def build():
        R = make_class()
        flip = lambda: setattr(R, "a", property(lambda self: note("new a") or 9))  # noqa: E731
        return (lambda o: o.a), [R(1), R(HashRuns(flip)), R(3), R(4)]

    differential(build)


def test_a_class_attribute_given_a_getter_by_a_key_is_seen_by_later_items():
    def build():
        class Marker:
            def __repr__(self):
                return "Marker()"

        class Holder:
            m = Marker()

            def __init__(self, a):
                self.a = a

        arm = lambda: setattr(Marker, "__get__", lambda self, obj, owner: note("get") or "got")  # noqa: E731
        return (lambda o: (o.a, o.m)), [Holder(1), Holder(HashRuns(arm)), Holder(3)]

    differential(build)


def test_an_instance_given_a_hostile_attribute_name_by_a_key_consults_it():
    def build():
        rows = [Plain(1), Plain(2), Plain(3)]

        def spoil():
            a = rows[2].a
            del rows[2].a
            rows[2].__dict__[Alias("x")] = "alias"
            rows[2].a = a

        rows[1].a = HashRuns(spoil)
        return (lambda o: o.a), rows

    differential(build)


def test_globals_are_read_at_each_item():
    def build():
        space = {"LIMIT": 1}
        func = eval("lambda o: (o.a, LIMIT)", space)
        alias = type("LimitAlias", (Alias,), {"like": "LIMIT"})
        rows = [Row(0), Row(2), Row(3), Row(4), Row(5)]
        rows[1] = Row(HashRuns(lambda: space.__setitem__("LIMIT", 3)))

        def spoil():
            # The alias takes the slot first, so a lookup of LIMIT meets it.
            limit = space.pop("LIMIT")
            space[alias("x")] = 0
            space["LIMIT"] = limit

        rows[3] = Row(HashRuns(spoil))
        return func, rows

    def build_removed():
        space = {"LIMIT": 1}
        func = eval("lambda o: (o.a, LIMIT)", space)
        return func, [Row(0), Row(HashRuns(lambda: space.pop("LIMIT"))), Row(3)]

    differential(build)
    differential(build_removed)


def test_a_class_changed_by_an_item_is_seen_by_later_items():
    def build():
        R = make_row_class()
        flip = lambda: setattr(R, "a", property(lambda self: note("new a") or 9))  # noqa: E731
        return (lambda o: o.a), [R(1), R(2), Changer(flip), R(3), R(4)]

    differential(build)


def test_a_class_gone_since_an_earlier_walk_is_never_read():
    """The compiled function outlives the classes it met: a walk reaches a
    class only through its items."""
    func = lambda o: o.a  # noqa: E731
    test = lambda o: o.a == 1  # noqa: E731
    for value in range(3):
        R = make_row_class()
        rows = [R(value), R(1)]
        assert VexoSeq(rows).select(func).list() == [value, 1]
        assert VexoSeq(rows).where(test).list() == [row for row in rows if row.a == 1]
        del R, rows
        gc.collect()


@pytest.mark.parametrize("method", ["select", "where"])
def test_a_class_changed_by_another_thread_during_a_walk_is_seen_by_later_items(method):
    """The other thread gets in where the walk stops for it, at a real call:
    every item after that reads the class as it is now."""
    R = make_row_class()
    one, two = R(1), R(2)
    rows = VexoSeq([one, two] * 4_000_000)

    changed_reads = []

    def flip():
        time.sleep(0.001)
        R.a = property(lambda self: changed_reads.append(self) or 9)

    old = sys.getswitchinterval()
    sys.setswitchinterval(0.0001)
    thread = threading.Thread(target=flip)
    thread.start()
    try:
        if method == "select":
            got = rows.select(lambda o: o.a).list()
        else:
            got = rows.where(lambda o: o.a != 2).list()
    finally:
        thread.join()
        sys.setswitchinterval(old)
    if method == "select":
        # Ones and twos, then nines only.
        changed = got.index(9) if 9 in got else len(got)
        assert got[changed:] == [9] * (len(got) - changed)
    else:
        # The first row alone, then both (told apart by identity: once
        # changed, the class's own == finds them equal).
        seconds = [row is two for row in got]
        changed = seconds.index(True) if True in seconds else len(got)
        assert seconds[changed::2] == [True] * len(seconds[changed::2])
        assert not any(seconds[changed + 1::2])
        # Changed before the walk ended, the last row read the change.
        assert not changed_reads or changed_reads[-1] is two


def test_a_function_given_new_code_by_an_item_runs_it():
    def build():
        func = lambda o: o.a  # noqa: E731

        def swap():
            func.__code__ = (lambda o: ("swapped", o.a)).__code__

        return func, [Row(1), Changer(swap), Row(2), Row(3)]

    differential(build)


def test_a_slot_emptied_by_an_item_raises_for_the_next():
    def build():
        R = make_row_class()
        rows = [R(1), R(2)]
        empty = lambda: object.__delattr__(rows[1], "a")  # noqa: E731
        return (lambda o: o.a), [rows[0], Changer(empty), rows[1]]

    differential(build)


def test_a_dict_given_a_hostile_key_by_an_item_consults_it():
    def build():
        row = {"k": 1}
        spoil = lambda: row.__setitem__(StrSub("j"), 2)  # noqa: E731
        return (lambda o: o["k"] if type(o) is dict else o.a), [row, Changer(spoil), row]

    differential(build)


class DictSub(dict):
    pass


def dict_rows():
    """Dicts keeping "status" at other entries or not at all by itself: other
    key orders and sizes, the key removed and put back (its first entry left
    empty), an equal str that is not the same object, a key of another
    kind, a subclass, and an instance's own dict (values kept apart)."""
    readded = {"status": "r0", "b": 0}
    del readded["status"]
    readded["status"] = "r1"
    own = Plain(1, 2)
    own.status = "own"
    rows = [
        {"status": "s0", "b": 1},
        {"b": 2, "status": "s1"},
        {"a": 0, "b": 1, "c": 2, "status": "s2"},
        readded,
        {"".join(["sta", "tus"]): "equal"},
        {"".join(["b"]): 3, "".join(["sta", "tus"]): "equal at 1"},
        {"b": 4, "statuz": "alike"},
        {1: 0, "status": "general"},
        DictSub(status="sub"),
        vars(own),
        {f"k{i}": i for i in range(20)} | {"status": "far"},
    ]
    # Each row twice running, then the rows in turn, so that each is met
    # right after every kind of row.
    return [row for row in rows for _ in range(2)] + rows + rows[::-1]


@pytest.mark.parametrize("func", [lambda r: r["status"], lambda r: r["status"] == "s1",
                                  lambda r: r["status"] != "x" and r["b"] == 2])
def test_dict_rows_of_every_layout_are_read_as_the_call_reads_them(func):
    rows = dict_rows()
    check_select(func, rows)
    check_where(func, [row for row in rows if "b" in row])
    # A row without the key raises from the function, after every layout;
    # the empty one keeps the table every empty dict shares, whose lines a
    # select walk asks for ahead like any other's.
    check_select(func, rows + [{"b": 3}])
    check_select(func, rows + [{}])


# A group's walk asks memory for the rows ahead of the one it reads
# (compiled/read_ahead.hpp). An ask changes no answer, so no test can fail on
# a wrong one: these walks take the asks over every layout of dict row side
# by side, for the sanitizer build to check each read they make on the way.
NESTED_ROW_WALKS = [
    lambda g: g[1].where(lambda r: r["status"] == "s1").len(),
    lambda g: g[1].where(lambda r: r["status"] != "x" and r["b"] == 2).len(),
    lambda g: g[1].select(lambda r: r["b"] * 2).sum(),
]


@pytest.mark.parametrize("func", NESTED_ROW_WALKS, ids=range(len(NESTED_ROW_WALKS)))
def test_nested_walks_over_dict_rows_of_every_layout_are_the_call(func):
    rows = dict_rows()
    readable = [row for row in rows if "b" in row and "status" in row]
    # Keys kept far along a table, then rows whose tables end before there.
    wide = [{f"k{i}": i for i in range(n)} | {"status": "s1", "b": 2} for n in (6, 10, 13)]
    mixed = [row for pair in zip(wide * 12, readable) for row in pair]
    for run in (rows, readable, readable[::-1], readable + [{"b": 3}], mixed):
        check_select(func, [("rows", VexoSeq(run))])


def test_a_dict_row_changed_by_an_item_is_read_anew():
    def build():
        row = {"a": 1, "status": "before"}
        change = lambda: row.__setitem__("status", "after")  # noqa: E731
        drop = lambda: row.pop("status")  # noqa: E731
        func = lambda r: r["status"] if type(r) is dict else r.a  # noqa: E731
        return func, [row, Changer(change), row, Changer(drop), row]

    differential(build)


def test_the_recursion_limit_is_met_where_a_call_meets_it():
    compiled = lambda o: o.a  # noqa: E731

    def called(o):
        value = o.a
        return value

    seq = VexoSeq([Row(1)])

    def outcome_at(func, depth):
        def dive(n):
            if n > 0:
                return dive(n - 1)
            try:
                return seq.select(func).list()
            except RecursionError:
                return "RecursionError"

        try:
            return dive(depth)
        except RecursionError:
            return "too deep to start"

    limit = sys.getrecursionlimit()
    outcomes = [(outcome_at(compiled, d), outcome_at(called, d)) for d in range(limit - 80, limit)]
    assert ("RecursionError", "RecursionError") in outcomes
    assert all(got == expected for got, expected in outcomes)


# --- signals and threads ----------------------------------------------------------------


@pytest.mark.parametrize("made_inside", [False, True], ids=["plain", "made inside"])
def test_ctrl_c_interrupts_a_long_run_inside_the_function(made_inside):
    # The signal arrives while the method runs (the timer thread gets the
    # lock when the run lets other threads in); the next item's call raises.
    # A filter that keeps nothing: no result to release between runs, so the
    # loop spends its time inside the method.
    rows = VexoSeq([Row(1)] * 3_000_000)
    if made_inside:
        func = lambda g: g[1].where(lambda o: o.a == 0).len()  # noqa: E731
        run, codes = lambda: VexoSeq([("all", rows)]).select(func), (func.__code__, nested_code(func))
    else:
        func = lambda o: o.a == 0  # noqa: E731
        run, codes = lambda: rows.where(func), (func.__code__,)
    # Started in the background, a process may have Ctrl-C ignored.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    timer = threading.Timer(0.02, _thread.interrupt_main)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt) as caught:
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                run()
    finally:
        timer.cancel()
        signal.signal(signal.SIGINT, previous)
    innermost = list(traceback.walk_tb(caught.value.__traceback__))[-1][0]
    assert innermost.f_code in codes


class AlarmDuringCall:
    """A timer signal at a random point inside `call`; the handler runs
    `act` when the call is under way. `lost` counts the calls that returned
    although the handler had raised inside them."""

    def __init__(self, act):
        self.act, self.calling, self.fired, self.lost = act, False, 0, 0

    def handler(self, signum, frame):
        if self.calling:
            self.fired += 1
            self.act()

    def run(self, call, tries, seed=0):
        durations = []
        for _ in range(2):
            start = time.perf_counter()
            call()
            durations.append(time.perf_counter() - start)
        pick = __import__("random").Random(seed)
        previous = signal.signal(signal.SIGALRM, self.handler)
        try:
            for _ in range(tries):
                fired_before = self.fired
                signal.setitimer(signal.ITIMER_REAL, min(durations) * pick.uniform(0.1, 0.5))
                try:
                    self.calling = True
                    result = call()
                    self.calling = False
                    self.lost += self.fired > fired_before and self.raises
                    yield self.fired > fired_before, result
                except (KeyboardInterrupt, RuntimeError):
                    self.calling = False
                finally:
                    signal.setitimer(signal.ITIMER_REAL, 0)
        finally:
            signal.signal(signal.SIGALRM, previous)


def interrupt():
    raise KeyboardInterrupt


def handler_fails():
    raise RuntimeError("from the handler")


@pytest.mark.parametrize(
    "act, func, item",
    [
        (interrupt, lambda o: str(o), lambda i: i),
        (handler_fails, lambda o: o.a * o.a, lambda i: Row(2**100 + i)),
        (interrupt, lambda o: o // 1099511627777, lambda i: 2**70 + i),
    ],
    ids=["Ctrl-C in str()", "handler's error in a product", "Ctrl-C in //"],
)
def test_a_handler_run_inside_a_step_reaches_the_caller(act, func, item):
    # The interpreter's str() of an int, and its product and quotient of
    # wide ints, check for signals: a step must never make those calls, or
    # the handler's exception is dropped with the step's own failure.
    rows = VexoSeq([item(i) for i in range(400_000)])
    alarm = AlarmDuringCall(act)
    alarm.raises = True
    for _ in alarm.run(lambda: rows.select(func), tries=12):
        pass
    assert alarm.lost == 0


def test_code_given_by_a_handler_is_run_from_the_next_item_on():
    def old(o):
        return str(o)

    def new(o):
        return "new"

    func = lambda o: str(o)  # noqa: E731
    original = func.__code__
    rows = VexoSeq(list(range(400_000)))

    def swap():
        func.__code__ = new.__code__

    alarm = AlarmDuringCall(swap)
    alarm.raises = False
    seen = 0
    for fired, result in alarm.run(lambda: rows.select(func).list(), tries=8):
        if fired:
            seen += 1
            first_new = result.index("new") if "new" in result else len(result)
            assert result[:first_new] == [str(i) for i in range(first_new)]
            assert set(result[first_new:]) <= {"new"}
            assert first_new < len(result)
        func.__code__ = original
    assert seen > 0


class FailingFirst(types.ModuleType):
    """The big-int helpers module whose `name` fails on its first call."""

    def __init__(self, name):
        import _pylong

        super().__init__("_pylong")
        self.__dict__.update({k: v for k, v in vars(_pylong).items() if k not in ("__name__", "__spec__")})
        self.calls = []
        real = getattr(_pylong, name)

        def first_fails(*args):
            self.calls.append(name)
            if len(self.calls) == 1:
                raise ValueError("helper failed")
            return real(*args)

        setattr(self, name, first_fails)


@pytest.mark.parametrize(
    "helper, func",
    [("int_to_decimal_string", lambda o: str(o)), ("int_divmod", lambda o: o // 7**5000)],
    ids=["str()", "//"],
)
def test_python_helpers_of_big_ints_run_once_and_their_errors_propagate(helper, func, monkeypatch):
    limit = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(0)
    try:
        outcomes = []
        for f in (func, functools.partial(func)):
            fake = FailingFirst(helper)
            monkeypatch.setitem(sys.modules, "_pylong", fake)
            with pytest.raises(ValueError, match="helper failed"):
                VexoSeq([3**40000]).select(f)
            outcomes.append(len(fake.calls))
        assert outcomes == [1, 1]
    finally:
        sys.set_int_max_str_digits(limit)


@pytest.mark.parametrize(
    "func",
    [lambda o: o * o, lambda o: o // 3, lambda o: o % 3, lambda o: o / 3, lambda o: 3 / o, lambda o: o**2,
     lambda o: str(o), lambda o: o * 2.0, lambda o: -o],
    ids=["*", "//", "%", "/", "/ by", "**", "str", "* float", "neg"],
)
def test_numbers_of_every_width_are_the_call(func):
    values = [0, 1, -1, 7, 2**30 - 1, -(2**30) + 1, 2**30, 2**52, 2**53 - 1, 2**53, -(2**53), 2**64, 10**40, True]
    check_select(func, values)


@pytest.mark.parametrize("made_inside", [False, True], ids=["plain", "made inside"])
def test_other_threads_run_during_a_long_run(made_inside):
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0)

    class Probe:
        __slots__ = ()

        @property
        def a(self):
            return len(ticks)

    old = sys.getswitchinterval()
    sys.setswitchinterval(0.0001)
    thread = threading.Thread(target=ticker)
    thread.start()
    try:
        while not ticks:
            time.sleep(0.001)
        # Long enough that a loaded machine still switches several times
        # in it, now that reading o.a takes a few nanoseconds.
        rows = [Row(0)] * 8_000_000
        # Probes before and after the walk read how often the ticker ran.
        if made_inside:
            groups = VexoSeq([("first", VexoSeq([Probe()])), ("all", VexoSeq(rows + [Probe()]))])
            before, seen = groups.select(lambda g: g[1].select(lambda o: o.a).max()).list()
        else:
            answers = VexoSeq([Probe()] + rows + [Probe()]).select(lambda o: o.a).list()
            before, seen = answers[0], answers[-1]
    finally:
        stop.set()
        thread.join()
        sys.setswitchinterval(old)
    # Calling a probe lets the ticker in once or twice: more means it ran during the walk.
    assert seen >= before + 5


def test_results_hold_no_extra_references(refcounts):
    payload = object()
    rows = [Row(payload, payload) for _ in range(10)]
    counts = refcounts(payload)
    result = VexoSeq(rows).select(lambda o: (o.a, o.b)).list()
    assert all(a is payload and b is payload for a, b in result)
    del result
    VexoSeq(rows).where(lambda o: o.a is not None and o.b == o.a)
    counts.unchanged()


def test_nan_and_mixed_numbers_compare_as_the_interpreter_does():
    edges = [2**30 - 1, 2**30, -(2**30), -(2**30) - 1, 2**62, -(2**63), 0, -1]
    rows = [Row(NAN), Row(1), Row(1.0), Row(True), Row(2**64), Row(-0.0)]
    rows += [Row(a, b) for a in edges for b in edges[::3]]
    funcs = (lambda o: o.a == o.a, lambda o: o.a < 2**63, lambda o: o.a == 1, lambda o: o.a + 0.5,
             lambda o: o.a < o.b, lambda o: o.a >= o.b, lambda o: o.a != o.b, lambda o: o.a <= 2**30,
             lambda o: o.a > -(2**30))
    for func in funcs:
        check_select(func, rows)
        check_where(func, rows)
    assert math.isnan(VexoSeq([Row(NAN)]).select(lambda o: o.a).list()[0])


class PlainDate(datetime.date):
    pass


class PlainDateTime(datetime.datetime):
    pass


YEAR = 2025
UTC = datetime.timezone.utc
WHENS = [
    datetime.date(2025, 6, 1), datetime.date(2024, 12, 31), datetime.date(1, 1, 1), datetime.date(9999, 12, 31),
    datetime.datetime(2025, 1, 2, 3, 4, 5, 6, fold=1), datetime.datetime(2024, 7, 8, 23, 59, 59, 999999, UTC),
    datetime.time(23, 58, 5, 6, fold=1), datetime.time(0, 0, tzinfo=UTC),
    datetime.timedelta(days=-3, seconds=5, microseconds=7), datetime.timedelta(days=999999999),
    PlainDate(2025, 2, 3), PlainDateTime(2025, 4, 5, 6, 7, 8, 9), LateDate(2025, 1, 1), None,
]


def year_over(year):
    return lambda o: o.d.year == year


FIELD_SHAPES = [
    lambda o: (o.d.year, o.d.month, o.d.day), lambda o: (o.d.hour, o.d.minute, o.d.second, o.d.microsecond),
    lambda o: (o.d.fold, o.d.days, o.d.seconds, o.d.microseconds),
    lambda o: o.d.year == 2025, lambda o: o.d.month < 6, lambda o: o.d.day >= 31, lambda o: o.d.hour == 23,
    lambda o: o.d.minute == 4, lambda o: o.d.second != 5, lambda o: o.d.microsecond <= 6,
    lambda o: o.d.fold == 1, lambda o: o.d.days < 0, lambda o: o.d.seconds == 5, lambda o: o.d.microseconds > 6,
    lambda o: o.d.year == 2025.0, lambda o: o.d.year < 0x400000000000000001,
    lambda o: o.d.year == True,  # noqa: E712
    lambda o: o.d.year != "2025", lambda o: o.d.year == YEAR, year_over(2024), year_over(2025.0),
    lambda o: o.s == "x" and o.d.year == 2025, lambda o: o.d.month > 6 or o.d.day == 1,
    lambda o: o.a.d.year == 2025, lambda o: o.a.d.day < 3 and o.a.s == "x",
]


@pytest.mark.parametrize("func", FIELD_SHAPES, ids=range(len(FIELD_SHAPES)))
def test_datetime_fields_compared_without_their_ints_are_the_call(func):
    """A datetime field compared with an int is read off the object: every
    field of every datetime type, their subclasses, one whose field is a
    property, against constants of each kind, runs of one type and mixed."""
    # The inner row's first slot holds another date: a load through the wrong slot shows.
    other = datetime.date(1999, 12, 31)
    rows = [Row(Row(other, 0, "x", when), 1, "x" if i % 2 else "y", when) for i, when in enumerate(WHENS)]
    runs = [row for row in rows for _ in range(3)]
    for items in ([row] * 3 for row in rows):
        check_select(func, items)
        check_where(func, items)
    for items in (runs, runs[::-1], [*runs, Row(1, 1, "x", Loud())]):
        check_select(func, items)
        check_where(func, items)


def day_over(day):
    return lambda d: d.day == day


# 2**70 + 1, whose lowest digit alone would read as 1.
@pytest.mark.parametrize("func", [
    lambda d: d.year == 2025, lambda d: d.day > 15 or d.month == 12, lambda d: d.year, lambda d: d.hour == 23,
    lambda d: d.days < 0, lambda d: d.year == 2025.0, lambda d: d.year < 0x400000000000000001,
    lambda d: d.day == True,  # noqa: E712
    lambda d: d.year != "2025", lambda d: d.year == YEAR, day_over(1), day_over(1.0),
    lambda d: d.month > 0 and d.year < 0x400000000000000001, lambda d: d.month < 0 or d.day == True,  # noqa: E712
])
def test_datetime_items_read_by_field_are_the_call(func):
    for items in ([when] * 3 for when in WHENS):
        check_select(func, items)
        check_where(func, items)


def fresh(text):
    """An equal str that is not `text` itself, its hash not yet known."""
    return "".join(list(text))


def hashed(text):
    made = fresh(text)
    hash(made)
    return made


STATUS = "shipped"


@pytest.mark.parametrize("func", [
    lambda o: o.s == "shipped", lambda o: o.s != "shipped", lambda o: o.s == STATUS, lambda o: o.s == o.a,
    lambda o: o.s == "shipped" and o.b == 1, lambda o: o.s != "shïpped" or o.b == 2,
])
def test_strs_of_one_length_compare_by_their_code_points(func):
    """Equal strs as other objects, their hashes known or not; unequal ones
    of one length and kind, hashed and not; other kinds."""
    texts = ["shipped", fresh("shipped"), hashed("shipped"), "pending", fresh("pending"), hashed("pending"),
             fresh("shipper"), "shïpped", hashed("shïpped"), "ship\U0001f4e6d", "", fresh("shipped") + "!"]
    rows = [Row(fresh(a) if i % 2 else a, 1 + i % 2, b) for i, a in enumerate(texts) for b in texts]
    check_select(func, rows)
    check_where(func, rows)


# --- closures: cells read as each call would read them -----------------------------------


def test_a_cell_changed_by_an_item_is_read_by_later_items():
    def build():
        wanted = 1
        func = lambda o: (o.a == wanted, wanted)  # noqa: E731

        def change():
            nonlocal wanted
            wanted = 3

        return func, [Row(1), Row(3), Changer(change), Row(1), Row(3)]

    differential(build)


def test_a_cell_emptied_by_an_item_raises_for_the_next():
    def build():
        wanted = 1
        func = lambda o: o.a == wanted  # noqa: E731

        def empty():
            nonlocal wanted
            del wanted

        return func, [Row(1), Changer(empty), Row(1)]

    differential(build)


def test_a_cell_given_a_hostile_value_by_an_item_runs_it():
    def build():
        wanted = 1
        func = lambda o: o.a < wanted  # noqa: E731
        return func, [Row(1), Changer(lambda: func.__closure__[0].__setattr__("cell_contents", Loud())), Row(1)]

    differential(build)


# --- methods of the sequences a function is given --------------------------------------


def groups(*runs):
    return [(f"g{i}", VexoSeq(list(run))) for i, run in enumerate(runs)]


GROUP_ITEMS = [
    *groups([Row(1.5), Row(2)], [Row(True), Row(-0.0)], [Row(0.0), Row(-0.0)], []),
    *groups([Row(NAN), Row(1.0), Row(3.0)], [Row(1.0), Row(NAN)], [Row(2**100)], [Row(IntSub(2))]),
    *groups([Row(1, 1), Row(2, 0)], [Row(1), Row(1.5, 1)] * 3, [Row("x")], [Row(Loud())], [Row(None)]),
    *groups([WithProperty(), Row(1)], [Row(1), Unset()], [WithGetattr()], [Plain(2), hostile_dict_key()]),
    ("skipped", VexoSeq([Row(1), Row(2)]).skip(1)),
    ("a list", [Row(1)]),
    ("a tuple", (Row(1),)),
    (1,),
    7,
]

GROUP_SHAPES = [
    lambda g: (g[0], g[1].select(lambda o: o.a).sum()),
    lambda g: g[1].select(lambda o: o.a).average(),
    lambda g: g[1].select(lambda o: o.a).max(),
    lambda g: g[1].select(lambda o: o.a).min(),
    lambda g: g[1].select(lambda o: o.a + 1).sum() > 2,
    lambda g: g[1].where(lambda o: o.b == 1).len(),
    lambda g: g[1].where(lambda o: o.a).len(),
    lambda g: (g[1].len(), g[1].empty(), not g[1].empty()),
    lambda g: g[1].select(lambda o: (o.a, o.b)).len(),
    lambda g: g[1].select(lambda o: o.a).select(lambda a: a).max(),
    lambda g: g[1].where(lambda o: o.a is not None).select(lambda o: o.b).sum(),
    lambda g: g[1].sum() if g[1].empty() else g[1].len(),
    lambda g: (g[1].select(lambda o: o.a) if g[0] != "g1" else g[1]).sum(),
]


@pytest.mark.parametrize("func", GROUP_SHAPES, ids=range(len(GROUP_SHAPES)))
def test_method_calls_on_each_kind_of_group_are_the_call(func):
    for item in GROUP_ITEMS:
        check_select(func, [item])
    check_select(func, GROUP_ITEMS)


NUMERIC_GROUP_ITEMS = groups([Row(1), Row("x"), Row(2)], [Row(None)], [Row(2**2000)], [Row(1.5), Row(True)])


@pytest.mark.parametrize("method", ["sum", "average", "max", "min"])
def test_aggregates_of_non_numbers_warn_as_the_call_does(method, capfd):
    func = eval(f"lambda g: g[1].select(lambda o: o.a).{method}()")
    expected = [func(g) for g in NUMERIC_GROUP_ITEMS]
    written = capfd.readouterr().err
    got = VexoSeq(NUMERIC_GROUP_ITEMS).select(func).list()
    assert capfd.readouterr().err == written
    assert "Warning: Non-numeric value" in written
    assert repr(got) == repr(expected)


class Patcher:
    """An item whose attribute wraps a method of the class in one that logs."""

    __slots__ = ("name",)

    def __init__(self, name):
        self.name = name

    @property
    def a(self):
        name, original = self.name, VexoSeq.__dict__[self.name]

        def logged(seq, *args):
            note("patched", name)
            return original(seq, *args)

        setattr(VexoSeq, name, logged)
        return 0


@pytest.mark.parametrize("name", ["select", "sum", "len"])
def test_a_method_replaced_on_the_class_by_an_item_is_called(name):
    original = VexoSeq.__dict__[name]
    func = lambda g: (g[1].select(lambda o: o.a).sum(), g[1].len())  # noqa: E731
    items = groups([Row(1)], [Row(2), Patcher(name)], [Row(3)], [Row(4)])
    ended = []
    try:
        for run in (lambda: [func(g) for g in items], lambda: VexoSeq(items).select(func).list()):
            ended.append(outcome(run, func.__code__))
            setattr(VexoSeq, name, original)
    finally:
        setattr(VexoSeq, name, original)
    assert_same(ended[1], ended[0], func.__code__)
    assert any(event[0] == "patched" for event in ended[0][2])


def test_a_method_given_another_method_of_the_class_runs_that_one():
    original = VexoSeq.__dict__["sum"]
    func = lambda g: g[1].select(lambda o: o.a).sum()  # noqa: E731
    items = groups([Row(1), Row(2)], [Changer(lambda: setattr(VexoSeq, "sum", VexoSeq.__dict__["max"]))],
                   [Row(1), Row(2)])
    try:
        expected = [func(g) for g in items]
        VexoSeq.sum = original
        got = VexoSeq(items).select(func).list()
    finally:
        VexoSeq.sum = original
    assert got == expected == [3.0, 0.0, 2.0]


def test_a_function_made_inside_finds_its_module_name_as_the_call_does():
    alias = type("NameAlias", (Alias,), {"like": "__name__"})
    space = {alias("x"): 0, "__name__": "module"}
    func = eval("lambda g: g[1].select(lambda o: o.a).len()", space)
    check_select(func, groups([Row(1)], [Row(2), Row(3)]))


def nested_code(func):
    return next(c for c in func.__code__.co_consts if isinstance(c, types.CodeType))


def test_a_profiler_sees_every_method_call():
    func = lambda g: g[1].select(lambda o: o.a).sum()  # noqa: E731
    items = groups([Row(1)], [Row(2), Starter(None)], [Row(3)])

    def profiled(run):
        seen = []

        def profiler(frame, event, arg):
            if event.startswith("c_") and getattr(arg, "__name__", "") in ("select", "sum"):
                seen.append((event, arg.__name__))

        class Start:
            __slots__ = ()

            @property
            def a(self):
                sys.setprofile(profiler)
                return 0

        items[1] = ("start", VexoSeq([Row(2), Start()]))
        try:
            result = run()
        finally:
            sys.setprofile(None)
        return result, seen

    expected = profiled(lambda: [func(g) for g in items])
    got = profiled(lambda: VexoSeq(items).select(func).list())
    assert got == expected
    assert len(got[1]) == 6  # the sum of the group that started it, then the last group's calls


# --- builtins and methods of built-in types -------------------------------------------------


def test_a_builtin_shadowed_or_replaced_is_the_one_called():
    import builtins

    def shadowed(name, by):
        return lambda: (eval(f"lambda o: {name}(o)", {name: by}), ["ab", (1,), {"a": 1}, -2])

    # The real ones met first, as they are in any program that uses them.
    assert VexoSeq([-2]).select(lambda o: (len(str(o)), abs(o))).list() == [(2, 2)]
    for name, by in [("len", lambda x: note("my len", x) or 0), ("len", abs), ("abs", len), ("str", repr)]:
        differential(shadowed(name, by))
    real = builtins.len

    def replace():
        builtins.len = lambda x: note("builtins.len", x) or real(x) + 100

    class Replacer:
        @property
        def a(self):
            replace()
            return "x"

    func = eval("lambda o: len(o.a)", {})
    items = [Row("ab"), Replacer(), Row("abc"), Row((1, 2))]
    ended = []
    try:
        for run in (lambda: [func(x) for x in items], lambda: VexoSeq(items).select(func).list()) * 2:
            ended.append(outcome(run, func.__code__))
            builtins.len = real
    finally:
        builtins.len = real
    assert_same(ended[3], ended[2], func.__code__)
    assert ended[2][1] == [2, 1, 103, 102]


def test_str_of_an_int_too_long_to_print_raises_in_the_call():
    check_select(lambda o: str(o.a), [Row(1), Row(10**5000), Row(2)])


# --- user code between two calls -------------------------------------------------------
#
# An operator checks in full only after user code may have run: a real call,
# or a step of its own between calls that reaches a class's code. A watcher
# started by such a step must see every later call.


class Fires:
    """Starts the watcher from the hook named `hook`, once."""

    def __init__(self, watch):
        self.watch = watch

    def fire(self):
        watch, self.watch = self.watch, None
        if watch is not None:
            watch.start()


# A truth value taken by the strict rule, whose __bool__ is a class's own code.
TruthFires = type("bool_", (Fires,), {"__module__": "numpy", "__bool__": lambda self: self.fire() or True})


class HashFires(Fires):
    def __hash__(self):
        self.fire()
        return 7


class DelFires(Fires):
    def __del__(self):
        self.fire()


class ReprFires(Fires):
    """A key without a value of its own kind: matched by its repr()."""

    def __repr__(self):
        self.fire()
        return "fires"


class CompareFires(Fires):
    def __lt__(self, other):
        self.fire()
        return False

    __gt__ = __lt__


class EqFires(Fires):
    def __eq__(self, other):
        self.fire()
        return False

    __hash__ = None


def first_by_key(f, items):
    """The set operations' first item per key, compared by a scan (no key
    is asked for below two items)."""
    if len(items) < 2:
        return items
    keys, kept = [], []
    for x in items:
        key = f(x)
        if not any(held == key for held in keys):
            keys.append(key)
            kept.append(x)
    return kept


def filtered_by_keys(f, items, keep_found):
    """intersect_by (or except_by) with `items` on both sides."""
    other_keys = [f(x) for x in items]
    found = lambda key: any(held == key for held in other_keys)  # noqa: E731
    return first_by_key(f, [x for x in items if found(f(x)) == keep_found])


class MadeByCall:
    """An item whose `b`, read through a property, is a fresh object: only
    the dict the method builds holds it."""

    a = 0

    def __init__(self, make):
        self.make = make

    @property
    def b(self):
        return self.make()


def with_hook(kind, run, values, hooked):
    """Runs `run(func, value, items)` over rows of `values` where the third
    item's step fires the watcher; returns what the watcher saw of the calls."""
    func = lambda o: o.a  # noqa: E731
    value = lambda o: o.b  # noqa: E731
    watch = Watch(kind, func.__code__)
    items = [Row(a) for a in values]
    items.insert(2, hooked(watch))
    try:
        run(func, value, items)
    finally:
        watch.stop()
    return [e for e in watch.seen if e in ("call", "start")]


HOOKS = {
    "where: a truth test": (
        [True, False, True, True, False],
        lambda w: Row(TruthFires(w)),
        lambda f, v, items: [x for x in items if f(x)],
        lambda f, v, items: VexoSeq(items).where(f),
    ),
    "take_while: a truth test": (
        [True, True, True, True, True],
        lambda w: Row(TruthFires(w)),
        lambda f, v, items: list(itertools.takewhile(f, items)),
        lambda f, v, items: VexoSeq(items).take_while(f),
    ),
    "skip_while: a truth test": (
        [True, True, True, True, True],
        lambda w: Row(TruthFires(w)),
        lambda f, v, items: list(itertools.dropwhile(f, items)),
        lambda f, v, items: VexoSeq(items).skip_while(f),
    ),
    "group_by: a key's repr": (
        [1, 2, 1, 3, 2],
        lambda w: Row(ReprFires(w)),
        lambda f, v, items: [repr(f(x)) for x in items],
        lambda f, v, items: VexoSeq(items).group_by(f),
    ),
    # The inner keys come first, by `f`; the outer ones by `v`.
    "join: an inner key's repr": (
        [1, 2, 1, 3, 2],
        lambda w: Row(ReprFires(w)),
        lambda f, v, items: ([repr(f(x)) for x in items], [v(x) for x in items]),
        lambda f, v, items: VexoSeq(items).join(items, v, f),
    ),
    "join: an outer key's repr": (
        [1, 2, 1, 3, 2],
        lambda w: Row(ReprFires(w)),
        lambda f, v, items: ([v(x) for x in items], [repr(f(x)) for x in items]),
        lambda f, v, items: VexoSeq(items).join(items, f, v),
    ),
    # A key compared pair by pair: its __eq__ runs inside the set operation.
    "distinct_by: a key's ==": (
        [1, 2, 1, 3, 2],
        lambda w: Row(EqFires(w)),
        lambda f, v, items: first_by_key(f, items),
        lambda f, v, items: VexoSeq(items).distinct_by(f),
    ),
    "union_by: a key's ==": (
        [1, 2, 1, 3, 2],
        lambda w: Row(EqFires(w)),
        lambda f, v, items: first_by_key(f, items + items),
        lambda f, v, items: VexoSeq(items).union_by(items, f),
    ),
    "intersect_by: a key's ==": (
        [1, 2, 1, 3, 2],
        lambda w: Row(EqFires(w)),
        lambda f, v, items: filtered_by_keys(f, items, True),
        lambda f, v, items: VexoSeq(items).intersect_by(items, f),
    ),
    "except_by: a key's ==": (
        [1, 2, 1, 3, 2],
        lambda w: Row(EqFires(w)),
        lambda f, v, items: filtered_by_keys(f, items, False),
        lambda f, v, items: VexoSeq(items).except_by(items, f),
    ),
    "min_by: a comparison": (
        [5, 4, 6, 3, 7],
        lambda w: Row(CompareFires(w)),
        lambda f, v, items: min(items, key=f),
        lambda f, v, items: VexoSeq(items).min_by(f),
    ),
    "max_by: a comparison": (
        [5, 4, 6, 3, 7],
        lambda w: Row(CompareFires(w)),
        lambda f, v, items: max(items, key=f),
        lambda f, v, items: VexoSeq(items).max_by(f),
    ),
    "to_dict: a key's hash": (
        [1, 2, 0, 3, 4],
        lambda w: Row(HashFires(w)),
        lambda f, v, items: {f(x): v(x) for x in items},
        lambda f, v, items: VexoSeq(items).to_dict(f, v),
    ),
    # The value made by the property's call is released when the next item,
    # keyed alike (0), takes its place: its __del__ runs inside the insertion.
    "to_dict: a replaced value's release": (
        [1, 2, 0, 3, 4],
        lambda w: MadeByCall(lambda: DelFires(w)),
        lambda f, v, items: {f(x): v(x) for x in items},
        lambda f, v, items: VexoSeq(items).to_dict(f, v),
    ),
}


@pytest.mark.parametrize("kind", ["settrace", "local monitoring"])
@pytest.mark.parametrize("hook", HOOKS)
def test_a_watcher_started_between_two_calls_sees_every_later_call(hook, kind):
    values, hooked, by_calls, by_vexo = HOOKS[hook]
    expected = with_hook(kind, by_calls, values, hooked)
    got = with_hook(kind, by_vexo, values, hooked)
    assert got == expected
    assert got, "the watcher saw nothing"


class MadeFresh:
    """An item whose `a`, read through a property, is a fresh object that only
    the fold holds once returned."""

    def __init__(self, make):
        self.make = make

    @property
    def a(self):
        return self.make()


def folded(kind, run, seed):
    """What a watcher sees of a fold whose accumulator from the third item
    starts it when the next answer replaces it."""
    func = lambda acc, o: o.a  # noqa: E731
    watch = Watch(kind, func.__code__)
    items = [Row(i) for i in range(5)]
    items.insert(2, MadeFresh(lambda: DelFires(watch)))
    try:
        run(func, items, seed)
    finally:
        watch.stop()
    return [e for e in watch.seen if e in ("call", "start")]


@pytest.mark.parametrize("seed", [None, 0], ids=["no seed", "seed"])
@pytest.mark.parametrize("kind", ["settrace", "local monitoring"])
def test_a_watcher_started_by_a_replaced_accumulator_sees_every_later_call(kind, seed):
    def by_calls(func, items, seed):
        return functools.reduce(func, items) if seed is None else functools.reduce(func, items, seed)

    def by_vexo(func, items, seed):
        return VexoSeq(items).aggregate(func) if seed is None else VexoSeq(items).aggregate(func, seed)

    expected = folded(kind, by_calls, seed)
    assert folded(kind, by_vexo, seed) == expected
    assert expected, "the watcher saw nothing"
