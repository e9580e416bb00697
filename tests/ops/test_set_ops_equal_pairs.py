"""Every pair of edge values of the kinds the set index takes, and those
values inside tuples and frozensets: two values the pairwise scan finds equal
must meet, and two it finds unequal must stay apart, whichever way they are
held or probed."""
import dataclasses
import datetime as dt
import itertools
import math
import struct
import typing
from decimal import Decimal

import pytest

from vexo import VexoSeq


def nan_with_payload(bits):
    return struct.unpack("<d", struct.pack("<Q", bits))[0]


def offset(**parts):
    return dt.timezone(dt.timedelta(**parts))


OFFSETS = [
    dt.timezone.utc, offset(), offset(hours=1), offset(hours=-1), offset(seconds=1), offset(seconds=-1),
    offset(microseconds=1), offset(microseconds=-1), offset(hours=1, microseconds=1), offset(seconds=1, microseconds=1),
    offset(hours=23, minutes=59, seconds=59, microseconds=999999),
    offset(hours=-23, minutes=-59, seconds=-59, microseconds=-999999),
]
CLOCK = [(0, 0, 0, 0), (0, 0, 0, 1), (0, 0, 1, 0), (0, 0, 1, 1), (1, 0, 0, 0), (23, 0, 0, 0), (23, 59, 59, 999999)]


class Plain:
    pass


INTS = [
    0, 1, -1, -2, 2**30 - 1, 2**30, -(2**30), 2**31, 2**53, 2**53 + 1, 2**61 - 2, 2**61 - 1, 2**61, 2**62,
    2**63 - 1, 2**63, -(2**63), 2**64 - 1, 2**64, -(2**64), 10**30, True, False,
]
FLOATS = [
    0.0, -0.0, 1.0, -1.0, 0.5, 2.0**53, 2.0**61, 2.0**63, -(2.0**63), 2.0**64, 1e300, 5e-324, math.inf, -math.inf,
    math.nan, nan_with_payload(0x7FF8000000000001), nan_with_payload(0xFFF8000000000000),
]
COMPLEXES = [
    0j, complex(0.0, -0.0), complex(-0.0, 0.0), 1 + 0j, 1j, complex(2**63, 0), complex(2**64, 0), complex(math.inf, 0),
    complex(math.nan, 0), complex(0, math.nan), complex(0.5, 0),
]
STRS = ["", "a", "ab", "\x00", "\xe9", "\u20ac", "\U0001f600", "".join(["a", "b"]), "1"]
BYTES = [b"", b"a", b"ab", b"\x00", bytes([97, 98]), b"1"]
DECIMALS = [
    Decimal(0), Decimal("-0"), Decimal("0E+5"), Decimal(1), Decimal("1.0"), Decimal("1.00"), Decimal("1E+0"),
    Decimal(10), Decimal("1E+1"), Decimal("0.5"), Decimal("5E-1"), Decimal(2**63), Decimal(2**64), Decimal(-(2**63)),
    Decimal("1E+100000"), Decimal("Infinity"), Decimal("-Infinity"), Decimal("NaN"), Decimal("-NaN"), Decimal("NaN123"),
]
DATES = [dt.date(2020, 1, 1), dt.date(2020, 1, 2), dt.date(1, 1, 1), dt.date(9999, 12, 31)]
TIMES = [dt.time(*clock, tzinfo=tz, fold=fold) for clock in CLOCK for tz in [None, *OFFSETS] for fold in (0, 1)]
DATETIMES = [
    dt.datetime(2020, 1, day, *clock, tzinfo=tz, fold=fold)
    for day in (1, 2) for clock in CLOCK[:5] for tz in [None, *OFFSETS] for fold in (0, 1)
] + [dt.datetime(1, 1, 1, tzinfo=offset(hours=-1)), dt.datetime(9999, 12, 31, 23, 59, 59, 999999, tzinfo=offset(hours=1))]
DELTAS = [
    dt.timedelta(0), dt.timedelta(microseconds=1), dt.timedelta(microseconds=-1), dt.timedelta(days=-1),
    dt.timedelta(seconds=86400), dt.timedelta(days=1), dt.timedelta(hours=1), dt.timedelta.max, dt.timedelta.min,
]
OBJECTS = [Plain(), Plain(), Plain, len, None]

KINDS = {
    "numbers": INTS + FLOATS + COMPLEXES,
    "strs and bytes": STRS + BYTES + [1, "a"],
    "Decimals": DECIMALS + [0, 1, 10, 2**63, 2**64, 0.5, 1.0, True],
    "dates": DATES + DATETIMES[:2] + DELTAS,
    "times": TIMES,
    "datetimes": DATETIMES,
    "objects": OBJECTS + [0, "a"],
}
class Pair(typing.NamedTuple):
    first: object
    second: object


