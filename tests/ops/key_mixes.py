"""Mixed keys for group_by and join, and a plain Python model that matches
keys by their key text, against which both are checked.

Plain keys of built-in kinds are mixed with the traps of matching by text
(equal keys that print differently, NaNs, fold, time zones) and with keys
whose repr() is user code: objects printing like a plain key, subclasses of
the built-in kinds, reprs that raise. Every user repr() call, key function
call and unraisable report goes to one event log, so the model and the
operator can be compared call by call."""
import datetime as dt
import pickle
import sys

from hypothesis import strategies as st

EVENTS = []


def log(*event):
    EVENTS.append(event)


class ReprAs:
    """Prints as the given text (often the text of a plain key)."""

    def __init__(self, text):
        self.text = text

    def __repr__(self):
        log("repr", id(self))
        return self.text


class BadRepr:
    def __repr__(self):
        log("repr", id(self))
        raise ValueError("no repr")


class IntSub(int):
    def __repr__(self):
        log("repr", id(self))
        return int.__repr__(self)


class StrSub(str):
    def __repr__(self):
        log("repr", id(self))
        return str.__repr__(self)


class FloatSub(float):
    def __repr__(self):
        log("repr", id(self))
        return float.__repr__(self)


class TupleSub(tuple):
    def __repr__(self):
        log("repr", id(self))
        return tuple.__repr__(self)


class DeltaSub(dt.timedelta):
    def __repr__(self):
        log("repr", id(self))
        return dt.timedelta.__repr__(self)


class Zone(dt.tzinfo):
    def __repr__(self):
        log("repr", id(self))
        return "datetime.timezone.utc"

    def utcoffset(self, when):
        return dt.timedelta(0)


ZONES = [
    None,
    dt.timezone.utc,
    dt.timezone(dt.timedelta(0)),  # the utc object itself
    dt.timezone(dt.timedelta(0), "UTC"),  # prints differently from utc
    dt.timezone(dt.timedelta(hours=1)),
    dt.timezone(dt.timedelta(hours=1), "x"),
    dt.timezone(dt.timedelta(hours=-5, microseconds=7), "\ud800"),
]

# Keys whose texts are easily confused with each other's.
TRAPS = [
    0, 1, -1, True, False, None, 0.0, -0.0, 1.0, float("nan"), -float("nan"), float("inf"), -float("inf"),
    2**63 - 1, -(2**63), 2**63, -(2**63) - 1, "1", "", "'", '"', "\ud800", "a\udfff", (), (1,), (1, 2), ((1,),),
    (0.0,), (-0.0,), (float("nan"),), (-float("nan"), 1), (1, True), (True, 1), ("a, b",), ("a", "b"),
    dt.date(2024, 1, 2), dt.datetime(2024, 1, 2), dt.datetime(2024, 1, 2, fold=1),
    dt.datetime(2024, 1, 2, 3, 4, 5, 6), dt.datetime(2024, 1, 2, 3, 4, 5), dt.time(3, 4), dt.time(3, 4, fold=1),
    dt.timedelta(0), dt.timedelta(days=-1, seconds=5), *(dt.datetime(2024, 1, 2, tzinfo=z) for z in ZONES),
    *(dt.time(1, tzinfo=z, fold=1) for z in ZONES),
]

plain_scalars = st.one_of(
    st.sampled_from(TRAPS),
    st.integers(min_value=-(2**64), max_value=2**64),
    st.floats(),
    st.text(max_size=4),
    st.dates(),
    st.datetimes(timezones=st.sampled_from(ZONES), allow_imaginary=True).flatmap(
        lambda d: st.sampled_from([d, d.replace(fold=1 - d.fold)])
    ),
    st.times(timezones=st.sampled_from(ZONES)),
    st.timedeltas(),
)

plain_keys = st.recursive(plain_scalars, lambda inner: st.lists(inner, max_size=3).map(tuple), max_leaves=6)


