import io
import math
import subprocess
import sys
import textwrap

import pytest

from vexo import VexoSeq

NAN = float("nan")


def header(op):
    return f"Warning: Non-numeric value found in sequence during {op} operation\n"


def same_float(a, b):
    """Equal including the sign of zero and NaN-ness."""
    if a is None or b is None:
        return a is b
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return a == b and math.copysign(1.0, a) == math.copysign(1.0, b)


class Floaty:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class Indexy:
    def __index__(self):
        return 7


class SubFloat(float):
    def __float__(self):  # never consulted: a float subclass is read directly
        raise AssertionError("__float__ called on a float subclass")


class Raising:
    def __init__(self, exc_type):
        self.exc_type = exc_type

    def __float__(self):
        raise self.exc_type("no float")

    def __repr__(self):
        return "Raising()"


# (items, {method: expected result}) with no warnings expected.
CLEAN = [
    ([], {"sum": None, "average": None, "max": None, "min": None}),
    ([1, 2, 3], {"sum": 6.0, "average": 2.0, "max": 3.0, "min": 1.0}),
    ([True, 2, 3.5], {"sum": 6.5, "average": 6.5 / 3, "max": 3.5, "min": 1.0}),
    ([Floaty(2.5), Indexy(), SubFloat(0.5)], {"sum": 10.0, "max": 7.0, "min": 0.5}),
    ([2**62, 2**53 + 1, -(2**70)], {"sum": float(2**62) + float(2**53 + 1) + float(-(2**70)), "max": float(2**62)}),
    ([2**30 - 1, 2**30, -(2**30) - 1, 2**64], {"sum": float(2**30 - 1) + 2.0**30 - (2.0**30 + 1) + 2.0**64}),
    ([0.1, 0.2, 0.3], {"sum": (0.1 + 0.2) + 0.3}),  # plain addition in order, no compensation
    ([1e16, 1.0, -1e16], {"sum": 0.0}),
    ([1.0, NAN, 3.0], {"max": 3.0, "min": 1.0}),
    ([NAN, 1.0, 3.0], {"max": NAN, "min": NAN}),
    ([0.0, -0.0], {"max": 0.0, "min": 0.0}),
    ([-0.0], {"sum": 0.0, "average": 0.0, "max": -0.0}),  # the total starts at +0.0
    ([-0.0, 0.0], {"max": -0.0, "min": -0.0}),
    ([-0.0, 0, -1.0], {"max": -0.0}),
    ([float("inf"), float("-inf")], {"sum": NAN, "max": float("inf"), "min": float("-inf")}),
]


@pytest.mark.parametrize("items,expected", CLEAN)
def test_results_without_warnings(items, expected, capfd):
    seq = VexoSeq(items)
    for method, want in expected.items():
        got = getattr(seq, method)()
        assert got is None or type(got) is float
        assert same_float(got, want), (method, got, want)
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize(
    "method,expected",
    [("sum", 0.0), ("average", None), ("max", None), ("min", None)],
)
def test_only_non_numeric_items(method, expected, capfd):
    assert getattr(VexoSeq(["x"]), method)() == expected
    assert capfd.readouterr().err == header(method) + "  at index 0: 'x'\n"


def test_warning_lines_name_each_non_numeric_item(capfd):
    seq = VexoSeq([1, "a", 2, None, [3], 10**400, Raising(ValueError)])
    assert seq.sum() == 3.0
    lines = [
        "  at index 1: 'a'\n",
        "  at index 3: None\n",
        "  at index 4: [3]\n",
        f"  at index 5: {10**400!r}\n",
        "  at index 6: Raising()\n",
    ]
    assert capfd.readouterr().err == header("sum") + "".join(lines)
    # Every call writes its own header.
    assert seq.average() == 1.5
    assert seq.max() == 2.0
    assert seq.min() == 1.0
    err = capfd.readouterr().err
    assert err == "".join(header(op) + "".join(lines) for op in ("average", "max", "min"))


