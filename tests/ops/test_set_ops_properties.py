"""The set operations against a pure-Python model of the pairwise scans.

Plain values (ints, floats, strings, None, tuples of these) are answered by a
hash index, anything else by pairwise scans; whichever path runs, the result
(by identity), every `__eq__` call, every key-selector call and every
exception must be those of the model.
"""
import itertools

from hypothesis import given, settings, strategies as st

from vexo import VexoSeq

NAN = float("nan")
POOL = [
    NAN, float("nan"), -0.0, 0.0, 0, False, 1, 1.0, True, 2, 2.0, None, "", "a", "1",
    2**53, float(2**53), 2**53 + 1, 10**30, float("inf"), (NAN,), (NAN, 1), (1, "a"), (1.0, "a"), (True, "a"),
    ((1,), ()), ((1.0,), ()),
]

LOG = []
_tags = itertools.count()


class Probe:
    """A user-class item: its `==` is logged and may raise or return an
    object whose truth test raises."""

    def __init__(self, val, mode):
        self.val, self.mode, self.tag = val, mode, f"p{next(_tags)}"

    def __eq__(self, other):
        LOG.append((self.tag, tag_of(other)))
        if self.mode == "raise":
            raise ValueError("eq")
        if self.mode == "badtruth":
            return BadTruth()
        return self.val == (other.val if isinstance(other, Probe) else other)

    def __hash__(self):
        raise AssertionError("user items are never hashed")

    def __repr__(self):
        return self.tag


class BadTruth:
    def __bool__(self):
        raise ZeroDivisionError("truth")


def tag_of(obj):
    return obj.tag if isinstance(obj, Probe) else repr(obj)


plain = st.recursive(
    st.one_of(
        st.sampled_from(POOL),
        st.integers(-3, 3),
        st.floats(allow_nan=True, width=16) | st.sampled_from([0.5, -1.0, 3.0]),
        st.text("ab", max_size=2),
    ),
    lambda inner: st.tuples(inner) | st.tuples(inner, inner),
    max_leaves=3,
)
probes = st.builds(
    Probe,
    st.one_of(st.integers(-3, 3), st.sampled_from(POOL[:6])),
    st.sampled_from(["val"] * 8 + ["raise", "badtruth"]),
)
# Mostly plain lists; some with a user item somewhere, plain or inside a tuple.
items = st.lists(
    st.one_of(plain, plain, plain, plain, plain, plain, plain, plain, probes, st.tuples(probes, plain)), max_size=24
) | st.lists(plain, max_size=60)


# --- the model -------------------------------------------------------------------


def eq(left, right):
    try:
        result = left == right
    except BaseException:
        return False
    return bool(result)


def m_distinct(xs):
    if len(xs) < 2:
        return list(xs)
    kept = []
    for c in xs:
        if not any(eq(k, c) for k in kept):
            kept.append(c)
    return kept


def m_union(xs, ys):
    a = m_distinct(xs)
    for c in m_distinct(ys):
        if not any(eq(k, c) for k in a):
            a.append(c)
    return a


def m_filter(xs, ys, keep_found):
    d_other = m_distinct(ys)
    d_self = m_distinct(xs)
    return [s for s in d_self if any(eq(s, o) for o in d_other) == keep_found]


def m_distinct_by(xs, f):
    if len(xs) < 2:
        return list(xs)
    keys, kept = [], []
    for x in xs:
        k = f(x)
        if not any(eq(e, k) for e in keys):
            keys.append(k)
            kept.append(x)
    return kept


def m_filter_by(xs, ys, f, keep_found):
    other_keys = [f(y) for y in ys]
    candidates = []
    for s in xs:
        k = f(s)
        if any(eq(o, k) for o in other_keys) == keep_found:
            candidates.append(s)
    return m_distinct_by(candidates, f)


MODEL = {
    "distinct": lambda xs, ys: m_distinct(xs),
    "union": m_union,
    "intersect": lambda xs, ys: m_filter(xs, ys, True),
    "differ": lambda xs, ys: m_filter(xs, ys, False),
}
VEXO = {
    "distinct": lambda xs, ys: VexoSeq(xs).distinct(),
    "union": lambda xs, ys: VexoSeq(xs).union(ys),
    "intersect": lambda xs, ys: VexoSeq(xs).intersect(tuple(ys)),
    "differ": lambda xs, ys: VexoSeq(xs).differ(VexoSeq(ys)),
}
MODEL_BY = {
    "distinct_by": lambda xs, ys, f: m_distinct_by(xs, f),
    "union_by": lambda xs, ys, f: m_distinct_by(xs + ys, f),
    "except_by": lambda xs, ys, f: m_filter_by(xs, ys, f, False),
    "intersect_by": lambda xs, ys, f: m_filter_by(xs, ys, f, True),
}
VEXO_BY = {
    "distinct_by": lambda xs, ys, f: VexoSeq(xs).distinct_by(f),
    "union_by": lambda xs, ys, f: VexoSeq(xs).union_by(ys, f),
    "except_by": lambda xs, ys, f: VexoSeq(xs).except_by(ys, f),
    "intersect_by": lambda xs, ys, f: VexoSeq(xs).intersect_by(ys, f),
}


def outcome(run):
    """(result ids or exception, logged comparisons)."""
    LOG.clear()
    try:
        result = run()
        answer = [id(x) for x in (result if isinstance(result, list) else result.list())]
    except (ValueError, ZeroDivisionError, KeyError) as error:
        answer = (type(error), error.args)
    return answer, list(LOG)


@settings(max_examples=400, deadline=None)
@given(st.sampled_from(sorted(MODEL)), items, items)
def test_set_operations_match_the_pairwise_model(method, xs, ys):
    assert outcome(lambda: VEXO[method](xs, ys)) == outcome(lambda: MODEL[method](xs, ys))


class Selector:
    """Logs the items it is called with; raises on call number `fail_at`."""

    def __init__(self, shape, fail_at):
        self.shape, self.fail_at, self.calls = shape, fail_at, []

    def __call__(self, x):
        self.calls.append(id(x))
        if len(self.calls) == self.fail_at:
            raise KeyError("selector")
        if self.shape == "same":
            return x
        if self.shape == "tuple":  # a fresh key per call
            return (x, 0)
        if self.shape == "list":  # never plain
            return [x]
        return x if not isinstance(x, tuple) else x[0]


@settings(max_examples=400, deadline=None)
@given(
    st.sampled_from(sorted(MODEL_BY)),
    items,
    items,
    st.sampled_from(["same", "same", "tuple", "list", "first"]),
    st.none() | st.integers(1, 30),
)
def test_key_operations_match_the_pairwise_model(method, xs, ys, shape, fail_at):
    model_sel, vexo_sel = Selector(shape, fail_at), Selector(shape, fail_at)
    expected = outcome(lambda: MODEL_BY[method](xs, ys, model_sel))
    assert outcome(lambda: VEXO_BY[method](xs, ys, vexo_sel)) == expected
    assert vexo_sel.calls == model_sel.calls