SUBCLASSES = {
    int: IntSub,
    str: StrSub,
    float: FloatSub,
    tuple: TupleSub,
    dt.timedelta: lambda d: DeltaSub(d.days, d.seconds, d.microseconds),
}


def foreign(plain):
    """Keys that are not plain values, built around a plain key: half the
    time, where there is one, an instance of a subclass printing alike."""
    text = repr(plain)
    others = [
        ReprAs(text), ReprAs(text + " "), BadRepr(), [plain], (plain, ReprAs(text)), 10**5000, 2**64,
        dt.datetime(2024, 1, 2, tzinfo=Zone()), dt.datetime(2024, 1, 2, tzinfo=dt.timezone(DeltaSub(hours=1))),
        dt.datetime(2024, 1, 2, tzinfo=dt.timezone(dt.timedelta(hours=1), StrSub("x"))),
    ]
    if type(plain) not in SUBCLASSES:
        return st.sampled_from(others)
    return st.one_of(st.just(SUBCLASSES[type(plain)](plain)), st.sampled_from(others))


def look_alike(key):
    """A plain key that is easily confused with `key`: equal to it but printed
    differently (1 and True, 0.0 and -0.0, fold), or printed alike with other
    bits (NaNs)."""
    if type(key) is bool:
        return int(key)
    if type(key) is int:
        return bool(key & 1)
    if type(key) is float:
        return -key if key == 0 or key != key else int(key) if key.is_integer() else key
    if isinstance(key, (dt.datetime, dt.time)):
        return key.replace(fold=1 - key.fold)
    if type(key) is tuple and key:
        return (*key[:-1], look_alike(key[-1]))
    return key


def twin(key):
    """An equal key that is another object, where one can be made."""
    try:
        return pickle.loads(pickle.dumps(key))
    except Exception:
        return key


@st.composite
def key_lists(draw, min_size=0, max_size=12):
    """Keys drawn from a small pool (so they repeat) of plain keys, traps and
    their look-alikes, some as twins, with foreign keys at times, anywhere."""
    pool = draw(st.lists(plain_keys, max_size=4)) + draw(st.lists(st.sampled_from(TRAPS), min_size=1, max_size=3))
    pool += [look_alike(key) for key in pool]
    if draw(st.booleans()):
        pool += draw(st.lists(st.sampled_from(pool).flatmap(foreign), min_size=1, max_size=2))
    picks = draw(st.lists(st.tuples(st.integers(0, len(pool) - 1), st.booleans()), min_size=min_size,
                          max_size=max_size))
    return [twin(pool[i]) if copy else pool[i] for i, copy in picks]


def keyed_by(keys, side, fail_at=None):
    """A key function over positions that logs each call and raises at
    position `fail_at`."""

    def key_func(i):
        log("key", side, i)
        if i == fail_at:
            raise LookupError(side)
        return keys[i]

    return key_func


def model_key_text(key):
    try:
        text = repr(key)
    except Exception as exc:
        log("unraisable", exc.__class__, id(key))
        return f"<unprintable {type(key).__name__} object>"
    return text.encode("utf-8", "surrogatepass").decode("utf-8", "replace")


def model_group_by(size, key_func):
    groups = {}
    for i in range(size):
        key = key_func(i)
        groups.setdefault(model_key_text(key), (key, []))[1].append(i)
    return list(groups.values())


def model_join(outer_size, inner_size, outer_key_func, inner_key_func):
    index = {}
    for j in range(inner_size):
        index.setdefault(model_key_text(inner_key_func(j)), []).append(j)
    return [(i, j) for i in range(outer_size) for j in index.get(model_key_text(outer_key_func(i)), ())]


def outcome(run):
    """(result, exception raised, events) of one run, unraisable reports
    logged as events."""
    EVENTS.clear()
    hook, sys.unraisablehook = sys.unraisablehook, lambda report: log("unraisable", report.exc_type, id(report.object))
    try:
        result, error = run(), None
    except LookupError as exc:
        result, error = None, exc.args
    finally:
        sys.unraisablehook = hook
    events = list(EVENTS)
    EVENTS.clear()
    return result, error, events
