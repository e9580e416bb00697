"""vexo side by side with plain Python and the peer libraries users compare
it with: py-linq, PyFunctional, toolz and cytoolz.

Every pipeline runs the same job in each library that has the operation,
with interleaved rounds (the order of the contenders rotates each round),
and reports medians. By default all contenders of a pipeline share one
process; with --isolated each runs in a process of its own (its own heap, so
one contender's freed memory does not change another's page faults), the
rounds still interleaved by this process. Before timing, each contender runs once
with counting callables: the table shows how many times it called the user's
functions and whether its result matches vexo's, so a row that does other
work says so. A contender that needs more than the time budget for one run
is stopped there (a timer interrupts it) and not tried at larger sizes; the
table says so. The summary at the head of results.md is also written into
the README, between its bench:begin and bench:end lines, so that the figures
the README quotes are those of the table beside them.

    python bench/peers.py            # 10^4, 10^5, 10^6; writes results.md/.png
    python bench/peers.py --quick    # 10^3 .. 10^5, fewer rounds
    python bench/peers.py --isolated # a process per contender and size
"""
import argparse
import datetime
import gc
import itertools
import math
import os
import pathlib
import pickle
import platform
import random
import resource
import signal
import statistics
import subprocess
import sys
import time
from collections import defaultdict
from contextlib import contextmanager
from dataclasses import dataclass, field

from vexo import VexoSeq

HERE = pathlib.Path(__file__).resolve().parent
README = HERE.parent / "README.md"
# The summary sits between these lines in results.md and, copied from there,
# in the README's speed section (tests/test_published_figures.py holds them
# to each other and to the tables).
BLOCK_BEGIN = "<!-- bench:begin (written by bench/peers.py with bench/results.md; do not edit) -->"
BLOCK_END = "<!-- bench:end -->"

try:
    from py_linq import Enumerable
except ImportError:  # reported as "not installed"
    Enumerable = None
try:
    from functional import seq as pf_seq
except ImportError:
    pf_seq = None
try:
    import toolz
    import toolz.curried as toolz_c
except ImportError:
    toolz = toolz_c = None
try:
    import cytoolz
    import cytoolz.curried as cytoolz_c
except ImportError:
    cytoolz = cytoolz_c = None

LIBRARIES = {"py-linq": Enumerable, "PyFunctional": pf_seq, "toolz": toolz, "cytoolz": cytoolz}

# ---------------------------------------------------------------------------
# Contenders and pipelines
# ---------------------------------------------------------------------------


@dataclass
class Contender:
    label: str      # shown in the table and the chart
    library: str    # vexo, python or a peer name
    make: object    # make(data, fns) -> zero-argument callable returning the result
    note: str = ""  # what differs from vexo's work, if anything
    role: str = "peer"  # vexo | vexo-extra | baseline | floor | peer
    same_work: bool = True  # counts for the "fastest doing the same work" target
    kind: str = ""  # a vexo-extra row's short name, for the chart's legend and the summary

    @property
    def id(self):
        return f"{self.library}: {self.label}"

    @property
    def legend(self):
        if self.role == "vexo-extra":
            return f"vexo, {self.kind}"
        if self.role == "floor":
            return f"{self.library}, calls inline (floor)"
        return self.library


@dataclass
class Pipeline:
    key: str
    title: str
    note: str
    data: object      # data(n, rng) -> dict
    fns: object       # fns(data) -> dict of user callables (counted)
    contenders: list
    callables_dominate: bool = False  # target: vexo <= 1.05 x plain Python calling from C
    check_results: bool = True
    memory: bool = False  # builds tables: minor page faults per run and peak RSS growth are reported
    target: float = 0.0  # vexo / the fastest alternative allowed; 0: 1.0, or 1.05 where the callables dominate
    results: dict = field(default_factory=dict)


def vexo(label, make, note=""):
    return Contender(label, "vexo", make, note, role="vexo")


def vexo_extra(label, kind, make, note="", same_work=True):
    """Another vexo row; `kind` is one of KINDS, its name in the chart and the summary."""
    assert kind in KINDS, kind
    return Contender(label, "vexo", make, note, role="vexo-extra", same_work=same_work, kind=kind)


# What vexo's other rows stand for (their lines in the chart, and the
# summary's figures), explained under the chart and in the summary.
KINDS = {
    "built": "on a sequence built before the timing, so the construction is not timed",
    "built, copied out": "the same, each part copied out to a list (.list()), as list slices copy",
    "functions called": "the same functions with one more (default) parameter, so that vexo calls them",
    "construction only": "VexoSeq(xs) alone: the floor of a single call on a fresh sequence",
    "floor": "what the job must spend besides its own work (snapshots, copies, the references it takes): "
             "a floor, not a contender",
}


def python(label, make, note="", floor=False):
    return Contender(label, "python", make, note, role="floor" if floor else "baseline")


def peer(library, label, make, note="", same_work=True):
    return Contender(label, library, make, note, same_work=same_work)


def construction_floor():
    return vexo_extra("VexoSeq(xs) alone (the construction floor)", "construction only",
                      lambda d, f: lambda: VexoSeq(d["xs"]), "construction and release only", same_work=False)


def floats(n, rng):
    return [rng.random() for _ in range(n)]


def ints(n, rng, spread):
    return [rng.randrange(spread) for _ in range(n)]


KEY_NAMES = [f"region-{i:02d}" for i in range(100)]


def p1_data(n, rng):
    return {"xs": floats(n, rng)}


def p1_fns(d):
    return {"p": lambda x: x > 0.5, "f": lambda x: x * 2.0, "k": lambda x: -x}


P1 = Pipeline(
    "where_select_order_take", "(1) where -> select -> order_by -> take(10)",
    "Floats; the predicate runs n times, the selector and the sort key n/2 times each, "
    "in every contender. A full stable sort in every row (no partial selection).",
    p1_data, p1_fns, [
        vexo("vexo", lambda d, f: lambda: VexoSeq(d["xs"]).where(f["p"]).select(f["f"]).order_by(f["k"])
             .take(10)[0].list()),
        python("sorted(map(f, filter(p, xs)), key=k)[:10]",
               lambda d, f: lambda: sorted(map(f["f"], filter(f["p"], d["xs"])), key=f["k"])[:10]),
        python("sorted([f(x) for x in xs if p(x)], key=k)[:10]",
               lambda d, f: lambda: sorted([f["f"](x) for x in d["xs"] if f["p"](x)], key=f["k"])[:10],
               "comprehension: calls inline, the floor", floor=True),
        peer("py-linq", "Enumerable(xs).where.select.order_by.take(10)",
             lambda d, f: lambda: Enumerable(d["xs"]).where(f["p"]).select(f["f"]).order_by(f["k"]).take(10)
             .to_list()),
        peer("PyFunctional", "seq(xs).filter.map.order_by.take(10)",
             lambda d, f: lambda: pf_seq(d["xs"]).filter(f["p"]).map(f["f"]).order_by(f["k"]).take(10)
             .to_list(), "lazy, forced by to_list()"),
        peer("toolz", "pipe(xs, filter, map, sorted, take(10))",
             lambda d, f: lambda: toolz.pipe(d["xs"], toolz_c.filter(f["p"]), toolz_c.map(f["f"]),
                                             toolz_c.sorted(key=f["k"]), toolz_c.take(10), list),
             "curried built-ins"),
        peer("cytoolz", "pipe(xs, filter, map, sorted, take(10))",
             lambda d, f: lambda: cytoolz.pipe(d["xs"], cytoolz_c.filter(f["p"]), cytoolz_c.map(f["f"]),
                                               cytoolz_c.sorted(key=f["k"]), cytoolz_c.take(10), list),
             "curried built-ins"),
    ], callables_dominate=True)


def group_sums_python(xs, key):
    groups = defaultdict(list)
    for x in xs:
        groups[key(x)].append(x)
    return [(k, sum(v)) for k, v in groups.items()]


