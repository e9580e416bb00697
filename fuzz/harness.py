"""Coverage-guided fuzzing of the native code.

The fuzzer's bytes are decoded into a short program of method calls on a few
live sequences: which method, how many positional arguments, which keywords,
and values of right and wrong types, hostile items and hostile callables
(raising, lying or re-entering the sequences, `skip` included). After every
call the harness checks that only an exception the methods can raise came
out and that no live sequence changed (items, cursor, access flag).

Run through `make fuzz`; the extension must be built with VEXO_FUZZ and the
sanitizer runtime that carries libFuzzer must be preloaded.
"""
import functools
import os
import sys
import warnings

import atheris
import numpy as np

import vexo
from vexo import VexoSeq

MAX_CALLS = 8
MAX_ITEMS = 48
MAX_REENTRY = 2
ALL = 2**64 - 1

# Method -> parameter kinds, in parameter order (names for keywords).
PARAMS = {
    "enumerate": [("start_index", "count")],
    "select": [("func", "call1")],
    "where": [("predicate", "call1")],
    "of_type": [("ty", "type")],
    "order_by": [("key", "call1")],
    "group_by": [("key_func", "call1")],
    "at": [("index", "index"), ("default", "any")],
    "first": [("default", "any")],
    "last": [("default", "any")],
    "append": [("item", "any")],
    "prepend": [("item", "any")],
    "join": [("other", "seq"), ("outer_key_func", "call1"), ("inner_key_func", "call1")],
    "concat": [("other", "seq")],
    "union": [("other", "seq")],
    "intersect": [("other", "seq")],
    "differ": [("other", "seq")],
    "skip": [("n", "count")],
    "take": [("n", "count")],
    "zip": [("other", "seq"), ("until_exhausted", "flag")],
    "zips": [("others", "seqs"), ("until_exhausted", "flag")],
    "cast": [("ty", "type"), ("silent", "flag")],
    "to_dict": [("key_func", "call1"), ("value_func", "call1")],
    "aggregate": [("func", "call2"), ("seed", "any")],
    "skip_while": [("predicate", "call1")],
    "take_while": [("predicate", "call1")],
    "distinct_by": [("key_selector", "call1")],
    "except_by": [("other", "seq"), ("key_selector", "call1")],
    "intersect_by": [("other", "seq"), ("key_selector", "call1")],
    "union_by": [("other", "seq"), ("key_selector", "call1")],
    "min_by": [("key_selector", "call1")],
    "max_by": [("key_selector", "call1")],
    "chunk": [("chunk_size", "count")],
}
NOARGS = ["list", "tuple", "set", "iter", "len", "empty", "rev", "distinct", "restart", "flatten",
          "sum", "average", "max", "min"]
METHODS = list(PARAMS) + NOARGS

VALUE_ERRORS = {"Chunk size must be greater than 0", "Cannot aggregate an empty sequence"}
ACCESS_ERRORS = {"Already borrowed", "Already mutably borrowed"}


class Planted(Exception):
    """Raised by hostile user code; may come out of any method."""


class Finding(AssertionError):
    pass


cyclic = []
cyclic.append(cyclic)


def nested(depth, wrap):
    made = wrap(())
    for _ in range(depth):
        made = wrap((made,))
    return made


deep, deep_tuple = nested(100, list), nested(100, tuple)
too_deep = nested(30000, list)  # beyond the interpreter's recursion limits; costly, so rare

PLAIN = [0, 1, -1, 2, 2**70, 2**64, -2**63, 1.5, float("nan"), float("inf"), -0.0, True, False, None,
         "a", "b", "\ud800", "\udfff\ud800x", "\u00e9", b"x", (1, 2), (), [3], [], {}, cyclic, deep,
         deep_tuple, bool, object]


class Program:
    """State of one fuzz input: the data provider, live sequences, the
    receivers being operated on and the re-entry depth."""

    def __init__(self, data):
        self.fdp = atheris.FuzzedDataProvider(data)
        self.live = []
        self.receivers = []
        self.depth = 0
        self.probes = []
        self.callbacks = []
        # A numpy boolean compared with a container raises numpy's own
        # ValueErrors (arrays without a truth value): user code's, allowed.
        self.numpy_seen = False
        self.lambda_seen = False

    def int(self, n):
        return self.fdp.ConsumeIntInRange(0, n - 1)

    def pick(self, options):
        return options[self.int(len(options))]


