import collections.abc

import numpy as np
import pytest

from vexo import VexoSeq


def test_of_type_uses_isinstance():
    assert VexoSeq([1, "s", 2.5, True]).of_type(int).list() == [1, True]
    items = [[1], "ab", 3, (4,), None]
    kept = VexoSeq(items).of_type(collections.abc.Iterable).list()
    assert kept == [[1], "ab", (4,)]
    assert kept[0] is items[0]


def test_of_type_honours_instance_check_hooks():
    class Even(type):
        def __instancecheck__(cls, obj):
            return isinstance(obj, int) and obj % 2 == 0

    class EvenNumber(metaclass=Even):
        pass

    assert VexoSeq([1, 2, 3, 4]).of_type(EvenNumber).list() == [2, 4]


def test_of_type_hook_failure_propagates_and_releases(refcounts, no_leak):
    raised = []

    class Picky(type):
        def __instancecheck__(cls, obj):
            if obj == 3:
                raised[:] = [LookupError("no")]
                raise raised[-1]
            return True

    class P(metaclass=Picky):
        pass

    items = [object(), object(), 3]
    counts = refcounts(*items[:2])
    with pytest.raises(LookupError) as info:
        VexoSeq(items).of_type(P)
    assert info.value is raised.pop()
    del info
    counts.unchanged()
    no_leak(lambda: VexoSeq(items).of_type(P), raises=LookupError, repeat=200)


@pytest.mark.parametrize("call, message", [
    (lambda s: s.of_type((int, str)), "argument 'ty': 'tuple' object cannot be converted to 'PyType'"),
    (lambda s: s.of_type(5), "argument 'ty': 'int' object cannot be converted to 'PyType'"),
    (lambda s: s.cast(len), "argument 'ty': 'builtin_function_or_method' object cannot be converted to 'PyType'"),
    (lambda s: s.cast(int, None), "argument 'silent': 'NoneType' object cannot be converted to 'PyBool'"),
    (lambda s: s.cast(int, silent=1), "argument 'silent': 'int' object cannot be converted to 'PyBool'"),
    (lambda s: s.cast(5, None), "argument 'ty': 'int' object cannot be converted to 'PyType'"),
    (lambda s: s.cast(), "VexoSeq.cast() missing 1 required positional argument: 'ty'"),
    (lambda s: s.cast(int, True, 1), "VexoSeq.cast() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda s: s.of_type(), "VexoSeq.of_type() missing 1 required positional argument: 'ty'"),
])
@pytest.mark.parametrize("items", [[], [1]])
def test_argument_errors(call, message, items):
    with pytest.raises(TypeError) as info:
        call(VexoSeq(items))
    assert str(info.value) == message


@pytest.mark.parametrize("items, ty, expected", [
    ([1, 2], str, ["1", "2"]),
    ([1, "2.5"], float, [1.0, 2.5]),
    ([], int, []),
])
def test_cast_calls_the_type(items, ty, expected):
    result = VexoSeq(items).cast(ty).list()
    assert result == expected
    assert all(type(x) is ty for x in result)


def test_cast_error_message_and_calls():
    calls = []

    class Counting(int):
        def __new__(cls, x):
            calls.append(x)
            return int.__new__(cls, x)

    with pytest.raises(TypeError) as info:
        VexoSeq(["1", "x", "3"]).cast(Counting)
    assert str(info.value) == (
        "Failed to cast item at index 1 to Counting: ValueError: invalid literal for int() with base 10: 'x'")
    assert calls == ["1", "x"]
    assert info.value.__cause__ is None and info.value.__context__ is None


def test_cast_index_counts_from_the_first_item(advanced):
    class Small:
        def __init__(self, x):
            if x > 3:
                raise ValueError(x)

    with pytest.raises(TypeError) as info:
        advanced.cast(Small)
    assert str(info.value) == "Failed to cast item at index 3 to Small: ValueError: 4"


@pytest.mark.parametrize("silent", [True, np.True_])
def test_cast_silent_skips_failures(silent):
    assert VexoSeq(["1", "x", "3"]).cast(int, silent=silent).list() == [1, 3]
    assert VexoSeq(["x", "y"]).cast(int, silent).list() == []


class BadStr(Exception):
    def __str__(self):
        raise RuntimeError("no text")


class Outer:
    class InnerError(Exception):
        pass


def raiser(make_exc):
    class Failing:
        def __init__(self, x):
            raise make_exc()
    return Failing


@pytest.mark.parametrize("make_exc, rendering", [
    (BadStr, "BadStr: <exception str() failed>"),
    (lambda: Outer.InnerError("deep"), "Outer.InnerError: deep"),
    # lone surrogates: encoded as they are, then every invalid byte replaced
    (lambda: ValueError("bad \udc80 text"), "ValueError: bad \ufffd\ufffd\ufffd text"),
])
def test_cast_catches_every_ordinary_exception(make_exc, rendering, no_leak):
    ty = raiser(make_exc)
    with pytest.raises(TypeError) as info:
        VexoSeq([1]).cast(ty)
    assert str(info.value) == f"Failed to cast item at index 0 to Failing: {rendering}"
    assert VexoSeq([1, 2]).cast(ty, silent=True).list() == []
    no_leak(lambda: VexoSeq([1]).cast(ty), raises=TypeError, repeat=200)
    no_leak(lambda: VexoSeq([1]).cast(ty, True), repeat=200)


class NamedBy(type):
    """A metaclass whose __name__ lookup is under test control."""
    name = "Named"

    def __getattribute__(cls, attr):
        if attr == "__name__":
            name = NamedBy.name
            if isinstance(name, type):
                raise name("gone")
            return name
        return super().__getattribute__(attr)


class Named(metaclass=NamedBy):
    def __init__(self, x):
        raise ValueError("nope")


@pytest.mark.parametrize("name, error, message", [
    ("Custom", TypeError, "Failed to cast item at index 0 to Custom: ValueError: nope"),
    (AttributeError, AttributeError, "gone"),
    (42, TypeError, "'int' object cannot be converted to 'PyString'"),
    ("bad\udc80", UnicodeEncodeError, None),
])
def test_cast_error_reads_name_by_attribute(name, error, message, monkeypatch, no_leak):
    monkeypatch.setattr(NamedBy, "name", name)
    with pytest.raises(error) as info:
        VexoSeq([1]).cast(Named)
    if message is not None:
        assert str(info.value) == message
    no_leak(lambda: VexoSeq([1]).cast(Named), raises=error, repeat=200)


def test_cast_releases_converted_items_on_failure(refcounts, no_leak):
    made = object()
    counts = refcounts(made)

    class Conv:
        def __new__(cls, x):
            if x == 3:
                raise ValueError(x)
            return made

    with pytest.raises(TypeError):
        VexoSeq([1, 2, 3]).cast(Conv)
    counts.unchanged()
    no_leak(lambda: VexoSeq([1, 2, 3]).cast(Conv), raises=TypeError, repeat=200)


def test_cast_result_holds_returned_objects(refcounts):
    made = object()
    counts = refcounts(made)

    class Conv:
        def __new__(cls, x):
            return made

    result = VexoSeq([1, 2]).cast(Conv)
    assert result.list() == [made, made]
    del result
    counts.unchanged()


def test_type_callbacks_may_reenter_the_receiver():
    seq = VexoSeq([1, 2])
    seen = []

    class Peek:
        def __init__(self, x):
            seen.append(seq.list())
            with pytest.raises(RuntimeError, match="^Already borrowed$"):
                seq.skip(1)

    assert len(seq.cast(Peek).list()) == 2
    assert seen == [[1, 2], [1, 2]]
