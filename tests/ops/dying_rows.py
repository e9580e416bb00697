"""Rows for checking that a receiver dying as its method returns (which may
hand the snapshot's references over to the walk) is seen as any other:
however the items are held and whatever runs midway, every way of calling
the method must leave the same log of deaths and the same counts."""
import functools
import gc
import operator
import sys
import weakref

from vexo import VexoSeq

LOG = []


class Row:
    __slots__ = ("n", "v", "__weakref__")

    def __init__(self, n):
        self.n = n
        self.v = n

    def __del__(self):
        LOG.append(("del", self.n))


class Watching(Row):
    """An item whose v is a property: the walk stops there for the real
    call, which records what it can see of every other item."""

    __slots__ = ()
    seen = None
    raising = False

    @property
    def v(self):
        # Its own count depends on how the call reached it; the others' do not.
        others = [x for x in Watching.seen if x is not self]
        LOG.append(("counts", tuple(sys.getrefcount(x) for x in others),
                    tuple(len(gc.get_referrers(x)) for x in others)))
        if Watching.raising:
            raise LookupError("from a property")
        return 99

    @v.setter
    def v(self, value):
        pass


def make_rows(n, watch_at=None, held=True):
    rows = [Watching(i) if i == watch_at else Row(i) for i in range(n)]
    for row in rows:
        weakref.finalize(row, LOG.append, ("finalize",))
    Watching.seen = rows if held else []
    return rows


# The method called on the new sequence straight away, as written: only this
# form may find its receiver dying.
TEMPORARY = {
    "select": lambda make, fs: VexoSeq(make()).select(*fs),
    "where": lambda make, fs: VexoSeq(make()).where(*fs),
    "to_dict": lambda make, fs: VexoSeq(make()).to_dict(fs[0], fs[1]),
}

# Each form gets a fresh sequence whose only holder is the call, or one
# that outlives it.
FORMS = {
    "temporary": lambda make, name, fs: TEMPORARY[name](make, fs),
    "bound method": lambda make, name, fs: getattr(VexoSeq(make()), name)(*fs),
    "held": lambda make, name, fs: (lambda s: getattr(s, name)(*fs))(VexoSeq(make())),
    "unbound": lambda make, name, fs: getattr(VexoSeq, name)(VexoSeq(make()), *fs),
    "methodcaller": lambda make, name, fs: operator.methodcaller(name, *fs)(VexoSeq(make())),
    "partial": lambda make, name, fs: functools.partial(getattr(VexoSeq, name), VexoSeq(make()))(*fs),
}

# The cases of a dying-receiver check: (n, watch_at, held, raising).
CASES = [(600, None, True, False), (600, None, False, False), (600, 300, True, False), (600, 300, False, False),
         (600, 300, True, True), (40, 5, False, False), (0, None, True, False), (5000, 4500, False, False)]
CASE_IDS = ["held", "only the sequence", "real call midway", "real call, only the sequence", "raising midway",
            "small", "empty", "several runs, then a real call"]


def shown(result):
    pairs = result.items() if isinstance(result, dict) else enumerate(result.list())
    return [(k, ("row", x.n) if isinstance(x, Row) else x) for k, x in pairs]


def outcomes_by_form(name, fs, n, watch_at, held, raising):
    """What each form leaves to see: its log and the items' counts after."""
    outcomes = {}
    for form, call in FORMS.items():
        Watching.raising = raising
        holder = []

        def make():
            rows = make_rows(n, watch_at, held)
            if held:
                holder.append(rows)
            return rows

        Watching.seen = []
        gc.collect()
        LOG.clear()
        try:
            result = call(make, name, fs)
            got = shown(result)
            del result
            LOG.append(("result", got))
        except LookupError:
            LOG.append(("raised",))
        counts = [sys.getrefcount(x) for x in holder[0]] if holder else []
        outcomes[form] = (list(LOG), counts)
        holder.clear()
    Watching.raising = False
    return outcomes


def assert_seen_alike(name, fs, *case):
    outcomes = outcomes_by_form(name, fs, *case)
    expected = outcomes.pop("held")
    for form, got in outcomes.items():
        assert got == expected, form
