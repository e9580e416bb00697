"""Working memory reused from call to call: a call re-entered from a key
function (on the same sequence or another) must not share it with the call
it runs inside, and a call after a larger or smaller one must see none of
the earlier call's data."""
import datetime as dt
import random
from collections import Counter

import pytest

from vexo import VexoSeq


def model_groups(items, key):
    groups = {}
    for item in items:
        groups.setdefault(repr(key(item)), (key(item), []))[1].append(item)
    return list(groups.values())


def got_groups(seq):
    return [(k, g.list()) for k, g in seq.list()]


KEYS = {
    "ints": lambda x: x % 97,
    "strs": lambda x: f"k{x % 89}",
    "codes": lambda x: (x % 83, dt.date(2024, 1, 1 + x % 28)),
    "texts": lambda x: [x % 79],
}


def nested_calls(items, other):
    """What a key function does inside the outer call, checked on the spot."""
    seq, other_seq = VexoSeq(items), VexoSeq(other)

    def inner():
        for target, data in ((seq, items), (other_seq, other)):
            for kind, key in KEYS.items():
                assert got_groups(target.group_by(key)) == model_groups(data, key), kind
            assert target.distinct().list() == list(dict.fromkeys(data))
            assert target.order_by(lambda x: -x).list() == sorted(data, key=lambda x: -x)
            assert target.union(data[::-1]).list() == list(dict.fromkeys(data + data[::-1]))
            pairs = target.join(other, KEYS["ints"], KEYS["ints"]).list()
            assert len(pairs) == sum(1 for x in data for y in other if x % 97 == y % 97)

    return seq, inner


@pytest.mark.parametrize("outer_kind", list(KEYS))
def test_key_function_calls_the_operators_on_the_same_and_other_sequences(outer_kind):
    rng = random.Random(5)
    items = [rng.randrange(3000) for _ in range(3000)]
    other = [rng.randrange(500) for _ in range(400)]
    seq, inner = nested_calls(items, other)
    outer_key = KEYS[outer_kind]
    calls = []

    def key(x):
        calls.append(x)
        if len(calls) in (1, 1500, 3000):  # first, middle and last item
            inner()
        return outer_key(x)

    assert got_groups(seq.group_by(key)) == model_groups(items, outer_key)
    assert calls == items


def test_distinct_and_order_by_keys_may_reenter():
    items = list(range(2000)) * 2
    seq = VexoSeq(items)
    reentries = []

    def key(x):
        if x % 500 == 0:
            reentries.append(got_groups(seq.group_by(lambda y: y % 3)))
        return -x

    assert seq.order_by(key).list() == sorted(items, key=lambda x: -x)
    assert seq.distinct_by(key).list() == list(range(2000))
    assert all(r == model_groups(items, lambda y: y % 3) for r in reentries)


def test_calls_of_changing_sizes_see_only_their_own_data():
    rng = random.Random(9)
    for n in (50_000, 10, 0, 1, 200_000, 3, 50_000):
        items = [rng.randrange(n * 2 + 1) for _ in range(n)]
        for kind, key in KEYS.items():
            assert got_groups(VexoSeq(items).group_by(key)) == model_groups(items, key), (n, kind)
        inner = items[:50]
        pairs = VexoSeq(items).join(inner, KEYS["strs"], KEYS["strs"]).list()
        inner_counts = Counter(y % 89 for y in inner)
        assert len(pairs) == sum(inner_counts[x % 89] for x in items)
        assert all(x % 89 == y % 89 for x, y in pairs)