def test_indices_count_from_first_item_whatever_the_cursor(capfd):
    seq = VexoSeq([1, "a", 2, "b"]).skip(3)
    assert seq.sum() == 3.0
    assert capfd.readouterr().err == header("sum") + "  at index 1: 'a'\n  at index 3: 'b'\n"


@pytest.mark.parametrize("exc_type", [ValueError, TypeError, OverflowError])
def test_failing_float_conversion_never_escapes(exc_type, capfd):
    seq = VexoSeq([Raising(exc_type), 4])
    assert seq.max() == 4.0
    assert capfd.readouterr().err == header("max") + "  at index 0: Raising()\n"


def test_warnings_bypass_sys_stderr(capfd, monkeypatch):
    replacement = io.StringIO()
    monkeypatch.setattr(sys, "stderr", replacement)
    VexoSeq(["x"]).sum()
    assert replacement.getvalue() == ""
    assert capfd.readouterr().err == header("sum") + "  at index 0: 'x'\n"


class BadRepr:
    def __repr__(self):
        raise RuntimeError("repr failed")


class SurrogateRepr:
    def __repr__(self):
        return "caf\u00e9 \ud800!"


def test_raising_repr_is_unraisable_and_unprintable(capfd, monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda info: seen.append((type(info.exc_value), info.object)))
    bad = BadRepr()
    assert VexoSeq([bad, 1.5]).min() == 1.5
    assert capfd.readouterr().err == header("min") + "  at index 0: <unprintable BadRepr object>\n"
    assert seen == [(RuntimeError, bad)]


def test_text_is_utf8_with_lone_surrogates_replaced(capfdbinary):
    VexoSeq([SurrogateRepr()]).sum()
    err = capfdbinary.readouterr().err
    prefix = header("sum").encode() + "  at index 0: caf\u00e9 ".encode("utf-8")
    assert err.startswith(prefix) and err.endswith(b"!\n")
    assert set(err[len(prefix) : -2].decode("utf-8")) == {"\ufffd"}


def test_user_code_may_reenter_the_same_sequence(capfd):
    outcomes = []

    class Peeker:
        def __float__(self):
            outcomes.append(seq.len())
            seq.skip(1)  # refused while shared access is held: non-numeric

        def __repr__(self):
            outcomes.append(seq.list()[0])
            return "Peeker()"

    seq = VexoSeq([Peeker(), 2])
    assert seq.sum() == 2.0
    assert outcomes[0] == 2 and isinstance(outcomes[1], Peeker)
    assert capfd.readouterr().err == header("sum") + "  at index 0: Peeker()\n"


def test_no_arguments_accepted():
    with pytest.raises(TypeError):
        VexoSeq([1]).sum(1)


@pytest.mark.parametrize("method", ["sum", "average", "max", "min"])
def test_nothing_leaks(method, no_leak, refcounts, capfd, monkeypatch):
    items = [1.5, "a", Raising(ValueError), BadRepr(), 10**400, 3]
    snap = refcounts(*items)
    seq = VexoSeq(items)
    monkeypatch.setattr(sys, "unraisablehook", lambda info: None)
    no_leak(getattr(seq, method))
    del seq
    snap.unchanged()
    capfd.readouterr()


def run_isolated(code, stderr=subprocess.PIPE):
    """Runs `code` in a fresh interpreter; returns (stdout text, stderr bytes)."""
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], stdout=subprocess.PIPE, stderr=stderr)
    return done.stdout.decode(), done.stderr


REPORT = """
    from vexo import VexoSeq
    try:
        print(repr(VexoSeq([1, "x", 2]).sum()))
    except BaseException as exc:
        print(type(exc).__name__, issubclass(type(exc), Exception), str(exc))
"""


def test_failed_write_raises_internal_error():
    with open("/dev/full", "wb") as full:
        out, _ = run_isolated(REPORT, stderr=full)
    assert out == "InternalError False failed printing to stderr: No space left on device\n"


def test_missing_stderr_descriptor_drops_the_lines():
    out, err = run_isolated("import os; os.close(2)\n" + textwrap.dedent(REPORT))
    assert out == "3.0\n"
    assert err == b""