class Probe:
    """An item whose dunders follow a script: normal, raise, lie or re-enter."""

    def __init__(self, prog, tag):
        self.prog = prog
        self.tag = tag
        self.script = {name: prog.int(4) for name in ("eq", "lt", "hash", "repr", "float", "index", "bool")}
        self.turn = 0

    def _act(self, name, normal, lie):
        mode = self.script[name]
        self.turn += 1
        if mode == 1:
            raise Planted(name)
        if mode == 2:
            return lie()
        if mode == 3:
            reenter(self.prog)
        return normal()

    def __eq__(self, other):
        return self._act("eq", lambda: self is other,
                         lambda: (self.turn % 2 == 0) if self.turn % 3 else Probe(self.prog, -1))

    def __lt__(self, other):
        return self._act("lt", lambda: id(self) < id(other), lambda: self.turn % 2 == 0 if self.turn % 3 else "yes")

    __gt__ = __lt__

    def __hash__(self):
        return self._act("hash", lambda: self.tag, lambda: self.turn)

    def __repr__(self):
        return self._act("repr", lambda: f"P{self.tag}", lambda: ["P", 5, "\ud800", f"P{self.turn}"][self.turn % 4])

    def __float__(self):
        return self._act("float", lambda: 1.0, lambda: ["x", 2**2000, 1][self.turn % 3])

    def __index__(self):
        return self._act("index", lambda: 1, lambda: [1.5, 2**64, -1, ALL][self.turn % 4])

    def __bool__(self):
        return self._act("bool", lambda: True, lambda: 2)


class Callback:
    """A user callable that follows a script of actions, one per call."""

    ACTIONS = 9

    def __init__(self, prog):
        self.prog = prog
        self.script = [prog.int(self.ACTIONS) for _ in range(1 + prog.int(3))]
        self.value = value(prog)
        self.turn = 0

    def __call__(self, *args):
        action = self.script[self.turn % len(self.script)]
        self.turn += 1
        last = args[-1] if args else None
        if action == 0:
            return last
        if action == 1:
            return True
        if action == 2:
            return self.turn % 2 == 0
        if action == 3:
            self.prog.numpy_seen = True
            return np.True_ if self.turn % 2 else np.False_
        if action == 4:
            raise Planted("callback")
        if action == 5:
            return self.value
        if action == 6:
            reenter(self.prog)
            return last
        if action == 7:
            return repr(last)
        return args[0] if args else None


class Slotted:
    """A record whose fields are slots: what compiled functions read natively."""

    __slots__ = ("a", "b")

    def __init__(self, a, b):
        self.a, self.b = a, b

    def __repr__(self):
        return f"Slotted({self.a!r}, {self.b!r})"


# Small one-expression functions over the item (and an accumulator), in the
# shapes that run without a call: constants, attributes, subscripts, the
# operators, comparisons, and/or/not, conditionals and tuples. No ** or <<,
# which could make numbers of any size.
LAMBDA_CONSTS = ["0", "1", "-1", "2.5", "'a'", "'b'", "None", "True", "(1, 'a')", "2**70", "1e308"]
LAMBDA_BINARY = ["+", "-", "*", "/", "//", "%", "&", "|", "^", ">>"]
LAMBDA_COMPARE = ["==", "!=", "<", "<=", ">", ">=", "is", "is not", "in", "not in"]


SEQ_AGGREGATES = ["sum()", "len()", "max()", "min()", "average()", "empty()"]
PURE_METHOD_CALLS = ["get('a')", "get('b', 0)", "lower()", "strip()", "startswith('a')", "endswith(('a', 'b'))"]


def compared_term(prog, names):
    """A value read off an argument (an attribute, a subscript, then perhaps
    more attributes), perhaps compared: one side of the two-clause shapes."""
    name = prog.pick(names)
    read = f"{name}.{prog.pick(['a', 'b'])}" if prog.int(2) else f"{name}[{prog.pick(['0', '-1', repr('a')])}]"
    read += prog.pick(["", "", ".a", ".year", ".a.b"])
    if prog.int(4) == 0:
        return read
    return f"{read} {prog.pick(LAMBDA_COMPARE[:6])} {prog.pick(LAMBDA_CONSTS + ['c'] if 'c' in names else LAMBDA_CONSTS)}"


