"""KeyboardInterrupt, SystemExit, MemoryError and every other exception
outside Exception propagate unchanged from the places that treat ordinary failures of user code
as answers: comparisons, truth tests, float conversions, reprs, casts and
object texts in messages."""
import gc

import pytest

from vexo import VexoSeq


class Raises:
    """Every hook raises a fresh exception from the factory it was given."""

    def __init__(self, make):
        self.make = make

    def fail(self, *args):
        raise self.make()

    __eq__ = __lt__ = __gt__ = __float__ = __repr__ = __bool__ = __str__ = fail
    __hash__ = object.__hash__


class Verdict(Raises):
    """A comparison whose answer's truth test raises."""

    def answer(self, other):
        return Raises(self.make)

    __lt__ = __gt__ = answer


class NonNumeric(Raises):
    """Not a number (an ordinary failure), with a raising repr."""

    def __float__(self):
        raise ValueError("not a number")


def caster(make):
    class Failing:
        def __init__(self, item):
            raise make()

    return Failing


def message_fails(make):
    """A cast failure whose text cannot be had."""

    class MessageFails(Exception):
        def __str__(self):
            raise make()

    return MessageFails


class IndexFails:
    """__index__ raises a TypeError whose text is the object that raises."""

    def __init__(self, make):
        self.make = make

    def __index__(self):
        raise TypeError(Raises(self.make))


@pytest.fixture(autouse=True)
def quiet_unraisable(monkeypatch):
    """Ordinary failures of repr() are reported as unraisable; the objects
    here cannot even be printed by the default hook."""
    monkeypatch.setattr("sys.unraisablehook", lambda report: None)


# name -> (builds the call from a factory of the exceptions user code raises,
# what an ordinary exception gives: None when the call succeeds).
PLACES = {
    "order_by <": (lambda e: lambda: VexoSeq([Raises(e), Raises(e)]).order_by(lambda k: k), None),
    "order_by truth": (lambda e: lambda: VexoSeq([Verdict(e), Verdict(e)]).order_by(lambda k: k), None),
    "distinct": (lambda e: lambda: VexoSeq([Raises(e), Raises(e)]).distinct(), None),
    "union": (lambda e: lambda: VexoSeq([Raises(e)]).union([Raises(e)]), None),
    "intersect": (lambda e: lambda: VexoSeq([Raises(e)]).intersect([Raises(e)]), None),
    "differ": (lambda e: lambda: VexoSeq([Raises(e)]).differ([Raises(e)]), None),
    "distinct_by": (lambda e: lambda: VexoSeq([1, 2]).distinct_by(lambda x: Raises(e)), None),
    "except_by": (lambda e: lambda: VexoSeq([1]).except_by([2], lambda x: Raises(e)), None),
    "intersect_by": (lambda e: lambda: VexoSeq([1]).intersect_by([2], lambda x: Raises(e)), None),
    "union_by": (lambda e: lambda: VexoSeq([1]).union_by([2], lambda x: Raises(e)), None),
    "min_by truth": (lambda e: lambda: VexoSeq([1, 2]).min_by(lambda x: Verdict(e)), None),
    "max_by truth": (lambda e: lambda: VexoSeq([1, 2]).max_by(lambda x: Verdict(e)), None),
    "sum float": (lambda e: lambda: VexoSeq([Raises(e), 1]).sum(), None),
    "average float": (lambda e: lambda: VexoSeq([Raises(e), 1]).average(), None),
    "max float": (lambda e: lambda: VexoSeq([Raises(e), 1]).max(), None),
    "min float": (lambda e: lambda: VexoSeq([Raises(e), 1]).min(), None),
    "warning repr": (lambda e: lambda: VexoSeq([NonNumeric(e)]).sum(), None),
    "group_by key repr": (lambda e: lambda: VexoSeq([1]).group_by(lambda x: Raises(e)), None),
    "join key repr": (lambda e: lambda: VexoSeq([1]).join([2], lambda x: Raises(e), lambda x: 1), None),
    "cast": (lambda e: (lambda ty: lambda: VexoSeq([1]).cast(ty))(caster(e)), TypeError),
    "cast silent": (lambda e: (lambda ty: lambda: VexoSeq([1]).cast(ty, True))(caster(e)), None),
    "cast message": (lambda e: (lambda ty: lambda: VexoSeq([1]).cast(ty))(caster(message_fails(e))), TypeError),
    "argument message": (lambda e: lambda: VexoSeq([1]).skip(IndexFails(e)), TypeError),
}


def run(call, expected):
    if expected is None:
        call()
    else:
        with pytest.raises(expected):
            call()


def warm_up(call, raises=()):
    """The interpreter's own caches for exceptions raised while rendering
    another settle within a few hundred calls (measured: flat from about 400
    on, over 20,000); only growth after that counts."""
    for _ in range(1000):
        try:
            call()
        except raises:
            pass


class Factory:
    """Makes the exceptions user code raises and remembers the last one."""

    def __init__(self, make):
        self.make, self.last = make, None

    def __call__(self):
        self.last = self.make()
        return self.last


@pytest.mark.parametrize("place", PLACES)
@pytest.mark.parametrize("exc_type", [KeyboardInterrupt, SystemExit, GeneratorExit, MemoryError])
def test_propagates_unchanged(place, exc_type, no_leak):
    build, _ = PLACES[place]
    factory = Factory(exc_type)
    call = build(factory)
    with pytest.raises(exc_type) as info:
        call()
    assert info.value is factory.last
    del info
    warm_up(call, exc_type)
    no_leak(call, exc_type)


@pytest.mark.parametrize("place", PLACES)
def test_ordinary_exceptions_keep_their_handling(place, no_leak):
    build, expected = PLACES[place]
    call = build(lambda: ValueError("ordinary"))
    run(call, expected)
    warm_up(lambda: run(call, expected))
    no_leak(lambda: run(call, expected))


def test_sort_stops_at_once():
    calls = []

    class Key:
        def __init__(self, v):
            self.v = v

        def __lt__(self, other):
            calls.append(self.v)
            if len(calls) == 10:
                raise KeyboardInterrupt
            return self.v < other.v

    with pytest.raises(KeyboardInterrupt):
        VexoSeq(list(range(100, 0, -1))).order_by(Key)
    assert len(calls) == 10


def test_internal_error_from_user_code_is_resumed(capfd):
    busy = VexoSeq([1])

    class Reenter:
        def __index__(self):
            VexoSeq([]).concat(busy)  # busy is under exclusive access here
            return 0

    with pytest.raises(BaseException) as info:
        busy.skip(Reenter())
    internal = info.value
    assert not isinstance(internal, Exception)
    capfd.readouterr()
    with pytest.raises(type(internal)) as info:
        VexoSeq([Raises(lambda: internal), Raises(lambda: internal)]).distinct()
    assert info.value is not internal and str(info.value) == str(internal)
    assert "Python stack trace below:" in capfd.readouterr().err
    del info, internal
    gc.collect()
