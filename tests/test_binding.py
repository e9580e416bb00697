"""Argument binding, conversions and the argument rewrap, for every
argument description of the class."""
import gc
import sys

import numpy as np
import pytest

from vexo import VexoSeq

# (method, parameters, number required): the class's argument descriptions.
DESCRIPTIONS = [
    ("__new__", ["items"], 1),
    ("enumerate", ["start_index"], 0),
    ("select", ["func"], 1),
    ("where", ["predicate"], 1),
    ("of_type", ["ty"], 1),
    ("order_by", ["key"], 1),
    ("group_by", ["key_func"], 1),
    ("at", ["index", "default"], 1),
    ("first", ["default"], 0),
    ("last", ["default"], 0),
    ("append", ["item"], 1),
    ("prepend", ["item"], 1),
    ("join", ["other", "outer_key_func", "inner_key_func"], 3),
    ("concat", ["other"], 1),
    ("union", ["other"], 1),
    ("intersect", ["other"], 1),
    ("differ", ["other"], 1),
    ("skip", ["n"], 1),
    ("take", ["n"], 1),
    ("zip", ["other", "until_exhausted"], 1),
    ("zips", ["others", "until_exhausted"], 1),
    ("cast", ["ty", "silent"], 1),
    ("to_dict", ["key_func", "value_func"], 2),
    ("aggregate", ["func", "seed"], 1),
    ("skip_while", ["predicate"], 1),
    ("take_while", ["predicate"], 1),
    ("distinct_by", ["key_selector"], 1),
    ("except_by", ["other", "key_selector"], 2),
    ("intersect_by", ["other", "key_selector"], 2),
    ("union_by", ["other", "key_selector"], 2),
    ("min_by", ["key_selector"], 1),
    ("max_by", ["key_selector"], 1),
    ("chunk", ["chunk_size"], 1),
]


def bound(name):
    return VexoSeq if name == "__new__" else getattr(VexoSeq([1]), name)


def quoted(names):
    q = [f"'{n}'" for n in names]
    if len(q) <= 2:
        return " and ".join(q)
    return ", ".join(q[:-1]) + ", and " + q[-1]


def binding_cases():
    for name, params, required in DESCRIPTIONS:
        full = f"VexoSeq.{name}()"
        p = len(params)
        takes = f"{p}" if required == p else f"from {required} to {p}"
        for n in (p + 1, p + 2):
            verb = "was" if n == 1 else "were"
            yield name, [0] * n, {}, f"{full} takes {takes} positional arguments but {n} {verb} given"
        yield name, [], {"bogus": 1}, f"{full} got an unexpected keyword argument 'bogus'"
        yield name, [0], {params[0]: 0}, f"{full} got multiple values for argument '{params[0]}'"
        if required:
            missing = params[:required]
            noun = "argument" if len(missing) == 1 else "arguments"
            yield name, [], {}, f"{full} missing {len(missing)} required positional {noun}: {quoted(missing)}"
        if required > 1:
            # Only the still-empty required slots after the positional ones are named.
            yield (name, [], {params[0]: 0},
                   f"{full} missing {required - 1} required positional "
                   f"{'argument' if required == 2 else 'arguments'}: {quoted(params[1:required])}")