def lambda_expr(prog, names, depth):
    kind = prog.int(16 if depth < 3 else 3)
    sub = lambda: lambda_expr(prog, names, depth + 1)  # noqa: E731
    if kind == 0:
        return prog.pick(names)
    if kind == 1:
        return prog.pick(LAMBDA_CONSTS)
    if kind == 2:
        return f"{prog.pick(names)}.{prog.pick(['a', 'b'])}"
    if kind == 3:
        return f"({sub()}).{prog.pick(['a', 'b', 'year'])}"
    if kind == 4:
        return f"({sub()})[{prog.pick(['0', '-1', '1', repr('a'), repr('b')])}]"
    if kind in (5, 6):
        return f"({sub()} {prog.pick(LAMBDA_BINARY)} {sub()})"
    if kind in (7, 8):
        return f"({sub()} {prog.pick(LAMBDA_COMPARE)} {sub()})"
    if kind == 9:
        return f"({prog.pick(['not ', '-', '~'])}{sub()})"
    if kind == 10:
        if prog.int(2):
            return f"({compared_term(prog, names)} {prog.pick(['and', 'or'])} {compared_term(prog, names)})"
        return f"({sub()} {prog.pick(['and', 'or'])} {sub()})"
    if kind == 11:
        return f"({sub()} if {sub()} else {sub()})"
    if kind == 12:
        return f"({sub()}, {sub()})"
    if kind == 13:
        return f"({sub()} {prog.pick(['<', '=='])} {sub()} {prog.pick(['<', '<='])} {sub()})"
    # Methods of a sequence (an item, or the second of a pair), with a
    # function made inside over its items.
    receiver = prog.pick([prog.pick(names), f"{prog.pick(names)}[1]", f"({sub()})"])
    if kind == 14:
        if prog.int(2):
            return f"{prog.pick(['len', 'abs', 'str'])}({receiver})"
        return f"{receiver}.{prog.pick(SEQ_AGGREGATES + PURE_METHOD_CALLS)}"
    inner = lambda_expr(prog, ["x"], depth + 1)
    return f"{receiver}.{prog.pick(['select', 'where'])}(lambda x: {inner}).{prog.pick(SEQ_AGGREGATES)}"


def generated_lambda(prog, arity):
    names = ["o"] if arity == 1 else ["acc", "o"]
    # Now and then a closure: `c` is a cell of the enclosing function.
    closed = prog.int(3) == 0
    body = lambda_expr(prog, names + ["c"] if closed else names, 0)
    source = f"lambda {', '.join(names)}: {body}"
    if closed:
        source = f"(lambda c: {source})({prog.pick(LAMBDA_CONSTS)})"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # `is` with a literal
        return eval(source, {}), source


SAFE_VALUES = [0, 1, -1, 2, 2**70, 1.5, float("nan"), -0.0, True, False, None, "a", "b", "\u00e9", (1, 2),
               (), [3], {}, {"a": 1, "b": "a"}, {"a": None}]


def safe_item(prog):
    kind = prog.int(6)
    if kind >= 4:
        rows = VexoSeq([safe_item(prog) if prog.int(4) == 0 else Slotted(prog.pick(SAFE_VALUES), prog.pick(SAFE_VALUES))
                        for _ in range(prog.int(4))])
        return rows if kind == 4 else (prog.pick(SAFE_VALUES), rows)
    if kind == 0:
        return Slotted(prog.pick(SAFE_VALUES), prog.pick(SAFE_VALUES))
    if kind == 1:
        return {"a": prog.pick(SAFE_VALUES), "b": prog.pick(SAFE_VALUES)}
    if kind == 2:
        return (prog.pick(SAFE_VALUES), prog.pick(SAFE_VALUES))
    return prog.pick(SAFE_VALUES)


def ended(run):
    try:
        return "returned", run()
    except Exception as error:
        return "raised", error


def same_outcome(got, expected):
    if got[0] != expected[0]:
        return False
    if got[0] == "raised":
        return type(got[1]) is type(expected[1]) and repr(got[1].args) == repr(expected[1].args)
    return len(got[1]) == len(expected[1]) and all(
        g is e or (type(g) is type(e) and repr(g) == repr(e)) for g, e in zip(got[1], expected[1]))


def check_lambda(prog):
    """A generated function run by vexo gives what calling it gives."""
    arity = 1 + prog.int(2)
    func, source = generated_lambda(prog, arity)
    items = [safe_item(prog) for _ in range(prog.int(6))]
    if arity == 1:
        expected = ended(lambda: [func(x) for x in items])
        got = ended(lambda: VexoSeq(items).select(func).list())
        if same_outcome(got, expected):
            # A wrapper is always called.
            expected = ended(lambda: VexoSeq(items).where(lambda x: func(x)).list())
            got = ended(lambda: VexoSeq(items).where(func).list())
    else:
        if not items:
            return
        # A seed of None counts as none: the first item starts the fold.
        seed = safe_item(prog)
        start = [] if seed is None else [seed]
        expected = ended(lambda: [functools.reduce(func, items, *start)])
        got = ended(lambda: [VexoSeq(items).aggregate(func, seed)])
    if not same_outcome(got, expected):
        raise Finding(f"{source} over {items!r}: {got!r} where a call gives {expected!r}")


