"""Wrong uses: both checkers must report an error on every line marked
`# wrong`, and on no other line."""
from __future__ import annotations

from vexo import VexoSeq

nums = VexoSeq([1, 2, 3])

VexoSeq((1, 2))  # wrong: the constructor takes a list
nums.select(lambda x: x + "a")  # wrong: int + str
nums.where(lambda x: x % 2)  # wrong: a predicate must return bool
nums.take_while(lambda x: x)  # wrong: int is not a truth value here
nums.skip_while(lambda x: None)  # wrong: None is not a truth value
nums.union({1, 2})  # wrong: a set is not a sequence argument
nums.zip(range(3))  # wrong: a range is not a sequence argument
nums.zips(([1], [2]))  # wrong: others must be a list
nums.zip([1], until_exhausted=1)  # wrong: the flag must be a bool
nums.skip(1.5)  # wrong: a count must be an integer
nums.of_type(5)  # wrong: not a type
nums.order_by(lambda x: object())  # wrong: keys must be orderable
nums.to_dict(lambda x: x)  # wrong: value_func missing
nums.aggregate(lambda acc, x: str(acc))  # wrong: without a seed the accumulator is an item
s: str = nums.first(0)  # wrong: the first item is an int
n: int = nums.sum()  # wrong: sum is a float or None
nums.list().upper()  # wrong: a list has no upper()
nums.group_by(len)  # wrong: len of an int