@pytest.mark.parametrize("name,args,kwargs,message", list(binding_cases()))
def test_binding_messages(name, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        bound(name)(*args, **kwargs)
    assert str(info.value) == message


def test_too_many_positional_ignores_keywords():
    with pytest.raises(TypeError, match=r"^VexoSeq.select\(\) takes 1 positional arguments but 2 were given$"):
        VexoSeq([1]).select(1, 2, bogus=3)


def test_first_bad_keyword_ends_binding():
    with pytest.raises(TypeError, match="unexpected keyword argument 'a'"):
        VexoSeq([1]).join(a=1, b=2)


def test_keyword_names_matched_byte_for_byte():
    with pytest.raises(TypeError, match="unexpected keyword argument 'Func'"):
        VexoSeq([1]).select(Func=1)


def test_join_missing_middle_argument():
    with pytest.raises(TypeError) as info:
        VexoSeq([1]).join(1, inner_key_func=2)
    assert str(info.value) == "VexoSeq.join() missing 1 required positional argument: 'outer_key_func'"


def test_unreadable_keyword_name_matches_nothing():
    name = "\ud800"
    expected = name.encode("utf-8", "surrogatepass").decode("utf-8", "replace")
    with pytest.raises(TypeError) as info:
        VexoSeq([1]).select(**{name: 1})
    assert str(info.value) == f"VexoSeq.select() got an unexpected keyword argument '{expected}'"


class BadStr(str):
    def __str__(self):
        raise RuntimeError("no text")


def test_unprintable_keyword_name(monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    with pytest.raises(TypeError) as info:
        VexoSeq([1]).select(**{BadStr("x"): 1})
    assert str(info.value) == "VexoSeq.select() got an unexpected keyword argument '<unprintable BadStr object>'"
    assert len(reports) == 1 and isinstance(reports[0].exc_value, RuntimeError)


# --- conversions and the rewrap ------------------------------------------------


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class RaisingIndex:
    def __init__(self, exc):
        self.exc = exc

    def __index__(self):
        raise self.exc


class TypeErrorChild(TypeError):
    pass


@pytest.mark.parametrize("call,message", [
    (lambda: VexoSeq((1, 2)), "argument 'items': 'tuple' object cannot be converted to 'PyList'"),
    (lambda: VexoSeq(None), "argument 'items': 'NoneType' object cannot be converted to 'PyList'"),
    (lambda: VexoSeq(VexoSeq([])), "argument 'items': 'VexoSeq' object cannot be converted to 'PyList'"),
    (lambda: VexoSeq([1]).of_type(5), "argument 'ty': 'int' object cannot be converted to 'PyType'"),
    (lambda: VexoSeq([1]).of_type((int, str)), "argument 'ty': 'tuple' object cannot be converted to 'PyType'"),
    (lambda: VexoSeq([1]).cast(int, None), "argument 'silent': 'NoneType' object cannot be converted to 'PyBool'"),
    (lambda: VexoSeq([1]).zip([], until_exhausted=1),
     "argument 'until_exhausted': 'int' object cannot be converted to 'PyBool'"),
    (lambda: VexoSeq([1]).zips(([1],)), "argument 'others': 'tuple' object cannot be converted to 'PyList'"),
    (lambda: VexoSeq([1]).skip(1.5), "argument 'n': 'float' object cannot be interpreted as an integer"),
    (lambda: VexoSeq([1]).take("3"), "argument 'n': 'str' object cannot be interpreted as an integer"),
    (lambda: VexoSeq([1]).enumerate(None),
     "argument 'start_index': 'NoneType' object cannot be interpreted as an integer"),
    (lambda: VexoSeq([1]).chunk(2.0), "argument 'chunk_size': 'float' object cannot be interpreted as an integer"),
    (lambda: VexoSeq([1]).at(1.0), "argument 'index': 'float' object cannot be interpreted as an integer"),
    (lambda: VexoSeq([1]).skip(RaisingIndex(TypeError("plain"))), "argument 'n': plain"),
    (lambda: VexoSeq([1]).zip([], np.array([True, False])),
     "argument 'until_exhausted': 'ndarray' object cannot be converted to 'PyBool'"),
])
def test_conversion_errors_are_rewrapped(call, message, no_leak):
    with pytest.raises(TypeError) as info:
        call()
    assert type(info.value) is TypeError
    assert str(info.value) == message
    assert info.value.__cause__ is None
    no_leak(call, TypeError)


@pytest.mark.parametrize("call,exc", [
    (lambda: VexoSeq([1]).skip(-1), OverflowError),
    (lambda: VexoSeq([1]).take(2**64), OverflowError),
    (lambda: VexoSeq([1]).at(2**63), OverflowError),
    (lambda: VexoSeq([1]).at(-2**63 - 1), OverflowError),
    (lambda: VexoSeq([1]).skip(Index(-5)), OverflowError),
    (lambda: VexoSeq([1]).skip(RaisingIndex(ValueError("v"))), ValueError),
    (lambda: VexoSeq([1]).skip(RaisingIndex(TypeErrorChild("child"))), TypeErrorChild),
])
def test_other_conversion_errors_pass_unchanged(call, exc):
    with pytest.raises(exc) as info:
        call()
    assert not str(info.value).startswith("argument ")


def test_rewrap_keeps_the_cause_of_the_original():
    root = KeyError("root")
    inner = TypeError("inner")
    inner.__cause__ = root
    with pytest.raises(TypeError) as info:
        VexoSeq([1]).skip(RaisingIndex(inner))
    assert info.value is not inner
    assert str(info.value) == "argument 'n': inner"
    assert info.value.__cause__ is root


def test_rewrap_uses_unprintable_text_when_str_raises(monkeypatch):
    class Mute(Exception):
        def __str__(self):
            raise ValueError

    class MuteTypeError(TypeError):
        pass

    monkeypatch.setattr(sys, "unraisablehook", lambda report: None)
    error = TypeError(Mute())
    # str(TypeError(Mute())) calls str() on the argument, which raises.
    with pytest.raises(TypeError) as info:
        VexoSeq([1]).skip(RaisingIndex(error))
    assert str(info.value) == "argument 'n': <unprintable TypeError object>"


def test_counts_accept_index_objects_and_bools():
    s = VexoSeq([1, 2, 3])
    assert s.skip(Index(2)).skip(True) is not s
    assert s.skip(2**64 - 1).restart().list() == [1, 2, 3]


@pytest.mark.parametrize("value", [np.True_, np.False_, True, False])
def test_truth_flags_accept_bool_and_numpy_bool(value):
    # Reaches the conversion; the coercion of `other` then fails on purpose.
    with pytest.raises(TypeError, match="Expected VexoSeq, list, or tuple for zip operation"):
        VexoSeq([1]).zip(5, value)


def test_numpy_bool_lookalike_without_truth_slot():
    fake = type("bool_", (), {"__module__": "numpy"})
    with pytest.raises(TypeError) as info:
        VexoSeq([1]).zip([], fake())
    assert str(info.value) == f"argument 'until_exhausted': object of type '{fake}' does not define a '__bool__' conversion"


def test_numpy_bool_lookalike_with_raising_truth():
    class bool_:
        __module__ = "numpy"

        def __bool__(self):
            raise ZeroDivisionError

    with pytest.raises(ZeroDivisionError):
        VexoSeq([1]).zip([], bool_())


@pytest.mark.parametrize("value", [0, 1, None, [], "True", np.int64(1)])
def test_truth_flags_refuse_truthy_objects(value):
    with pytest.raises(TypeError, match=r"cannot be converted to 'PyBool'$"):
        VexoSeq([1]).zip([], value)


def test_optional_none_is_omitted_only_where_default_is_none():
    s = VexoSeq([])
    with pytest.raises(TypeError, match="argument 'until_exhausted'"):
        s.zip([], None)
    with pytest.raises(TypeError, match="argument 'start_index'"):
        s.enumerate(None)


def test_failed_conversion_leaves_argument_refcounts(refcounts):
    bad = (1, 2)
    snap = refcounts(bad)
    for _ in range(10):
        with pytest.raises(TypeError):
            VexoSeq(bad)
    snap.unchanged()


# --- internal errors ------------------------------------------------------------


def test_busy_source_is_an_internal_error_and_resumes_once(capfd):
    s = VexoSeq([1, 2])

    class Reenter:
        def __index__(self):
            VexoSeq([0]).concat(s)  # s is under exclusive access here
            return 0

    with pytest.raises(BaseException) as info:
        s.skip(Reenter())
    exc_type = info.type
    assert not issubclass(exc_type, Exception) and exc_type.__bases__ == (BaseException,)
    assert str(info.value) == "Already mutably borrowed: VexoSeq items"
    err = capfd.readouterr().err
    assert "Python stack trace below:" in err and "Already mutably borrowed" in err
    import vexo
    assert exc_type not in vars(vexo).values()
    # Access was released on the way out.
    assert s.skip(1).list() == [1, 2]
    gc.collect()