def group_by_pipeline(suffix, title, keyfn):
    def data(n, rng):
        return {"xs": ints(n, rng, 1_000_000)}

    def fns(d):
        return {"key": keyfn}

    return Pipeline(
        f"group_by_{suffix}", f"(2{suffix[0]}) group_by, {title} key, 100 groups, then the sum of each group",
        "One key call per item everywhere. vexo groups by the key's repr() text, the others by hash and ==: "
        "the same partition for these keys. Groups are compared without regard to their order (vexo's is the order of first appearance).",
        data, fns, [
            vexo("vexo", lambda d, f: lambda: [(k, g.sum()) for k, g in VexoSeq(d["xs"]).group_by(f["key"]).list()],
                 ""),
            python("defaultdict(list) loop, then sum()", lambda d, f: lambda: group_sums_python(d["xs"], f["key"]),
                   "no C-level grouping in the standard library"),
            peer("py-linq", "Enumerable(xs).group_by(key).sum()",
                 lambda d, f: lambda: [(g.key.k, g.sum()) for g in Enumerable(d["xs"]).group_by(key_names=["k"],
                                                                                                 key=f["key"])]),
            peer("PyFunctional", "seq(xs).group_by(key), sum()",
                 lambda d, f: lambda: [(k, sum(v)) for k, v in pf_seq(d["xs"]).group_by(f["key"]).to_list()]),
            peer("toolz", "groupby(key, xs), sum()",
                 lambda d, f: lambda: [(k, sum(v)) for k, v in toolz.groupby(f["key"], d["xs"]).items()]),
            peer("cytoolz", "groupby(key, xs), sum()",
                 lambda d, f: lambda: [(k, sum(v)) for k, v in cytoolz.groupby(f["key"], d["xs"]).items()]),
        ])


P2_INT = group_by_pipeline("int", "int", lambda x: x % 100)
P2_STR = group_by_pipeline("str", "str", lambda x: KEY_NAMES[x % 100])


def python_group_by(xs, key):
    groups = defaultdict(list)
    for x in xs:
        groups[key(x)].append(x)
    return list(groups.items())


def wide_group_by_pipeline(suffix, number, title, note, data, key):
    return Pipeline(
        f"group_by_{suffix}", f"({number}) group_by, {title}", note + " One key call per item everywhere; "
        "vexo groups by the key's repr() text, the others by hash and ==: the same partition for these keys. "
        "Groups are compared without regard to their order.",
        data, lambda d: {"key": key}, [
            vexo("vexo", lambda d, f: lambda: VexoSeq(d["xs"]).group_by(f["key"])),
            python("defaultdict(list) loop", lambda d, f: lambda: python_group_by(d["xs"], f["key"])),
            peer("toolz", "groupby(key, xs)", lambda d, f: lambda: toolz.groupby(f["key"], d["xs"])),
            peer("cytoolz", "groupby(key, xs)", lambda d, f: lambda: cytoolz.groupby(f["key"], d["xs"])),
        ], memory=True)


def distinct_datetimes(n, rng):
    start = datetime.datetime(2024, 1, 1)
    return {"xs": [start + datetime.timedelta(seconds=7 * s) for s in rng.sample(range(4 * n), n)]}


def int_str_rows(n, rng):
    return {"xs": [(rng.randrange(350), rng.choice(KEY_NAMES), i) for i in range(n)]}


P2_DATETIME = wide_group_by_pipeline(
    "datetime", "2c", "distinct datetime keys", "n distinct datetimes, each its own key: n groups of one.",
    distinct_datetimes, lambda x: x)
P2_INT_STR = wide_group_by_pipeline(
    "int_str", "2d", "(int, str) keys, up to 35,000 groups",
    "Rows (int < 350, one of 100 strs, position), keyed by their first two fields.", int_str_rows,
    lambda r: (r[0], r[1]))


def join_python(orders, customers, ok, ik):
    index = defaultdict(list)
    for c in customers:
        index[ik(c)].append(c)
    return [(o, c) for o in orders for c in index.get(ok(o), ())]