class Builtin:
    """A built-in function as a user callable; whatever it raises is
    user code's exception, passed on as Planted."""

    def __init__(self, fn):
        self.fn = fn

    def __call__(self, *args):
        try:
            return self.fn(*args)
        except Exception as error:
            raise Planted(repr(error)) from error


def reenter(prog):
    """Calls a method on a receiver being operated on (or a live sequence):
    `skip` on it, a method that reads it as a sequence argument or as a
    nested item (refused while `skip` holds it), or any method."""
    if prog.depth >= MAX_REENTRY or prog.fdp.remaining_bytes() == 0:
        return
    targets = prog.receivers + prog.live
    if not targets:
        return
    prog.depth += 1
    try:
        # Mostly the innermost receiver: the one whose access is held.
        target = prog.receivers[-1] if prog.receivers and prog.int(3) else prog.pick(targets)
        way = prog.int(6)
        if way == 0:
            target.skip(1)
        elif way == 1:
            reader = prog.pick(["concat", "union", "zip", "intersect", "differ"])
            getattr(prog.pick(prog.live), reader)(target)
        elif way == 2:
            VexoSeq([1, target]).flatten()
        else:
            run_method(prog, target, top=False)
    finally:
        prog.depth -= 1


def probe(prog):
    made = Probe(prog, len(prog.probes))
    prog.probes.append(made)
    return made


def callback(prog, arity):
    if prog.int(6) == 0:
        # A compiled function among hostile items: its own failures are
        # ordinary user-code exceptions.
        prog.lambda_seen = True
        return generated_lambda(prog, arity)[0]
    if len(prog.callbacks) >= 6 or prog.int(5) == 0:
        pool = prog.callbacks + [Builtin(len), Builtin(repr), Builtin(str), Builtin(hash), None, 5, id]
        return prog.pick(pool)
    made = Callback(prog)
    prog.callbacks.append(made)
    return made


def value(prog):
    kind = prog.int(8)
    if kind == 7 and prog.int(16) == 0:
        return too_deep
    if kind < 4:
        return prog.pick(PLAIN)
    if kind < 6 and len(prog.probes) < 8:
        return probe(prog)
    if kind == 6 and prog.live:
        return prog.pick(prog.live)
    return prog.pick(PLAIN + prog.probes)


def items(prog):
    return [value(prog) for _ in range(prog.int(8))]


def other_sequence(prog):
    kind = prog.int(6)
    if kind == 0 and prog.receivers:
        return prog.receivers[-1]
    if kind <= 1 and prog.live:
        return prog.pick(prog.live)
    if kind == 2:
        return tuple(items(prog))
    if kind == 3:
        return type("ListSub", (list,), {"__iter__": lambda self: iter([9])})(items(prog))
    if kind == 4:
        return value(prog)
    return items(prog)


def argument(prog, kind):
    """A value of the kind the parameter wants, or now and then any value."""
    if prog.int(6) == 0:
        return value(prog)
    if kind == "count":
        return prog.pick([0, 1, 2, 3, 5, ALL, 2**64, -1, -2**63, 1.5, None, True, np.int64(2), np.True_,
                          probe(prog) if len(prog.probes) < 8 else 1])
    if kind == "index":
        return prog.pick([0, 1, -1, 2, -2, 5, 2**63 - 1, -2**63, 2**63, 1.5, None, True, np.int64(-1),
                          probe(prog) if len(prog.probes) < 8 else 0])
    if kind == "flag":
        return prog.pick([True, False, np.True_, np.False_, 1, 0, None, np.float64(1),
                          probe(prog) if len(prog.probes) < 8 else True])
    if kind == "type":
        return prog.pick([int, str, float, bool, object, type, list, tuple, Probe, VexoSeq, np.bool_,
                          Planted, (int, str), None, 5])
    if kind in ("call1", "call2"):
        return callback(prog, 1 if kind == "call1" else 2)
    if kind == "seq":
        return other_sequence(prog)
    if kind == "seqs":
        others = [other_sequence(prog) for _ in range(prog.int(4))]
        return prog.pick([others, others, tuple(others), None])
    return value(prog)


