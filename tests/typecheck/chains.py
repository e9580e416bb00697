"""Inference through chains: every assert_type here must hold in both checkers."""
from __future__ import annotations

from collections.abc import Iterator
from typing import Any, assert_type

from vexo import VexoSeq


nums = VexoSeq([3, 1, 2])
assert_type(nums, VexoSeq[int])

# back to Python
assert_type(nums.list(), list[int])
assert_type(nums.tuple(), tuple[int, ...])
assert_type(nums.set(), set[int])
assert_type(nums.iter(), Iterator[int])
assert_type(nums.len(), int)
assert_type(nums.empty(), bool)
assert_type(nums.to_dict(lambda x: str(x), lambda x: x * 0.5), dict[str, float])

# projection keeps or maps the item type through a chain
words = nums.where(lambda x: x > 1).order_by(lambda x: -x).select(lambda x: str(x) * x)
assert_type(words, VexoSeq[str])
assert_type(words.select(len).distinct().rev().skip(1).restart(), VexoSeq[int])
assert_type(VexoSeq([1, "a", 2.5]).of_type(str), VexoSeq[str])
assert_type(words.cast(float, silent=True), VexoSeq[float])
assert_type(words.enumerate(1), VexoSeq[tuple[int, str]])
assert_type(VexoSeq([[1], [2, 3]]).flatten(), VexoSeq[Any])

# building widens the item type
assert_type(nums.append("x"), VexoSeq[int | str])
assert_type(nums.prepend(0), VexoSeq[int])
assert_type(nums.concat(("a",)), VexoSeq[int | str])
assert_type(nums.chunk(2), VexoSeq[VexoSeq[int]])
assert_type(nums.chunk(2).select(lambda c: c.sum()), VexoSeq[float | None])

# grouping and joining
groups = words.group_by(len)
assert_type(groups, VexoSeq[tuple[int, VexoSeq[str]]])
assert_type(groups.select(lambda g: (g[0], g[1].len())).list(), list[tuple[int, int]])
pairs = nums.join(["1a", "2b"], lambda n: n, lambda s: int(s[0]))
assert_type(pairs, VexoSeq[tuple[int, str]])
assert_type(pairs.select(lambda p: p[1].upper()), VexoSeq[str])

# set operations
assert_type(nums.union(VexoSeq(["a"])), VexoSeq[int | str])
assert_type(nums.intersect(["a"]), VexoSeq[int])
assert_type(nums.differ((1.5,)), VexoSeq[int])
assert_type(nums.distinct_by(lambda x: x % 2), VexoSeq[int])
assert_type(nums.except_by(["a"], lambda x: str(x)), VexoSeq[int])
assert_type(nums.intersect_by([2.0], lambda x: x), VexoSeq[int])
assert_type(nums.union_by(["a"], lambda x: str(x)), VexoSeq[int | str])

# element access: the default joins the item type
assert_type(nums.at(0), int | None)
assert_type(nums.at(-1, "none"), int | str)
assert_type(nums.first(), int | None)
assert_type(nums.first(0), int)
assert_type(nums.last(default=b""), int | bytes)
assert_type(words.min_by(len), str | None)
assert_type(words.max_by(lambda w: (len(w), w)), str | None)

# the cursor
head, rest = nums.take(2)
assert_type(head, VexoSeq[int])
assert_type(rest.take_while(lambda x: x < 3), tuple[VexoSeq[int], VexoSeq[int]])
assert_type(rest.skip_while(lambda x: x < 3), VexoSeq[int])

# zipping: None fills only when the longer side is kept
assert_type(nums.zip(["a"]), VexoSeq[tuple[int, str]])
assert_type(nums.zip(["a"], until_exhausted=False), VexoSeq[tuple[int, str]])
assert_type(nums.zip(("a",), until_exhausted=True), VexoSeq[tuple[int | None, str | None]])
flag = nums.len() > 2
assert_type(nums.zip(["a"], flag), VexoSeq[tuple[int | None, str | None]])
assert_type(nums.zips([["a"], (1.5,)]), VexoSeq[tuple[Any, ...]])

# aggregates
assert_type(nums.sum(), float | None)
assert_type(nums.average(), float | None)
assert_type(nums.max(), float | None)
assert_type(nums.min(), float | None)
assert_type(nums.aggregate(lambda a, x: a + x), int)
assert_type(nums.aggregate(lambda acc, x: acc + str(x), ""), str)


def total_length(seq: VexoSeq[str]) -> int:
    return seq.select(len).aggregate(lambda a, b: a + b, 0)


assert_type(total_length(words), int)


def describe(seq: VexoSeq[object]) -> str:
    return ", ".join(seq.select(repr).iter())


# Immutable, so covariant: a sequence of bools is a sequence of objects.
bools = VexoSeq([True, False])
assert_type(bools, VexoSeq[bool])
assert_type(describe(bools), str)