def join_pipeline(suffix, make_id):
    def data(n, rng):
        m = max(n // 10, 1)
        customers = [(make_id(i), f"name{i}") for i in range(m)]
        orders = [(i, make_id(rng.randrange(m))) for i in range(n)]
        return {"orders": orders, "customers": customers}

    def fns(d):
        return {"ok": lambda o: o[1], "ik": lambda c: c[0]}

    return Pipeline(
        f"join_{suffix}", f"(3{suffix[0]}) join, {suffix} keys: n orders with n/10 customers",
        "Inner equi-join; every order matches one customer, so n pairs. One key call per row on each side. "
        "vexo matches keys by repr() text, the others by hash and ==: the same pairs for these keys.",
        data, fns, [
            vexo("vexo", lambda d, f: lambda: VexoSeq(d["orders"]).join(d["customers"], f["ok"], f["ik"])),
            python("dict of lists, then a comprehension",
                   lambda d, f: lambda: join_python(d["orders"], d["customers"], f["ok"], f["ik"])),
            peer("py-linq", "Enumerable(orders).join(customers, ...)",
                 lambda d, f: lambda: Enumerable(d["orders"]).join(Enumerable(d["customers"]), f["ok"], f["ik"],
                                                                   lambda r: r).to_list()),
            peer("PyFunctional", "seq((key, row)).join(seq((key, row)))",
                 lambda d, f: lambda: pf_seq(d["orders"]).map(lambda o: (f["ok"](o), o))
                 .join(pf_seq(d["customers"]).map(lambda c: (f["ik"](c), c))).to_list(),
                 "not a relational join: keeps one row per key on each side", same_work=False),
            peer("toolz", "join(ok, orders, ik, customers)",
                 lambda d, f: lambda: list(toolz.join(f["ok"], d["orders"], f["ik"], d["customers"])),
                 "lazy, forced by list(); pairs come grouped by customer"),
            peer("cytoolz", "join(ok, orders, ik, customers)",
                 lambda d, f: lambda: list(cytoolz.join(f["ok"], d["orders"], f["ik"], d["customers"])),
                 "lazy, forced by list(); pairs come grouped by customer"),
        ])


P3_INT = join_pipeline("int", lambda i: i)
P3_STR = join_pipeline("str", lambda i: f"cust{i}")


def no_fns(d):
    return {}


def set_pipeline(op, kind):
    def data(n, rng):
        spread = max(n // 2, 1)
        xs = ints(n, rng, spread)
        ys = [v + spread // 2 for v in ints(n, rng, spread)]
        if kind == "str":
            xs, ys = [f"item{v}" for v in xs], [f"item{v}" for v in ys]
        return {"xs": xs, "ys": ys}

    if op == "distinct":
        contenders = [
            vexo("vexo", lambda d, f: lambda: VexoSeq(d["xs"]).distinct()),
            python("list(dict.fromkeys(xs))", lambda d, f: lambda: list(dict.fromkeys(d["xs"]))),
            peer("py-linq", "Enumerable(xs).distinct()", lambda d, f: lambda: Enumerable(d["xs"]).distinct().to_list()),
            peer("PyFunctional", "seq(xs).distinct()", lambda d, f: lambda: pf_seq(d["xs"]).distinct().to_list()),
            peer("toolz", "unique(xs)", lambda d, f: lambda: list(toolz.unique(d["xs"])), "lazy, forced by list()"),
            peer("cytoolz", "unique(xs)", lambda d, f: lambda: list(cytoolz.unique(d["xs"])),
                 "lazy, forced by list()"),
        ]
    else:
        contenders = [
            vexo("vexo", lambda d, f: lambda: VexoSeq(d["xs"]).union(d["ys"])),
            python("list(dict.fromkeys(chain(xs, ys)))",
                   lambda d, f: lambda: list(dict.fromkeys(itertools.chain(d["xs"], d["ys"])))),
            peer("py-linq", "Enumerable(xs).union(ys, key)",
                 lambda d, f: lambda: Enumerable(d["xs"]).union(Enumerable(d["ys"]), lambda x: x).to_list(),
                 "needs a key function (identity)"),
            peer("PyFunctional", "seq(xs).union(ys)", lambda d, f: lambda: pf_seq(d["xs"]).union(d["ys"]).to_list()),
            peer("toolz", "unique(concat([xs, ys]))",
                 lambda d, f: lambda: list(toolz.unique(toolz.concat([d["xs"], d["ys"]]))), "lazy, forced by list()"),
            peer("cytoolz", "unique(concat([xs, ys]))",
                 lambda d, f: lambda: list(cytoolz.unique(cytoolz.concat([d["xs"], d["ys"]]))),
                 "lazy, forced by list()"),
        ]
    number = {"distinct": "4a" if kind == "int" else "4b", "union": "4c" if kind == "int" else "4d"}[op]
    return Pipeline(
        f"{op}_{kind}", f"({number}) {op} on {kind}s",
        "n items, about half of them duplicates" + (", union with n more overlapping by half" if op == "union" else "")
        + ". First occurrences in order are the expected result; a row with another order says so.",
        data, no_fns, contenders, memory=kind == "str")


P4 = [set_pipeline(op, kind) for op in ("distinct", "union") for kind in ("int", "str")]

STEP = 100


def range_data(n, rng):
    xs = list(range(1000, 1000 + n))
    return {"xs": xs, "ys": list(reversed(xs)), "built": VexoSeq(xs),
            "steps": math.ceil(n / STEP)}


def take_loop(seq, steps):
    for _ in range(steps):
        part, seq = seq.take(STEP)


def take_copy_loop(seq, steps):
    for _ in range(steps):
        part, seq = seq.take(STEP)
        part.list()


def slice_loop(xs):
    for i in range(0, len(xs), STEP):
        part = xs[i:i + STEP]  # noqa: F841


def islice_loop(xs, steps, take):
    it = iter(xs)
    for _ in range(steps):
        part = tuple(take(STEP, it))  # noqa: F841


def drop_take_loop(make_take, steps):
    for i in range(steps):
        part = make_take(i * STEP)  # noqa: F841


P5 = Pipeline(
    "take_loop", "(5) consuming with take(100) in a loop",
    "ceil(n/100) steps; each step yields the next 100 items. vexo's parts are views (no copy), list "
    "slices copy 100 references: the row with each part copied out (part.list()) compares copies with "
    "copies. The peers have no cursor: py-linq and PyFunctional skip/drop i*100 "
    "items and take 100 each step (quadratic); toolz takes from one shared iterator.",
    range_data, no_fns, [
        vexo("vexo, VexoSeq(xs) included (views)",
             lambda d, f: lambda: take_loop(VexoSeq(d["xs"]), d["steps"])),
        vexo_extra("vexo, on a built sequence (views)", "built",
                   lambda d, f: lambda: take_loop(d["built"], d["steps"])),
        vexo_extra("vexo, on a built sequence, each part copied out: part.list()", "built, copied out",
                   lambda d, f: lambda: take_copy_loop(d["built"], d["steps"])),
        construction_floor(),
        python("xs[i:i+100] in a loop", lambda d, f: lambda: slice_loop(d["xs"]), "copies"),
        peer("py-linq", "e.skip(i*100).take(100)", lambda d, f: lambda: drop_take_loop(
            lambda k, e=Enumerable(d["xs"]): e.skip(k).take(STEP).to_list(), d["steps"]),
            "no cursor: skips from the start every step", same_work=False),
        peer("PyFunctional", "s.drop(i*100).take(100)", lambda d, f: lambda: drop_take_loop(
            lambda k, s=pf_seq(d["xs"]): s.drop(k).take(STEP).to_list(), d["steps"]),
            "no cursor: drops from the start every step", same_work=False),
        peer("toolz", "tuple(take(100, it))", lambda d, f: lambda: islice_loop(d["xs"], d["steps"], toolz.take)),
        peer("cytoolz", "tuple(take(100, it))", lambda d, f: lambda: islice_loop(d["xs"], d["steps"], cytoolz.take)),
    ], check_results=False)


def float_data(n, rng):
    xs = floats(n, rng)
    return {"xs": xs, "built": VexoSeq(xs)}


def aggregate_pipeline(op, number):
    builtin = {"sum": sum, "max": max, "min": min}[op]
    return Pipeline(
        f"{op}_floats", f"(6{number}) {op} of n floats",
        "vexo must snapshot the list before a single call on a fresh sequence: the construction row is that "
        "floor. " + ("Python's sum() also compensates rounding (Neumaier); vexo adds plainly. " if op == "sum" else
                     "vexo returns a float, max()/min() the item itself. "),
        float_data, no_fns, [
            vexo("vexo, VexoSeq(xs)." + op + "()", lambda d, f: lambda: getattr(VexoSeq(d["xs"]), op)()),
            vexo_extra("vexo, built." + op + "()", "built", lambda d, f: lambda: getattr(d["built"], op)()),
            construction_floor(),
            python(f"{op}(xs)", lambda d, f: lambda: builtin(d["xs"])),
            peer("py-linq", f"Enumerable(xs).{op}()", lambda d, f: lambda: getattr(Enumerable(d["xs"]), op)()),
            peer("PyFunctional", f"seq(xs).{op}()", lambda d, f: lambda: getattr(pf_seq(d["xs"]), op)()),
        ])


P6 = [aggregate_pipeline(op, n) for op, n in (("sum", "a"), ("max", "b"), ("min", "c"))]

P7 = Pipeline(
    "chunk", "(7) chunk(100)",
    "vexo's chunks are views (no copy); list slices and partition_all copy 100 references per chunk: "
    "the row with each chunk copied out (.list()) compares copies with copies.",
    range_data, no_fns, [
        vexo("vexo, VexoSeq(xs).chunk(100) (views)", lambda d, f: lambda: VexoSeq(d["xs"]).chunk(STEP)),
        vexo_extra("vexo, built.chunk(100) (views)", "built", lambda d, f: lambda: d["built"].chunk(STEP)),
        vexo_extra("vexo, built.chunk(100), each chunk copied out: .list()", "built, copied out",
                   lambda d, f: lambda: [c.list() for c in d["built"].chunk(STEP).iter()]),
        python("[xs[i:i+100] for i in range(0, n, 100)]",
               lambda d, f: lambda: [d["xs"][i:i + STEP] for i in range(0, len(d["xs"]), STEP)], "copies"),
        peer("PyFunctional", "seq(xs).grouped(100)", lambda d, f: lambda: pf_seq(d["xs"]).grouped(STEP).to_list()),
        peer("toolz", "partition_all(100, xs)", lambda d, f: lambda: list(toolz.partition_all(STEP, d["xs"])),
             "lazy, forced by list()"),
        peer("cytoolz", "partition_all(100, xs)", lambda d, f: lambda: list(cytoolz.partition_all(STEP, d["xs"])),
             "lazy, forced by list()"),
    ])

P8 = Pipeline(
    "zip", "(8) zip of two lists",
    "Pairs as 2-tuples. vexo first copies ys (every sequence argument is taken as a copy, since Python code "
    "run while the rows are made could change a list); that copy costs what VexoSeq(ys) costs. py-linq needs "
    "a result selector, called once per pair.",
    range_data, no_fns, [
        vexo("vexo, VexoSeq(xs).zip(ys)", lambda d, f: lambda: VexoSeq(d["xs"]).zip(d["ys"])),
        vexo_extra("vexo, built.zip(ys)", "built", lambda d, f: lambda: d["built"].zip(d["ys"])),
        vexo_extra("VexoSeq(xs) and VexoSeq(ys) (the floor: snapshot and copy of ys)", "floor",
                   lambda d, f: lambda: (VexoSeq(d["xs"]), VexoSeq(d["ys"])),
                   "the snapshot of xs and the copy every sequence argument is taken as", same_work=False),
        python("list(zip(xs, ys))", lambda d, f: lambda: list(zip(d["xs"], d["ys"]))),
        peer("py-linq", "Enumerable(xs).zip(ys, lambda r: r)",
             lambda d, f: lambda: Enumerable(d["xs"]).zip(Enumerable(d["ys"]), lambda r: r).to_list()),
        peer("PyFunctional", "seq(xs).zip(ys)", lambda d, f: lambda: pf_seq(d["xs"]).zip(d["ys"]).to_list()),
    ])


def to_dict_fns(d):
    return {"f": lambda x: -x, "g": lambda x: x * 2}


P9 = Pipeline(
    "to_dict", "(9) to_dict(key, value)",
    "Two calls per item everywhere (PyFunctional adds a lambda that makes the pair).",
    range_data, to_dict_fns, [
        vexo("vexo", lambda d, f: lambda: VexoSeq(d["xs"]).to_dict(f["f"], f["g"])),
        python("dict(zip(map(f, xs), map(g, xs)))",
               lambda d, f: lambda: dict(zip(map(f["f"], d["xs"]), map(f["g"], d["xs"])))),
        python("{f(x): g(x) for x in xs}", lambda d, f: lambda: {f["f"](x): f["g"](x) for x in d["xs"]},
               "comprehension: calls inline, the floor", floor=True),
        peer("py-linq", "Enumerable(xs).to_dictionary(f, g)",
             lambda d, f: lambda: Enumerable(d["xs"]).to_dictionary(f["f"], f["g"])),
        peer("PyFunctional", "seq(xs).map(lambda x: (f(x), g(x))).to_dict()",
             lambda d, f: lambda: pf_seq(d["xs"]).map(lambda x: (f["f"](x), f["g"](x))).to_dict()),
    ], callables_dominate=True)


# --- rows: the records users hold, and the one-expression functions they pass ---
#
# Orders as slotted frozen dataclasses, and the same rows as dicts and tuples.
# vexo runs such functions without calling them where nothing could tell; its
# second row passes the same expressions as functions with one more (default)
# parameter, which are always called: the cost of the call, in the same run.


@dataclass(frozen=True, slots=True)
class Order:
    order_id: int
    customer: str
    status: str
    amount: float
    date: object


STATUSES = ["shipped", "pending", "cancelled", "shipped", "returned"]


def rows_data(n, rng):
    import datetime

    days = [datetime.date(2024, 1, 1) + datetime.timedelta(days=d) for d in range(730)]
    orders = [Order(i, f"customer-{rng.randrange(1000):03d}", rng.choice(STATUSES), round(rng.random() * 500, 2),
                    rng.choice(days)) for i in range(n)]
    tuples = [(o.order_id, o.customer, o.status, o.amount, o.date) for o in orders]
    return {"xs": orders, "dicts": [{"order_id": o.order_id, "customer": o.customer, "status": o.status,
                                      "amount": o.amount, "date": o.date} for o in orders],
            "tuples": tuples,
            "statuses": [o.status for o in orders], "ids": [o.order_id for o in orders],
            "amounts": [o.amount for o in orders],
            "shipped_2025": [o for o in orders if o.status == "shipped" and o.date.year == 2025],
            "big_tuples": [t for t in tuples if t[3] > 100.0],
            "chunks": [orders[i:i + 10] for i in range(0, n, 10)]}


def built_rows_data(n, rng):
    """rows_data with the sequences built beforehand, outside the timing."""
    d = rows_data(n, rng)
    d.update(built=VexoSeq(d["xs"]), built_dicts=VexoSeq(d["dicts"]), built_tuples=VexoSeq(d["tuples"]))
    return d


def rows_fns(d):
    return {
        "status": lambda o: o.status, "status_called": lambda o, _=None: o.status,
        "shipped_2025": lambda o: o.status == "shipped" and o.date.year == 2025,
        "shipped_2025_called": lambda o, _=None: o.status == "shipped" and o.date.year == 2025,
        "customer": lambda o: o.customer, "customer_called": lambda o, _=None: o.customer,
        "order_id": lambda o: o.order_id, "order_id_called": lambda o, _=None: o.order_id,
        "amount": lambda o: o.amount, "amount_called": lambda o, _=None: o.amount,
        "r_status": lambda r: r["status"], "r_status_called": lambda r, _=None: r["status"],
        "big": lambda r: r[3] > 100.0, "big_called": lambda r, _=None: r[3] > 100.0,
        "shipped": lambda o: o.status == "shipped", "shipped_called": lambda o, _=None: o.status == "shipped",
        "total": lambda g: (g[0], g[1].select(lambda o: o.amount).sum()),
        "total_called": lambda g, _=None: (g[0], g[1].select(lambda o, _=None: o.amount).sum()),
        "desc": lambda t: -t[1], "desc_called": lambda t, _=None: -t[1],
    }


def rows_pipeline(key, title, vexo_job, inline_label, inline_job, note="", target=0.8, floor=None, data=rows_data):
    """vexo_job(source, fns, suffix) runs the job with the compiled ("") or the called ("_called") functions.
    floor: (label, job(source)) doing all the job must do besides reading the rows, where that is the bound."""
    extras = [] if floor is None else [
        vexo_extra(floor[0], "floor", lambda d, f: lambda: floor[1](d), "all the job must do besides its reads",
                   same_work=False)]
    return Pipeline(
        f"rows_{key}", f"(R) {title}",
        "Orders as slotted frozen dataclasses (dicts, tuples where named). Target: vexo at most "
        f"{target:g} times the inline Python. " + note,
        data, rows_fns, [
            vexo("vexo", lambda d, f: lambda: vexo_job(d, f, "")),
            vexo_extra("vexo, the same functions called", "functions called",
                       lambda d, f: lambda: vexo_job(d, f, "_called"),
                       "one more (default) parameter keeps them from running without a call"),
            *extras,
            python(inline_label, lambda d, f: lambda: inline_job(d), "the expression inline"),
        ], target=target)


def pages_vexo(seq):
    """The paging loop that ends: each page copied out, until one is empty."""
    pages = []
    while True:
        page, seq = seq.take(STEP)
        if page.empty():
            return pages
        pages.append(page.list())


def pages_python(xs):
    return [xs[i:i + STEP] for i in range(0, len(xs), STEP)]


# Order lines as csv.DictReader gives them (every field a new str, the
# numbers converted), and the customers to name.
CSV_FIELDS = ["order_id", "customer", "status", "quantity", "price"]


def csv_rows_data(n, rng):
    import csv
    import io

    text = io.StringIO()
    writer = csv.writer(text)
    writer.writerow(CSV_FIELDS)
    for i in range(n):
        writer.writerow([i, f"c{rng.randrange(1000):03d}", rng.choice(STATUSES), rng.randrange(1, 10),
                         f"{rng.random() * 100:.2f}"])
    text.seek(0)
    rows = list(csv.DictReader(text))
    for row in rows:
        row["quantity"], row["price"] = int(row["quantity"]), float(row["price"])
    return {"rows": rows, "customers": [{"id": f"c{i:03d}", "name": f"Customer {i}"} for i in range(1000)]}


def csv_fns(d):
    return {
        "shipped": lambda r: r["status"] == "shipped", "shipped_called": lambda r, _=None: r["status"] == "shipped",
        "customer": lambda r: r["customer"], "customer_called": lambda r, _=None: r["customer"],
        "total": lambda g: (g[0], g[1].select(lambda r: r["quantity"] * r["price"]).sum()),
        "total_called": lambda g, _=None: (g[0], g[1].select(lambda r, _=None: r["quantity"] * r["price"]).sum()),
        "id": lambda c: c["id"], "id_called": lambda c, _=None: c["id"],
        "key": lambda t: t[0], "key_called": lambda t, _=None: t[0],
        "named": lambda p: (p[1]["name"], p[0][1]), "named_called": lambda p, _=None: (p[1]["name"], p[0][1]),
        "desc": lambda t: -t[1], "desc_called": lambda t, _=None: -t[1],
    }


def csv_report_vexo(d, f, s):
    return (VexoSeq(d["rows"]).where(f["shipped" + s]).group_by(f["customer" + s]).select(f["total" + s])
            .join(d["customers"], f["key" + s], f["id" + s]).select(f["named" + s])
            .order_by(f["desc" + s]).take(10)[0].list())


def csv_report_python(d):
    totals = defaultdict(float)
    for r in d["rows"]:
        if r["status"] == "shipped":
            totals[r["customer"]] += r["quantity"] * r["price"]
    names = {c["id"]: c["name"] for c in d["customers"]}
    return sorted(((names[k], v) for k, v in totals.items()), key=lambda t: -t[1])[:10]


CSV_REPORT = Pipeline(
    "rows_csv_report", "(R) order lines from csv: where -> group_by -> per-group select(q * p).sum() -> join -> "
    "order_by -> take(10)",
    "Rows as csv.DictReader gives them, quantity and price converted. Target: vexo at most 1.2 times "
    "the one-pass loop into a defaultdict.",
    csv_rows_data, csv_fns, [
        vexo("vexo", lambda d, f: lambda: csv_report_vexo(d, f, "")),
        vexo_extra("vexo, the same functions called", "functions called",
                   lambda d, f: lambda: csv_report_vexo(d, f, "_called"),
                   "one more (default) parameter keeps them from running without a call"),
        python("one pass into a defaultdict, sorted()[:10]", lambda d, f: lambda: csv_report_python(d),
               "the loop a programmer writes"),
    ], target=1.2)


def report_python(xs):
    totals = defaultdict(float)
    for o in xs:
        if o.status == "shipped":
            totals[o.customer] += o.amount
    return sorted(totals.items(), key=lambda t: -t[1])[:10]


def group_python(xs):
    groups = {}
    for o in xs:
        groups.setdefault(o.customer, []).append(o)
    return list(groups.items())


ROWS = [
    rows_pipeline("select_attr", "select(lambda o: o.status)",
                  lambda d, f, s: VexoSeq(d["xs"]).select(f["status" + s]).list(),
                  "[o.status for o in xs]", lambda d: [o.status for o in d["xs"]]),
    rows_pipeline("where_and", 'where(lambda o: o.status == "shipped" and o.date.year == 2025)',
                  lambda d, f, s: VexoSeq(d["xs"]).where(f["shipped_2025" + s]).list(),
                  "[o for o in xs if ...]",
                  lambda d: [o for o in d["xs"] if o.status == "shipped" and o.date.year == 2025],
                  floor=("VexoSeq(xs), VexoSeq(kept).list() (the floor: the references the job takes)",
                         lambda d: (VexoSeq(d["xs"]), VexoSeq(d["shipped_2025"]).list()))),
    rows_pipeline("group_by", "group_by(lambda o: o.customer)",
                  lambda d, f, s: VexoSeq(d["xs"]).group_by(f["customer" + s]).list(),
                  "loop: groups.setdefault(o.customer, []).append(o)", lambda d: group_python(d["xs"])),
    rows_pipeline("to_dict", "to_dict(lambda o: o.order_id, lambda o: o.amount)",
                  lambda d, f, s: VexoSeq(d["xs"]).to_dict(f["order_id" + s], f["amount" + s]),
                  "{o.order_id: o.amount for o in xs}", lambda d: {o.order_id: o.amount for o in d["xs"]},
                  target=1.0),
    rows_pipeline("select_dict", 'select(lambda r: r["status"]) on dicts',
                  lambda d, f, s: VexoSeq(d["dicts"]).select(f["r_status" + s]).list(),
                  '[r["status"] for r in rows]', lambda d: [r["status"] for r in d["dicts"]],
                  floor=("VexoSeq(rows), VexoSeq(statuses).list() (the floor: the references the job takes)",
                         lambda d: (VexoSeq(d["dicts"]), VexoSeq(d["statuses"]).list())), target=0.9),
    rows_pipeline("where_tuple", "where(lambda r: r[3] > 100.0) on tuples",
                  lambda d, f, s: VexoSeq(d["tuples"]).where(f["big" + s]).list(),
                  "[r for r in rows if r[3] > 100.0]", lambda d: [r for r in d["tuples"] if r[3] > 100.0],
                  floor=("VexoSeq(rows), VexoSeq(kept).list() (the floor: the references the job takes)",
                         lambda d: (VexoSeq(d["tuples"]), VexoSeq(d["big_tuples"]).list())), target=0.75),
    rows_pipeline("order_by", "order_by(lambda o: o.amount)",
                  lambda d, f, s: VexoSeq(d["xs"]).order_by(f["amount" + s]).list(),
                  'sorted(xs, key=attrgetter("amount"))',
                  lambda d: sorted(d["xs"], key=__import__("operator").attrgetter("amount")),
                  "", target=1.0),
    rows_pipeline("report", "per-customer report: where -> group_by -> select(sum) -> order_by -> take(10)",
                  lambda d, f, s: VexoSeq(d["xs"]).where(f["shipped" + s]).group_by(f["customer" + s])
                  .select(f["total" + s]).order_by(f["desc" + s]).take(10)[0].list(),
                  "hand-written loop into a defaultdict, sorted()[:10]", lambda d: report_python(d["xs"]),
                  "", target=1.0),
    rows_pipeline("rev", "rev() from the list to a list",
                  lambda d, f, s: VexoSeq(d["xs"]).rev().list(),
                  "list(reversed(xs))", lambda d: list(reversed(d["xs"])), target=1.2),
    rows_pipeline("pages", "paging with take(100), each page copied out, from the list",
                  lambda d, f, s: pages_vexo(VexoSeq(d["xs"])),
                  "[xs[i:i + 100] for i in range(0, n, 100)]", lambda d: pages_python(d["xs"]), target=1.2,
                  floor=("VexoSeq(xs), then the slices (the floor: the snapshot and the pages' copies)",
                         lambda d: (VexoSeq(d["xs"]), pages_python(d["xs"])))),
    rows_pipeline("flatten", "flatten() of lists of 10 rows, from the list to a list",
                  lambda d, f, s: VexoSeq(d["chunks"]).flatten().list(),
                  "[o for chunk in chunks for o in chunk]", lambda d: [o for c in d["chunks"] for o in c],
                  target=1.0),
    rows_pipeline("built_select_attr", "select(lambda o: o.status) on a built sequence",
                  lambda d, f, s: d["built"].select(f["status" + s]).list(),
                  "[o.status for o in xs]", lambda d: [o.status for o in d["xs"]], target=0.6,
                  data=built_rows_data),
    rows_pipeline("built_select_dict", 'select(lambda r: r["status"]) on a built sequence of dicts',
                  lambda d, f, s: d["built_dicts"].select(f["r_status" + s]).list(),
                  '[r["status"] for r in rows]', lambda d: [r["status"] for r in d["dicts"]], target=0.6,
                  data=built_rows_data),
    rows_pipeline("built_where_tuple", "where(lambda r: r[3] > 100.0) on a built sequence of tuples",
                  lambda d, f, s: d["built_tuples"].where(f["big" + s]).list(),
                  "[r for r in rows if r[3] > 100.0]", lambda d: [r for r in d["tuples"] if r[3] > 100.0],
                  target=0.6, data=built_rows_data),
    rows_pipeline("built_to_dict", "to_dict(lambda o: o.order_id, lambda o: o.amount) on a built sequence",
                  lambda d, f, s: d["built"].to_dict(f["order_id" + s], f["amount" + s]),
                  "{o.order_id: o.amount for o in xs}", lambda d: {o.order_id: o.amount for o in d["xs"]},
                  target=0.85, data=built_rows_data,
                  floor=("dict(zip(ids, amounts)) (the floor: the insertions alone, the rows read beforehand)",
                         lambda d: dict(zip(d["ids"], d["amounts"])))),
    CSV_REPORT,
]

PIPELINES = [P1, P2_INT, P2_STR, P2_DATETIME, P2_INT_STR, P3_INT, P3_STR, *P4, P5, *P6, P7, P8, P9, *ROWS]
ALL_PIPELINES = list(PIPELINES)

# ---------------------------------------------------------------------------
# Checking like with like
# ---------------------------------------------------------------------------


class Counter:
    def __init__(self, fn):
        self.fn, self.calls = fn, 0

    def __call__(self, x):
        self.calls += 1
        return self.fn(x)


def plain(value):
    """A comparable form of any library's result."""
    if isinstance(value, VexoSeq):
        return [plain(v) for v in value.list()]
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dict):
        return [[plain(k), plain(v)] for k, v in value.items()]
    if isinstance(value, float):
        rounded = float(f"{value:.10g}")
        return int(rounded) if rounded.is_integer() else rounded
    if Enumerable is not None and isinstance(value, Enumerable):
        return plain(value.to_list())
    return value


def compare_results(expected, got):
    if got == expected:
        return "same"
    if isinstance(got, list) and isinstance(expected, list) and len(got) == len(expected):
        if sorted(map(repr, got)) == sorted(map(repr, expected)):
            return "other order"
    return "differs"


# ---------------------------------------------------------------------------
# Timing
# ---------------------------------------------------------------------------


# Call counts and results are compared up to this size (the table shows
# them at the smallest); above it the first run only warms up.
VERIFY_UP_TO = 10 ** 5
# Seconds of timed runs one contender may spend at one size.
ROUND_SECONDS = 2.0


class Stopped(Exception):
    pass


@contextmanager
def time_budget(seconds):
    def on_alarm(signum, frame):
        raise Stopped

    previous = signal.signal(signal.SIGALRM, on_alarm)
    signal.setitimer(signal.ITIMER_REAL, seconds)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


# The process's CPU time (user and system, so page faults count) by default:
# on a shared machine the wall clock mostly measures the scheduler.
clock = time.process_time


def minor_faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def timed(fn):
    """(seconds, minor page faults) of one run."""
    gc.collect()
    gc.disable()
    try:
        faults = minor_faults()
        start = clock()
        fn()  # the result is released inside the timing, as a statement would
        return clock() - start, minor_faults() - faults
    finally:
        gc.enable()


# Peak RSS growth of one run needs a process of its own: the high-water mark
# of this one holds every earlier pipeline's data. The child builds the data,
# warms the contender up on 1,000 items (imports, caches), resets the
# kernel's high-water mark (/proc/self/clear_refs) and reports VmHWM after
# the run less VmRSS before it. Where the mark cannot be reset, it reports
# the growth of getrusage's ru_maxrss, which misses a run that stays below
# the peak of building the data.
def peak_growth_child(key, label, n):
    pipeline = next(p for p in ALL_PIPELINES if p.key == key)
    contender = next(c for c in pipeline.contenders if c.id == label)
    small = pipeline.data(10 ** 3, random.Random(1))
    contender.make(small, pipeline.fns(small))()
    data = pipeline.data(n, random.Random(n))
    run = contender.make(data, pipeline.fns(data))
    del small
    gc.collect()

    def status(field):
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith(field))

    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        before = status("VmRSS:")
        result = run()  # noqa: F841 (held: its memory is part of the peak)
        grown = status("VmHWM:") - before
    except OSError:
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        result = run()  # noqa: F841
        grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    print(grown * 1024)


def peak_growth(pipeline, contender, n):
    """Bytes of peak RSS growth of one run of `contender` at `n`, or None."""
    try:
        out = subprocess.run([sys.executable, __file__, "--peak-child", pipeline.key, contender.id, str(n)],
                             capture_output=True, text=True, timeout=600, check=True).stdout
        return int(out.split()[-1])
    except (subprocess.SubprocessError, ValueError, IndexError):
        return None


@dataclass
class Cell:
    times: list = field(default_factory=list)
    faults: list = field(default_factory=list)  # minor page faults per timed run
    peak: int = None  # bytes of peak RSS growth of one run, where measured
    stopped: str = ""
    calls: int = 0
    result: str = ""

    @property
    def median(self):
        return statistics.median(self.times) if self.times else None


def check_once(pipeline, contender, data, budget, verify):
    """One run under the budget, counted and its result kept if `verify`:
    (seconds, calls, result or None); raises Stopped."""
    fns = pipeline.fns(data)
    if verify:
        fns = {name: Counter(fn) for name, fn in fns.items()}
    run = contender.make(data, fns)
    with time_budget(budget):
        start = clock()
        result = run()
        elapsed = clock() - start
    if not verify:
        return elapsed, 0, None
    calls = sum(c.calls for c in fns.values())
    return elapsed, calls, plain(result) if pipeline.check_results else None


def rounds_for(first_run, most):
    """Rounds a contender whose counted run took `first_run` seconds joins."""
    least = 3 if first_run < ROUND_SECONDS / 4 else 1
    return min(most, max(least, int(ROUND_SECONDS / max(first_run, 1e-9))))


# A contender in a process of its own (--isolated): the child builds the
# pipeline's data from the same seed and answers requests one at a time, so
# the parent still interleaves the rounds. Requests and answers are pickled
# frames on the child's stdin and stdout.
def send_frame(stream, value):
    data = pickle.dumps(value)
    stream.write(len(data).to_bytes(8, "little") + data)
    stream.flush()


def read_frame(stream):
    head = stream.read(8)
    if len(head) < 8:
        return None
    return pickle.loads(stream.read(int.from_bytes(head, "little")))


def contender_child(key, label, n):
    pipeline = next(p for p in ALL_PIPELINES if p.key == key)
    contender = next(c for c in pipeline.contenders if c.id == label)
    data = pipeline.data(n, random.Random(n))
    run = None
    # Answers go to the pipe stdout was; anything the contender prints, to stderr.
    requests, answers = sys.stdin.buffer, os.fdopen(os.dup(1), "wb")
    os.dup2(2, 1)
    while (request := read_frame(requests)) is not None:
        if request[0] == "check":
            _, budget, verify = request
            try:
                answer = ("checked", *check_once(pipeline, contender, data, budget, verify))
            except Stopped:
                answer = ("stopped",)
            run = contender.make(data, pipeline.fns(data))
        else:
            answer = timed(run)
        send_frame(answers, answer)


class Isolated:
    """One contender at one size, run by a child process."""

    def __init__(self, pipeline, contender, n):
        wall = ["--wall"] if clock is time.perf_counter else []
        self.process = subprocess.Popen(
            [sys.executable, __file__, "--contender-child", pipeline.key, contender.id, str(n), *wall],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def ask(self, *request):
        send_frame(self.process.stdin, request)
        answer = read_frame(self.process.stdout)
        if answer is None:
            raise RuntimeError(f"contender process ended (exit status {self.process.wait()})")
        return answer

    def check(self, budget, verify):
        answer = self.ask("check", budget, verify)
        if answer[0] == "stopped":
            raise Stopped
        return answer[1:]

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def run_pipeline(pipeline, sizes, rounds, budgets, log, isolated=False):
    cells = {c.id: {} for c in pipeline.contenders}
    stopped_at = {}
    for n in sizes:
        data = None if isolated else pipeline.data(n, random.Random(n))
        active, expected, first_run, workers = [], None, {}, {}
        budget = budgets[n]
        for c in pipeline.contenders:
            cell = cells[c.id][n] = Cell()
            if c.library in LIBRARIES and LIBRARIES[c.library] is None:
                cell.stopped = "not installed"
                continue
            if c.id in stopped_at:
                cell.stopped = f"stopped at {fmt_size(stopped_at[c.id])}"
                continue
            try:
                if isolated:
                    workers[c.id] = Isolated(pipeline, c, n)
                    first_run[c.id], cell.calls, result = workers[c.id].check(budget, n <= VERIFY_UP_TO)
                else:
                    first_run[c.id], cell.calls, result = check_once(pipeline, c, data, budget, n <= VERIFY_UP_TO)
            except Stopped:
                stopped_at[c.id] = n
                cell.stopped = f"stopped: over {budget:g} s"
                log(f"  {fmt_size(n):>5} {c.id}: stopped after {budget:g} s")
                continue
            if c.role == "vexo":
                expected = result
            cell.result = "" if result is None or expected is None else compare_results(expected, result)
            active.append(c)
        if isolated:
            runs = {c.id: lambda worker=workers[c.id]: worker.ask("run") for c in active}
        else:
            fns = pipeline.fns(data)
            runs = {c.id: (lambda run=c.make(data, fns): timed(run)) for c in active}
        # A slow contender sits out the later rounds (it keeps at least
        # one), so that one size of one pipeline stays within seconds.
        wanted = {c.id: rounds_for(first_run[c.id], rounds[n]) for c in active}
        for r in range(rounds[n]):
            shift = r % len(active)
            for c in active[shift:] + active[:shift]:
                if r < wanted[c.id]:
                    seconds, faults = runs[c.id]()
                    cells[c.id][n].times.append(seconds)
                    cells[c.id][n].faults.append(faults)
        del data, runs
        for worker in workers.values():
            worker.close()
        for c in active:
            cell = cells[c.id][n]
            text = f"  {fmt_size(n):>5} {c.id}: {cell.median * 1e3:.3f} ms"
            if pipeline.memory:
                if n >= 10 ** 5 and c.library in ("vexo", "cytoolz"):
                    cell.peak = peak_growth(pipeline, c, n)
                text += f", {statistics.median(cell.faults):.0f} faults" + \
                    (f", peak RSS +{cell.peak / 2 ** 20:.1f} MB" if cell.peak is not None else "")
            log(text)
    pipeline.results = cells


# ---------------------------------------------------------------------------
# Reporting
# ---------------------------------------------------------------------------


def fmt_size(n):
    exponent = round(math.log10(n))
    return f"10^{exponent}" if 10 ** exponent == n else str(n)


def fmt_ms(seconds):
    ms = seconds * 1e3
    return f"{ms:.3g}" if ms < 100 else f"{ms:.0f}"


def fmt_ratio(x):
    return f"{x:.2f}" if x < 10 else f"{x:.0f}"


def vexo_row(pipeline):
    return next(c for c in pipeline.contenders if c.role == "vexo")


def alternatives(pipeline):
    """Contenders that do the work vexo's main row does (the target's comparison set)."""
    return [c for c in pipeline.contenders if c.role in ("baseline", "peer") and c.same_work]


def ratio(pipeline, contender, n):
    v = pipeline.results[vexo_row(pipeline).id][n].median
    other = pipeline.results[contender.id][n].median
    return None if v is None or other is None else v / other


def target_verdict(pipeline, n):
    """(fastest same-work alternative, vexo / it, allowed ratio, met)."""
    v = pipeline.results[vexo_row(pipeline).id][n].median
    timed_alts = [(pipeline.results[c.id][n].median, c) for c in alternatives(pipeline)
                  if pipeline.results[c.id][n].median is not None
                  and pipeline.results[c.id][n].result in ("", "same", "other order")]
    if v is None or not timed_alts:
        return None
    best_time, best = min(timed_alts, key=lambda t: t[0])
    # Where the callables dominate, every alternative calls them from C
    # through the same built-ins (filter, map, sorted, dict, zip).
    allowed = pipeline.target or (1.05 if pipeline.callables_dominate else 1.0)
    return best, v / best_time, allowed, v / best_time <= allowed


def floor_share(pipeline, n):
    """The floor's time (construction, or all a job must do besides its own reads) over vexo's main row and
    over the fastest alternative's, where the pipeline has one."""
    floor = next((c for c in pipeline.contenders if c.role == "vexo-extra" and not c.same_work), None)
    verdict = target_verdict(pipeline, n)
    if floor is None or verdict is None:
        return None
    v = pipeline.results[vexo_row(pipeline).id][n].median
    f = pipeline.results[floor.id][n].median
    best = pipeline.results[verdict[0].id][n].median
    return None if v is None or f is None else (f / v, f / best)


def cpu_seconds():
    """CPU time of this process and of the finished children (the contenders' own processes)."""
    children = resource.getrusage(resource.RUSAGE_CHILDREN)
    return time.process_time() + children.ru_utime + children.ru_stime


def other_vexo_ratios(pipeline, n):
    """(contender, its time over the fastest alternative's, as text) for vexo's other same-work rows."""
    verdict = target_verdict(pipeline, n)
    if verdict is None:
        return []
    best = pipeline.results[verdict[0].id][n].median
    return [(c, fmt_ratio(pipeline.results[c.id][n].median / best)) for c in pipeline.contenders
            if c.role == "vexo-extra" and c.same_work and pipeline.results[c.id][n].median is not None]


def big_sizes(sizes):
    return [n for n in sizes if n >= 10 ** 5] or sizes[-1:]


def per_size(texts):
    """"a / b": one figure per size, "-" where there is none."""
    return " / ".join(t or "-" for t in texts)


def verdict_line(p, big):
    verdicts = [target_verdict(p, n) for n in big]
    ratios = per_size([fmt_ratio(v[1]) if v else "" for v in verdicts])
    libraries = list(dict.fromkeys(v[0].library for v in verdicts if v))
    allowed = next((v[2] for v in verdicts if v), 1.0)
    line = f"- {p.title}: {ratios} ({' / '.join(libraries)}" + (f"; target <= {allowed}" if allowed != 1.0 else "") + ")"
    shares = [floor_share(p, n) for n in big]
    floor = next((c for c in p.contenders if c.role == "vexo-extra" and not c.same_work), None)
    if floor is not None and any(shares):
        line += f"; {floor.kind}: {per_size([f'{s[0]:.0%}' if s else '' for s in shares])} of vexo's time"
    return line


def missed(p, big):
    return any(v is not None and not v[3] for v in (target_verdict(p, n) for n in big))


def linq_summary(sizes, big):
    first = big[0]
    times, slow = [], []
    stopped = defaultdict(list)
    for p in PIPELINES:
        linq = next((c for c in p.contenders if c.library == "py-linq"), None)
        if linq is None:
            continue
        cells = p.results[linq.id]
        over = next((n for n in sizes if cells[n].stopped.startswith("stopped: over")), None)
        if over is not None:
            stopped[fmt_size(over)].append(p.title)
        if cells[first].median is not None:
            times.append(1 / ratio(p, linq, first))
            if times[-1] < 10:
                slow.append(f"{p.title} {fmt_ratio(times[-1])}x")
    if not times:
        return []
    line = (f"py-linq is {fmt_ratio(min(times))} to {fmt_ratio(max(times))} times slower than vexo at "
            f"{fmt_size(first)}")
    if slow:
        line += f" (under 10 times: {', '.join(slow)})"
    for size, titles in stopped.items():
        line += f"; over the time budget from {size}: {', '.join(titles)}"
    return ["", line + "."]


def summary_block(sizes):
    """The summary lines between the markers, each figure as the tables print it."""
    big = big_sizes(sizes)
    at = " / ".join(fmt_size(n) for n in big)
    lines = [BLOCK_BEGIN,
             f"vexo's time over the fastest alternative doing the same work (plain Python or a peer), at {at} "
             "items: below 1 vexo is faster. Compare ratios within one run; on a loaded machine single rows "
             "move between runs.", "",
             "Where vexo trails (the rows the table marks MISSED):", ""]
    trailing = [p for p in PIPELINES if missed(p, big)]
    lines += [verdict_line(p, big) for p in trailing] or ["- none"]
    lines += ["", "Where vexo meets its target:", ""]
    lines += [verdict_line(p, big) for p in PIPELINES if p not in trailing and target_verdict(p, big[0])]
    others = [(p, [other_vexo_ratios(p, n) for n in big]) for p in PIPELINES]
    others = [(p, rows) for p, rows in others if rows[0]]
    if others:
        lines += ["", "vexo's other rows, against the same alternative:", ""]
        for p, rows in others:
            kinds = [f"{c.kind} {per_size([dict((k.id, t) for k, t in r).get(c.id, '') for r in rows])}"
                     for c, _ in rows[0]]
            lines.append(f"- {p.title}: {'; '.join(kinds)}")
        used = dict.fromkeys(c.kind for _, rows in others for c, _ in rows[0])
        lines += ["", "(" + "; ".join(f"{kind}: {KINDS[kind]}" for kind in used) + ".)"]
    lines += linq_summary(sizes, big)
    return lines + [BLOCK_END]


def update_readme(block):
    """Puts the summary between the README's markers (and nowhere else)."""
    text = README.read_text()
    start, end = text.find(BLOCK_BEGIN.split(" (")[0]), text.find(BLOCK_END)
    if start < 0 or end < start:
        print(f"{README}: no {BLOCK_END} markers, left alone", file=sys.stderr)
        return
    README.write_text(text[:start] + "\n".join(block) + text[end + len(BLOCK_END):])


def write_markdown(path, sizes, args, elapsed):
    big = big_sizes(sizes)
    lines = [
        "# vexo against plain Python and its peers",
        "",
        f"Written by `bench/peers.py{' --quick' if args.quick else ''}` "
        f"(Python {platform.python_version()}, {platform.machine()}, {os.cpu_count()} CPUs, load average "
        f"{os.getloadavg()[0]:.1f} at the end, {elapsed:.0f} s wall clock, {cpu_seconds():.0f} s CPU). "
        + ("Each contender in a process of its own" if args.isolated else "One process") +
        ", interleaved rounds, medians of "
        f"{'wall-clock' if args.wall else 'CPU'} time (user and system); each contender's run includes releasing "
        "its result. Compare ratios within one run, not times between runs.",
        "",
        "Ratios are vexo's time over the other's: below 1 means vexo is faster. \"calls\" counts the calls of "
        "the user's callables in one run; \"result\" compares the result with vexo's. A contender over the "
        f"time budget for one run ({args.budget:g} s at 10^5, in proportion to the size, from "
        f"{args.budget / 2:g} s to {args.budget * 4:g} s) is stopped and not tried at larger sizes. A contender "
        "slower than "
        f"{ROUND_SECONDS:g} s per size sits out later rounds (median of fewer runs).",
        "",
        "## In short",
        "",
        *summary_block(sizes),
        "",
        "## Summary",
        "",
        "\"other vexo rows\" are vexo's further rows doing the same work: " +
        "; ".join(f"\"{kind}\": {text}" for kind, text in KINDS.items() if kind not in ("construction only", "floor"))
        + ". A floor is " + KINDS["floor"].split(": ")[0] + "; its share is given where a pipeline has one.",
        "",
        "Target: vexo at or below the fastest of plain Python and the peers doing the same work (where the "
        "user's callables dominate: at most 1.05 times plain Python calling them from C), and at least 10 "
        "times faster than py-linq.",
        "",
        "| pipeline | size | vexo ms | vexo / plain Python | fastest alternative | vexo / it | target | "
        "other vexo rows / it | py-linq / vexo |",
        "|---|---|---|---|---|---|---|---|---|",
    ]
    for p in PIPELINES:
        main = vexo_row(p)
        baseline = next(c for c in p.contenders if c.role == "baseline")
        linq = next((c for c in p.contenders if c.library == "py-linq"), None)
        for n in big:
            v = p.results[main.id][n].median
            verdict = target_verdict(p, n)
            base_ratio = ratio(p, baseline, n)
            if linq is None:
                linq_text = "no such operation"
            elif p.results[linq.id][n].stopped:
                linq_text = p.results[linq.id][n].stopped
            else:
                times = 1 / ratio(p, linq, n)
                linq_text = fmt_ratio(times) + "x" + (" (under 10x)" if times < 10 else "")
            built_text = "-"
            if verdict is None:
                best_text = ratio_text = met = "-"
            else:
                best, r, allowed, ok = verdict
                best_text, ratio_text = f"{best.library}: {best.label}", fmt_ratio(r)
                met = ("met" if ok else "MISSED") + (f" (<= {allowed})" if allowed != 1.0 else "")
                share = floor_share(p, n)
                if share is not None:
                    met += f"; floor: {share[0]:.0%} of vexo's time, {fmt_ratio(share[1])} of it"
                built_text = "; ".join(f"{c.kind} {text}" for c, text in other_vexo_ratios(p, n)) or "-"
            lines.append(f"| {p.title} | {fmt_size(n)} | {fmt_ms(v) if v else '-'} | "
                         f"{fmt_ratio(base_ratio) if base_ratio else '-'} | {best_text} | {ratio_text} | {met} | "
                         f"{built_text} | {linq_text} |")
    lines += ["", "## Memory of the table-building pipelines", "",
              "Minor page faults per run (median over the timed runs, from getrusage: memory the kernel hands "
              "over afresh) and the growth of peak RSS in one run (a process of its own per figure: the data "
              "built, the contender warmed up on 1,000 items, the kernel's high-water mark reset, then one run "
              "whose result is held). Target: faults within 2 times cytoolz's, peak RSS growth of the "
              "datetime group_by at 10^6 at most 1.25 times cytoolz's.", "",
              "| pipeline | size | vexo faults | cytoolz faults | vexo / cytoolz | vexo peak RSS + MB | "
              "cytoolz peak RSS + MB | vexo / cytoolz |", "|---|---|---|---|---|---|---|---|"]
    for p in PIPELINES:
        if not p.memory:
            continue
        main = vexo_row(p)
        peer_row = next((c for c in p.contenders if c.library == "cytoolz"), None)
        for n in big:
            v, c = p.results[main.id][n], p.results[peer_row.id][n] if peer_row else None
            if not v.faults or c is None or not c.faults:
                continue
            vf, cf = statistics.median(v.faults), statistics.median(c.faults)
            fault_ratio = fmt_ratio(vf / cf) if cf else "-"
            if v.peak is not None and c.peak:
                peaks = [f"{v.peak / 2 ** 20:.1f}", f"{c.peak / 2 ** 20:.1f}", fmt_ratio(v.peak / c.peak)]
            else:
                peaks = ["-", "-", "-"]
            lines.append(f"| {p.title} | {fmt_size(n)} | {vf:.0f} | {cf:.0f} | {fault_ratio} | " +
                         " | ".join(peaks) + " |")
    lines += ["", "## Every pipeline", ""]
    for p in PIPELINES:
        lines += [f"### {p.title}", "", p.note, ""]
        head = ["contender", "library"] + [f"ms {fmt_size(n)}" for n in sizes] + \
            [f"vexo / it {fmt_size(n)}" for n in sizes] + ["calls", "result", "note"]
        lines += ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
        main = vexo_row(p)
        for c in p.contenders:
            row = [f"`{c.label}`", c.library]
            cells = [p.results[c.id][n] for n in sizes]
            row += [fmt_ms(cell.median) if cell.median is not None else cell.stopped for cell in cells]
            for n in sizes:
                r = ratio(p, c, n) if c is not main else None
                row.append(fmt_ratio(r) if r else "")
            # Calls and result at the smallest size the contender ran.
            first = next((cell for cell in cells if cell.median is not None), None)
            calls = result = ""
            if first is not None and c is not main:
                calls = str(first.calls)
                if first.calls != p.results[main.id][sizes[cells.index(first)]].calls:
                    calls += " (differs)"
                result = first.result if c.same_work else ""
            elif first is not None:
                calls = str(first.calls)
            notes = [c.note] if c.note else []
            if c.role == "floor":
                notes.append("floor, not the target")
            if c.role == "baseline":
                notes.append("plain Python")
            if not c.same_work and c.role != "vexo-extra":
                notes.append("other work: not in the target")
            row += [calls, result, "; ".join(notes)]
            lines.append("| " + " | ".join(row) + " |")
        lines.append("")
    path.write_text("\n".join(lines) + "\n")


# (line style, marker) of the rows that are not a library doing the job:
# vexo's other rows by kind, and plain Python calling inline (role "floor").
LINE_STYLES = {"built": (":", "o"), "built, copied out": ("-.", "s"), "functions called": ("--", "^"),
               "construction only": (":", "x"), "floor": (":", "x")}


def line_style(contender):
    if contender.role == "floor":
        return "--", "v"
    return LINE_STYLES.get(contender.kind, ("-", "o"))


def write_chart(path, sizes):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from PIL import Image

    columns = 4
    rows = math.ceil(len(PIPELINES) / columns)
    # Constrained layout keeps the figure's title and its key clear of the panels.
    fig, axes = plt.subplots(rows, columns, figsize=(4.2 * columns, 3.4 * rows + 1.2), squeeze=False,
                             layout="constrained")
    colours = {"vexo": "#d62728", "python": "#1f77b4", "py-linq": "#8c564b", "PyFunctional": "#2ca02c",
               "toolz": "#9467bd", "cytoolz": "#ff7f0e"}
    for ax, p in zip(axes.flat, PIPELINES):
        for c in p.contenders:
            points = [(n, p.results[c.id][n].median) for n in sizes if p.results[c.id][n].median is not None]
            if not points:
                continue
            style, marker = line_style(c)
            width = 2.4 if c.role == "vexo" else 1.2
            name = c.legend
            stopped = next((p.results[c.id][n].stopped for n in sizes if p.results[c.id][n].stopped), "")
            if stopped:
                name += " (stopped)" if stopped.startswith("stopped") else f" ({stopped})"
            ax.plot([x for x, _ in points], [y * 1e3 for _, y in points], style, marker=marker, markersize=3,
                    linewidth=width, color=colours.get(c.library, "grey"), label=name,
                    alpha=0.5 if c.kind in ("construction only", "floor") else 1.0)
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_title(p.title if len(p.title) <= 60 else p.title[:57] + "...", fontsize=8)
        ax.set_xlabel("items", fontsize=7)
        ax.set_ylabel("ms (median)", fontsize=7)
        ax.tick_params(labelsize=6)
        ax.grid(True, which="major", alpha=0.3)
        ax.legend(fontsize=5.5, loc="upper left")
    for ax in list(axes.flat)[len(PIPELINES):]:
        ax.axis("off")
    fig.suptitle("vexo, plain Python and peers: time against size (log-log, lower is better)", fontsize=11)
    key = ["Solid lines: vexo (thick) and each library doing the job; broken: vexo's other rows (pale: floors) "
           "and the inline comprehension. (stopped): over the time budget from that size on."]
    key += [f"vexo, {kind}: {text}" for kind, text in KINDS.items()]
    key.append("python, calls inline (floor): a comprehension calling the same functions, not the target")
    fig.supxlabel("\n".join(key), fontsize=7, ha="left", x=0.01)
    fig.savefig(path, dpi=90)
    plt.close(fig)
    # A palette of the few colours the chart uses: a fraction of the bytes.
    with Image.open(path) as image:
        small = image.convert("RGB").quantize(colors=64)
    small.save(path, optimize=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="sizes 10^3 to 10^5 and fewer rounds")
    parser.add_argument("--budget", type=float, default=None,
                        help="seconds one run at 10^5 may take, scaled with the size (default 4, quick 2)")
    parser.add_argument("--wall", action="store_true", help="time with the wall clock instead of CPU time")
    parser.add_argument("--only", default="", help="comma-separated pipeline keys to run")
    parser.add_argument("--out", default=str(HERE), help="directory for results.md and results.png")
    parser.add_argument("--isolated", action="store_true",
                        help="run each contender at each size in a process of its own")
    parser.add_argument("--peak-child", nargs=3, metavar=("KEY", "CONTENDER", "N"), help=argparse.SUPPRESS)
    parser.add_argument("--contender-child", nargs=3, metavar=("KEY", "CONTENDER", "N"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    global PIPELINES, clock
    if args.wall:
        clock = time.perf_counter
    if args.peak_child:
        key, label, n = args.peak_child
        return peak_growth_child(key, label, int(n))
    if args.contender_child:
        key, label, n = args.contender_child
        return contender_child(key, label, int(n))
    # Most rounds for quick jobs; a contender stops earlier once its runs at
    # a size add up to ROUND_SECONDS.
    if args.quick:
        sizes, rounds = [10 ** 3, 10 ** 4, 10 ** 5], {10 ** 3: 9, 10 ** 4: 7, 10 ** 5: 5}
    else:
        sizes, rounds = [10 ** 4, 10 ** 5, 10 ** 6], {10 ** 4: 15, 10 ** 5: 11, 10 ** 6: 9}
    args.budget = args.budget or (2.0 if args.quick else 4.0)
    budgets = {n: args.budget * min(max(n / 10 ** 5, 0.5), 4) for n in sizes}
    if args.only:
        wanted = args.only.split(",")
        PIPELINES = [p for p in PIPELINES if p.key in wanted]
    started = time.perf_counter()
    for p in PIPELINES:
        print(f"== {p.title}", flush=True)
        run_pipeline(p, sizes, rounds, budgets, lambda text: print(text, flush=True), args.isolated)
    elapsed = time.perf_counter() - started
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    write_markdown(out / "results.md", sizes, args, elapsed)
    write_chart(out / "results.png", sizes)
    if out.resolve() == HERE:
        update_readme(summary_block(sizes))
    print(f"wrote {out / 'results.md'} and {out / 'results.png'} in {elapsed:.0f} s")


if __name__ == "__main__":
    sys.exit(main())
