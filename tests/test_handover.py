"""A receiver that dies as its method returns may hand its references to
the result (list, tuple, rev; select and where in tests/ops): nothing a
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


# The method called on a new sequence straight away, and the forms that
# keep today's path: the sequence held by a name, the unbound method, a
# bound method, methodcaller, partial.
FORMS = {
    "temporary": "VexoSeq(xs).{m}()",
    "held": "(lambda s: s.{m}())(VexoSeq(xs))",
    "unbound": "VexoSeq.{m}(VexoSeq(xs))",
    "bound method": "getattr(VexoSeq(xs), '{m}')()",
    "methodcaller": "operator.methodcaller('{m}')(VexoSeq(xs))",
    "partial": "functools.partial(VexoSeq.{m}, VexoSeq(xs))()",
}
METHODS = ["list", "tuple", "rev"]


def shown(result):
    if isinstance(result, VexoSeq):
        result = result.list()
    return [x.n for x in result]


def outcome(source, xs, held):
    """What running `source` (an expression over xs) leaves to see: the
    items it gives, the deaths it causes and the counts it leaves."""
    LOG.clear()
    env = {"VexoSeq": VexoSeq, "xs": xs, "operator": operator, "functools": functools}
    result = eval(source, env)
    got = shown(result)
    del result, env
    gc.collect()
    return got, list(LOG), [sys.getrefcount(x) for x in held]


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("size", [0, 1, 40, 300])
@pytest.mark.parametrize("held", [True, False], ids=["items held", "only the sequence"])
def test_each_form_is_seen_alike(method, size, held):
    results = {}
    for form, template in FORMS.items():
        xs = items(size)
        keep = list(xs) if held else []
        results[form] = outcome(template.format(m=method), xs if held else items(size), keep)
    expected = results.pop("held")
    for form, got in results.items():
        assert got == expected, form


# Places a call can stand: the stack below it holds other values, handlers
# are live around it, it runs in a loop, a comprehension, a class body, a
# lambda, at module level. The depth of the stack before each is worked
# out from the code; wherever that is wrong the handover must not happen.
CONTEXTS = [
    "r = VexoSeq(xs).{m}()",
    "r = (1, 2, [3, VexoSeq(xs).{m}()], 4)[2][1]",
    "r = {{'a': 1, 'b': VexoSeq(xs).{m}()}}['b']",
    "try:\n    r = VexoSeq(xs).{m}()\nexcept Exception:\n    raise",
    "try:\n    raise ValueError\nexcept ValueError:\n    r = VexoSeq(xs).{m}()",
    "try:\n    pass\nfinally:\n    r = VexoSeq(xs).{m}()",
    "with contextlib.nullcontext():\n    r = VexoSeq(xs).{m}()",
    "for i in range(3):\n    r = VexoSeq(xs).{m}()",
    "r = [VexoSeq(xs).{m}() for _ in range(2)][1]",
    "r = next(iter([VexoSeq(xs).{m}()]))",
    "r = VexoSeq(xs).{m}() if xs is not None else None",
    "r = (lambda: VexoSeq(xs).{m}())()",
    "class C:\n    r = VexoSeq(xs).{m}()\nr = C.r",
    "def f(a, b, *rest):\n    return [a, b, VexoSeq(xs).{m}(), *rest][2]\nr = f(1, 2, 3, 4)",
    "r = max([VexoSeq(xs).{m}(), VexoSeq(xs).{m}()], key=id) and VexoSeq(xs).{m}()",
    "match xs:\n    case [*_]:\n        r = VexoSeq(xs).{m}()",
    "def g():\n    yield VexoSeq(xs).{m}()\nr = next(g())",
    "import asyncio\nasync def h():\n    return VexoSeq(xs).{m}()\nr = asyncio.run(h())",
    "r = str(VexoSeq(xs).{m}()) and VexoSeq(xs).{m}()",
    "r = [*[VexoSeq(xs).{m}()], *[1, 2]][0]",
    "while True:\n    try:\n        r = VexoSeq(xs).{m}()\n        break\n    finally:\n        pass",
]


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("context", CONTEXTS, ids=range(len(CONTEXTS)))
def test_every_place_a_call_stands_gives_the_same(method, context):
    xs = items(100)
    counts = [sys.getrefcount(x) for x in xs]
    code = "import contextlib\n" + textwrap.dedent(context.format(m=method))
    env = {"VexoSeq": VexoSeq, "xs": xs}
    exec(compile(code, "<context>", "exec"), env)
    assert shown(env["r"]) == ([99 - i for i in range(100)] if method == "rev" else list(range(100)))
    del env
    gc.collect()
    assert [sys.getrefcount(x) for x in xs] == counts


def test_a_receiver_that_lives_on_keeps_its_items():
    xs = items()
    counts = [sys.getrefcount(x) for x in xs]
    seq = VexoSeq(xs)
    for method in METHODS:
        getattr(seq, method)()
        seq.list()
        seq.rev().list()
    assert seq.list() == xs
    del seq
    assert [sys.getrefcount(x) for x in xs] == counts


@pytest.mark.parametrize("method", METHODS)
def test_a_sequence_held_by_nothing_but_a_callable_is_not_dying(method):
    # Called with no arguments, its only other reference the partial's:
    # the count alone would say it dies.
    xs = items()
    counts = [sys.getrefcount(x) for x in xs]
    again = functools.partial(getattr(VexoSeq, method), VexoSeq(xs))
    assert shown(again()) == shown(again()) == shown(getattr(VexoSeq(xs), method)())
    del again
    gc.collect()
    assert [sys.getrefcount(x) for x in xs] == counts
