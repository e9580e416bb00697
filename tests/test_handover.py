"""A receiver that dies as its method returns may hand its references to
the result (list, tuple, rev, order_by, concat; select, where and to_dict
in tests/ops): nothing a
program can see may differ from a receiver that outlives the call, in any
place a call can stand in code, however the items are held."""
import functools
import gc
import operator
import sys
import textwrap

import pytest

from vexo import VexoSeq

LOG = []


class Item:
    __slots__ = ("n", "__weakref__")

    def __init__(self, n):
        self.n = n

    def __del__(self):
        LOG.append(self.n)


def items(n=300):
    return [Item(i) for i in range(n)]


class Key:
    """An order_by key of the user's: sorted by its own `<`, and on release
    it records the counts of the items watched."""

    __slots__ = ("n",)
    watched = []

    def __init__(self, n):
        self.n = n

    def __lt__(self, other):
        return self.n > other.n

    def __del__(self):
        LOG.append(("key", sum(sys.getrefcount(x) for x in Key.watched)))


# Each method with its arguments, as written in the call.
CALLS = {
    "list": "list()",
    "tuple": "tuple()",
    "rev": "rev()",
    "order_by": "order_by(lambda o: -o.n)",
    "order_by, keys of a class": "order_by(lambda o: Key(o.n))",
    "concat": "concat(ys)",
}


def split(call):
    """The method's name and its arguments' text."""
    name, args = call[:-1].split("(", 1)
    return name, args


def forms(call):
    """The method called on a new sequence straight away, and the forms that
    keep today's path: the sequence held by a name, the unbound method, a
    bound method, methodcaller, partial."""
    name, args = split(call)
    more = ", " + args if args else ""
    return {
        "temporary": f"VexoSeq(xs).{call}",
        "held": f"(lambda s: s.{call})(VexoSeq(xs))",
        "unbound": f"VexoSeq.{name}(VexoSeq(xs){more})",
        "bound method": f"getattr(VexoSeq(xs), '{name}')({args})",
        "methodcaller": f"operator.methodcaller('{name}'{more})(VexoSeq(xs))",
        "partial": f"functools.partial(VexoSeq.{name}, VexoSeq(xs))({args})",
    }


def environment(xs, ys):
    return {"VexoSeq": VexoSeq, "xs": xs, "ys": ys, "Key": Key, "operator": operator, "functools": functools}


def shown(result):
    if isinstance(result, VexoSeq):
        result = result.list()
    return [x.n for x in result]


def outcome(source, xs, held):
    """What running `source` (an expression over xs) leaves to see: the
    items it gives, the deaths it causes and the counts it leaves."""
    LOG.clear()
    Key.watched = held
    env = environment(xs, [Item(1000), Item(1001)])
    result = eval(source, env)
    got = shown(result)
    del result, env
    gc.collect()
    Key.watched = []
    return got, list(LOG), [sys.getrefcount(x) for x in held]


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS)
@pytest.mark.parametrize("size", [0, 1, 40, 300])
@pytest.mark.parametrize("held", [True, False], ids=["items held", "only the sequence"])
def test_each_form_is_seen_alike(call, size, held):
    results = {}
    for form, source in forms(call).items():
        xs = items(size)
        keep = list(xs) if held else []
        results[form] = outcome(source, xs if held else items(size), keep)
    expected = results.pop("held")
    for form, got in results.items():
        assert got == expected, form


# Places a call can stand: the stack below it holds other values, handlers
# are live around it, it runs in a loop, a comprehension, a class body, a
# lambda, at module level. The depth of the stack before each is worked
# out from the code; wherever that is wrong the handover must not happen.
CONTEXTS = [
    "r = VexoSeq(xs).{m}",
    "r = (1, 2, [3, VexoSeq(xs).{m}], 4)[2][1]",
    "r = {{'a': 1, 'b': VexoSeq(xs).{m}}}['b']",
    "try:\n    r = VexoSeq(xs).{m}\nexcept Exception:\n    raise",
    "try:\n    raise ValueError\nexcept ValueError:\n    r = VexoSeq(xs).{m}",
    "try:\n    pass\nfinally:\n    r = VexoSeq(xs).{m}",
    "with contextlib.nullcontext():\n    r = VexoSeq(xs).{m}",
    "for i in range(3):\n    r = VexoSeq(xs).{m}",
    "r = [VexoSeq(xs).{m} for _ in range(2)][1]",
    "r = next(iter([VexoSeq(xs).{m}]))",
    "r = VexoSeq(xs).{m} if xs is not None else None",
    "r = (lambda: VexoSeq(xs).{m})()",
    "class C:\n    r = VexoSeq(xs).{m}\nr = C.r",
    "def f(a, b, *rest):\n    return [a, b, VexoSeq(xs).{m}, *rest][2]\nr = f(1, 2, 3, 4)",
    "r = max([VexoSeq(xs).{m}, VexoSeq(xs).{m}], key=id) and VexoSeq(xs).{m}",
    "match xs:\n    case [*_]:\n        r = VexoSeq(xs).{m}",
    "def g():\n    yield VexoSeq(xs).{m}\nr = next(g())",
    "import asyncio\nasync def h():\n    return VexoSeq(xs).{m}\nr = asyncio.run(h())",
    "r = str(VexoSeq(xs).{m}) and VexoSeq(xs).{m}",
    "r = [*[VexoSeq(xs).{m}], *[1, 2]][0]",
    "while True:\n    try:\n        r = VexoSeq(xs).{m}\n        break\n    finally:\n        pass",
]


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS)
@pytest.mark.parametrize("context", CONTEXTS, ids=range(len(CONTEXTS)))
def test_every_place_a_call_stands_gives_the_same(call, context):
    xs, ys = items(100), items(2)
    expected = shown(eval(forms(call)["held"], environment(xs, ys)))
    counts = [sys.getrefcount(x) for x in xs + ys]
    code = "import contextlib\n" + textwrap.dedent(context.format(m=call))
    env = environment(xs, ys)
    exec(compile(code, "<context>", "exec"), env)
    assert shown(env["r"]) == expected
    del env
    gc.collect()
    assert [sys.getrefcount(x) for x in xs + ys] == counts


def test_a_receiver_that_lives_on_keeps_its_items():
    xs = items()
    counts = [sys.getrefcount(x) for x in xs]
    seq = VexoSeq(xs)
    env = environment(xs, items(2))
    for call in CALLS.values():
        eval(f"seq.{call}", env, {"seq": seq})
        seq.list()
        seq.rev().list()
    assert seq.list() == xs
    del seq, env
    gc.collect()
    assert [sys.getrefcount(x) for x in xs] == counts


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS)
def test_a_sequence_held_by_nothing_but_a_callable_is_not_dying(call):
    # Its only other reference the partial's: the count alone would say it dies.
    xs = items()
    counts = [sys.getrefcount(x) for x in xs]
    env = environment(xs, items(2))
    name, args = split(call)
    again = eval(f"functools.partial(VexoSeq.{name}, VexoSeq(xs))", env)
    args = eval(f"({args},)", env) if args else ()
    assert shown(again(*args)) == shown(again(*args)) == shown(eval(forms(call)["held"], env))
    del again, env, args
    gc.collect()
    assert [sys.getrefcount(x) for x in xs] == counts