def call_arguments(prog, name):
    """Positional and keyword arguments: usually the right number, sometimes
    too many, too few, unknown or duplicated keywords."""
    params = PARAMS.get(name, [])
    values = [argument(prog, kind) for _, kind in params]
    shape = prog.int(8)
    if shape == 0:  # one too many or one too few
        values = values + [value(prog)] if prog.int(2) else values[:-1]
    if shape >= 2 or not params:
        return values, {}
    split = prog.int(len(values) + 1)
    positional, keywords = values[:split], {}
    for (param, _), given in zip(params[split:], values[split:]):
        keywords[param] = given
    if shape == 1:
        bogus = prog.pick(["fn", "\ud800", "items", params[0][0]])
        keywords[bogus] = value(prog)
    return positional, keywords


def run_method(prog, receiver, top):
    name = prog.pick(METHODS)
    args, kwargs = call_arguments(prog, name)
    prog.receivers.append(receiver)
    try:
        result = getattr(receiver, name)(*args, **kwargs)
    except BaseException as error:
        if top:
            check_allowed(error, name, prog.numpy_seen, prog.lambda_seen)
        elif not isinstance(error, Exception):
            raise
        return None
    finally:
        prog.receivers.pop()
    if name == "iter":
        result = list(result)
    return result


LAMBDA_ERRORS = (AttributeError, LookupError, ArithmeticError, ValueError, MemoryError)


def check_allowed(error, name, numpy_seen, lambda_seen=False):
    if isinstance(error, (Planted, TypeError, OverflowError, RecursionError)):
        return
    if lambda_seen and isinstance(error, LAMBDA_ERRORS):
        return
    if type(error) is ValueError and numpy_seen:
        return
    if type(error) is ValueError and str(error) in VALUE_ERRORS:
        return
    if type(error) is RuntimeError and str(error) in ACCESS_ERRORS:
        return
    internal = type(error).__module__ == "vexo" and type(error).__name__ == "InternalError"
    if internal and str(error).startswith("Already mutably borrowed: "):
        return
    raise Finding(f"{name} raised {type(error).__name__}: {error!r}") from error


def snapshot(seq):
    held = seq.list()
    pointer = len(held) - seq.take(ALL)[0].len()
    return held, pointer


def check_unchanged(seq, before):
    try:
        after = snapshot(seq)
        seq.skip(0)  # the access flag is free again
    except Exception as error:
        raise Finding(f"receiver unusable after the call: {error!r}") from error
    held, pointer = before
    if after[1] != pointer or len(after[0]) != len(held) or any(a is not b for a, b in zip(after[0], held)):
        raise Finding("receiver changed")


def is_numpy(obj):
    return type(obj).__module__ == "numpy"


# Results holding numpy scalars are not kept: as items, they would make
# numpy's errors possible in every later call.
def adopt(prog, result):
    """Keeps small result sequences as new live sequences."""
    if isinstance(result, tuple) and len(result) == 2 and isinstance(result[1], VexoSeq):
        result = result[prog.int(2)]
    if isinstance(result, VexoSeq) and result.len() <= MAX_ITEMS and not any(map(is_numpy, result.list())):
        prog.live[prog.int(len(prog.live))] = result


def test_one_input(data):
    prog = Program(data)
    try:
        run_program(prog)
    finally:
        release(prog)


def run_program(prog):
    prog.live = [VexoSeq(items(prog)).skip(prog.int(3)) for _ in range(1 + prog.int(3))]
    for _ in range(1 + prog.int(MAX_CALLS)):
        if prog.fdp.remaining_bytes() == 0:
            break
        if prog.int(4) == 0:
            check_lambda(prog)
            continue
        receiver = prog.pick(prog.live)
        before = [(seq, snapshot(seq)) for seq in prog.live]
        result = run_method(prog, receiver, top=True)
        for seq, held in before:
            check_unchanged(seq, held)
        adopt(prog, result)


def release(prog):
    """Sequences are not tracked by the cycle collector, so a cycle through
    one (program -> sequence -> probe -> program) would never be freed."""
    for made in prog.probes + prog.callbacks:
        made.prog = None
    prog.live.clear()
    prog.receivers.clear()


def main():
    # libFuzzer runs with stderr closed (-close_fd_mask=2) because the numeric
    # aggregates warn there; Python's own reports go to a copy of it.
    sys.stderr = os.fdopen(os.dup(2), "w", buffering=1)
    sys.unraisablehook = lambda report: None
    sys.setrecursionlimit(400)
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