WRAPS = {
    "bare": lambda x: x,
    "list": lambda x: [x],
    "dict": lambda x: {"k": x, x: None},
    "named tuple": lambda x: Pair([x], 1),
    "tuple": lambda x: (x,),
    "pair": lambda x: (1, x),
    "frozenset": lambda x: frozenset({x}),
    "frozen pair": lambda x: frozenset({"a", x}),
}


def equal(left, right):
    try:
        return bool(left == right)
    except Exception:
        return False


def same(x):
    return x


@pytest.mark.parametrize("wrap", WRAPS)
@pytest.mark.parametrize("kind", KINDS)
def test_equal_values_meet_and_unequal_stay_apart(kind, wrap):
    if kind == "Decimals" and wrap not in ("bare", "tuple", "pair"):
        pytest.skip("a Decimal member is not hashed by the index")
    values = [WRAPS[wrap](value) for value in KINDS[kind]]
    wrong = []
    for a, b in itertools.product(values, repeat=2):
        met = equal(a, b)
        seen = (
            len(VexoSeq([a, b]).distinct().list()) == 1,
            VexoSeq([a]).intersect([b]).len() == 1,
            len(VexoSeq([a, b]).distinct_by(same).list()) == 1,
        )
        if seen != (met, equal(a, b), met):
            wrong.append((a, b, met, seen))
    assert wrong == []


# --- dataclass rows on built-in bases -------------------------------------------------
# The generated `==` answers NotImplemented to anything but its own class;
# the base's own comparison then decides against the base's values.


def on_base(base, *args):
    cls = dataclasses.dataclass(type(f"On{base.__name__}", (base,), {"__annotations__": {"tag": int}, "tag": 0}))
    row = base.__new__(cls, *args)
    if base in (list, dict):
        base.__init__(row, *args)
    row.tag = 0
    return row


BASED_ROWS = {
    "str": (lambda: on_base(str, "a"), ["a", "b"]),
    "float": (lambda: on_base(float, 1.0), [1.0, 1 + 0j, 1, 2.0]),
    "complex": (lambda: on_base(complex, 1.0), [1 + 0j, 1.0, 2j]),
    "list": (lambda: on_base(list, [1, 2]), [[1, 2], [2]]),
    "dict": (lambda: on_base(dict, {"k": 1}), [{"k": 1}, {}]),
    "frozenset": (lambda: on_base(frozenset, {1}), [frozenset({1}), frozenset()]),
    "date": (lambda: on_base(dt.date, 2020, 1, 1), [dt.date(2020, 1, 1), dt.date(2021, 1, 1)]),
    "datetime": (lambda: on_base(dt.datetime, 2020, 1, 1), [dt.datetime(2020, 1, 1), dt.datetime(2020, 1, 2)]),
    "time": (lambda: on_base(dt.time, 1), [dt.time(1), dt.time(2)]),
    "timedelta": (lambda: on_base(dt.timedelta, 1), [dt.timedelta(1), dt.timedelta(2)]),
}


class Scanned:
    """A key or item the index cannot take: compared pair by pair, by the
    value it stands for, that value on the same side of `==`."""

    __hash__ = None

    def __init__(self, value):
        self.value = value

    def __eq__(self, other):
        return self.value == other.value


SET_OPERATIONS = {
    "distinct": lambda s, other, key: s.distinct(),
    "union": lambda s, other, key: s.union(other),
    "intersect": lambda s, other, key: s.intersect(other),
    "differ": lambda s, other, key: s.differ(other),
    "distinct_by": lambda s, other, key: s.distinct_by(key),
    "union_by": lambda s, other, key: s.union_by(other, key),
    "intersect_by": lambda s, other, key: s.intersect_by(other, key),
    "except_by": lambda s, other, key: s.except_by(other, key),
}


@pytest.mark.parametrize("operation", SET_OPERATIONS)
@pytest.mark.parametrize("base", BASED_ROWS)
def test_dataclass_rows_on_builtin_bases_meet_the_base_values(base, operation):
    make, plain = BASED_ROWS[base]
    rows = [make(), make()]
    rows[1].tag = 1
    run = SET_OPERATIONS[operation]
    for items, other in [(plain + rows, rows[::-1] + plain), (rows + plain, plain), (plain[:1], rows)]:
        got = run(VexoSeq(items), other, lambda x: x).list()
        if operation.endswith("_by"):
            expected = run(VexoSeq(items), other, Scanned).list()
        else:
            expected = [s.value for s in run(VexoSeq([Scanned(x) for x in items]), [Scanned(x) for x in other], None).list()]
        assert [id(x) for x in got] == [id(x) for x in expected]
