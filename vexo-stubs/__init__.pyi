"""C#-like querying module"""

import builtins
from collections.abc import Callable, Iterator
from typing import Any, Generic, Literal, SupportsIndex, TypeAlias, TypeVar, final, overload

from _typeshed import SupportsRichComparison

__all__ = ["VexoSeq"]

_T = TypeVar("_T", covariant=True)  # immutable: a VexoSeq[bool] is a VexoSeq[int]
_U = TypeVar("_U")
_K = TypeVar("_K")
_V = TypeVar("_V")
_D = TypeVar("_D")
_A = TypeVar("_A")

# What every `other` parameter accepts: nothing else passes at run time.
_Source: TypeAlias = VexoSeq[_U] | builtins.list[_U] | builtins.tuple[_U, ...]

@final
class VexoSeq(Generic[_T]):
    """An immutable snapshot of object references with a cursor.

    Build one from a list: VexoSeq([3, 1, 2]).
    """

    def __new__(cls, items: builtins.list[_T]) -> VexoSeq[_T]: ...

    # back to Python

    def list(self) -> builtins.list[_T]:
        """Returns a Python list containing all items in the sequence.

        >>> VexoSeq([1, 2, 3]).skip(1).list()
        [1, 2, 3]
        """

    def tuple(self) -> builtins.tuple[_T, ...]:
        """Returns a Python tuple containing all items in the sequence.

        >>> VexoSeq([1, 2]).tuple()
        (1, 2)
        """

    def set(self) -> builtins.set[_T]:
        """Returns a Python set containing all items in the sequence.

        >>> VexoSeq([1, 1.0, True, 2]).set()
        {1, 2}
        """

    def iter(self) -> Iterator[_T]:
        """Returns a Python iterator over the sequence.

        >>> [x * 2 for x in VexoSeq([1, 2]).iter()]
        [2, 4]
        """

    def len(self) -> int:
        """Returns the number of items in the sequence.

        >>> VexoSeq(["a", "b"]).len()
        2
        """

    def empty(self) -> bool:
        """Returns true if the sequence is empty.

        >>> VexoSeq([]).empty()
        True
        """

    def to_dict(self, key_func: Callable[[_T], _K], value_func: Callable[[_T], _V]) -> dict[_K, _V]:
        """Creates a dictionary from the sequence using key_func to generate keys and value_func to generate values.

        >>> VexoSeq(["ann", "bob"]).to_dict(lambda s: s[0], len)
        {'a': 3, 'b': 3}
        """

    # projection and filtering

    def select(self, func: Callable[[_T], _U]) -> VexoSeq[_U]:
        """Returns a new sequence applying the given function to each item.

        >>> VexoSeq([1, 2, 3]).select(lambda x: x * 10).list()
        [10, 20, 30]
        """

    def where(self, predicate: Callable[[_T], bool]) -> VexoSeq[_T]:
        """Returns a new sequence filtering items based on the given predicate.

        The predicate must return a bool.

        >>> VexoSeq([1, 2, 3, 4]).where(lambda x: x % 2 == 0).list()
        [2, 4]
        """

    def of_type(self, ty: type[_U]) -> VexoSeq[_U]:
        """Returns a new sequence filtering items based on the given type.

        >>> VexoSeq([1, "a", 2.5, True]).of_type(int).list()
        [1, True]
        """

    def cast(self, ty: type[_U], silent: bool = False) -> VexoSeq[_U]:
        """Attempts to cast all items in the sequence to the specified type.
        If silent is True, items that can't be cast will be skipped instead of raising an error.

        >>> VexoSeq(["1", "x", "3"]).cast(int, silent=True).list()
        [1, 3]
        """

    def enumerate(self, start_index: SupportsIndex = 0) -> VexoSeq[builtins.tuple[int, _T]]:
        """Returns a new sequence where each element is a tuple of (index, value).

        >>> VexoSeq(["a", "b"]).enumerate(1).list()
        [(1, 'a'), (2, 'b')]
        """

    def rev(self) -> VexoSeq[_T]:
        """Reverses the sequence.

        >>> VexoSeq([1, 2, 3]).rev().list()
        [3, 2, 1]
        """

    def flatten(self) -> VexoSeq[Any]:
        """Replaces nested lists, tuples and sequences, at any depth, by their items.

        >>> VexoSeq([1, [2, (3, "ab")], VexoSeq([4])]).flatten().list()
        [1, 2, 3, 'ab', 4]
        """

    # building

    def append(self, item: _U) -> VexoSeq[_T | _U]:
        """Adds an item to the end of the sequence.

        >>> VexoSeq([1, 2]).append(3).list()
        [1, 2, 3]
        """

    def prepend(self, item: _U) -> VexoSeq[_T | _U]:
        """Adds an item to the beginning of the sequence.

        >>> VexoSeq([1, 2]).prepend(0).list()
        [0, 1, 2]
        """

    def concat(self, other: _Source[_U]) -> VexoSeq[_T | _U]:
        """Concatenates this sequence with another sequence, list, or tuple.

        >>> VexoSeq([1, 2]).concat((2, 3)).list()
        [1, 2, 2, 3]
        """

    def chunk(self, chunk_size: SupportsIndex) -> VexoSeq[VexoSeq[_T]]:
        """Splits the sequence into chunks of the specified size.
        Returns a new sequence containing subsequences (as VexoSeq objects) of the specified size.
        The last chunk may contain fewer elements if the sequence length is not divisible by the chunk_size.

        >>> [c.list() for c in VexoSeq([1, 2, 3, 4, 5]).chunk(2).iter()]
        [[1, 2], [3, 4], [5]]
        """

    # ordering, grouping, joining

    def order_by(self, key: Callable[[_T], SupportsRichComparison]) -> VexoSeq[_T]:
        """Orders the sequence based on the given key function.

        >>> VexoSeq(["bb", "a", "cc", "d"]).order_by(len).list()
        ['a', 'd', 'bb', 'cc']
        """

    def group_by(self, key_func: Callable[[_T], _K]) -> VexoSeq[builtins.tuple[_K, VexoSeq[_T]]]:
        """Groups the items by the repr() of their keys: (key, group) pairs.

        >>> [(k, g.list()) for k, g in VexoSeq([1, 2, 3, 4]).group_by(lambda x: x % 2).iter()]
        [(1, [1, 3]), (0, [2, 4])]
        """

    def join(
        self, other: _Source[_U], outer_key_func: Callable[[_T], object], inner_key_func: Callable[[_U], object]
    ) -> VexoSeq[builtins.tuple[_T, _U]]:
        """Joins this sequence with another sequence based on matching keys.
        outer_key_func extracts keys from this sequence.
        inner_key_func extracts keys from the input sequence.
        Returns a new sequence with pairs of matching elements.

        >>> VexoSeq([1, 2, 3]).join(["2b", "3c"], lambda x: x, lambda s: int(s[0])).list()
        [(2, '2b'), (3, '3c')]
        """

    # set operations

    def distinct(self) -> VexoSeq[_T]:
        """Returns a new sequence with duplicate elements removed.

        >>> VexoSeq([1, 2, 2, 3, 1]).distinct().list()
        [1, 2, 3]
        """

    def union(self, other: _Source[_U]) -> VexoSeq[_T | _U]:
        """Returns a new sequence with elements from both sequences, removing duplicates.

        >>> VexoSeq([1, 2, 2]).union([2, 3, 3]).list()
        [1, 2, 3]
        """

    def intersect(self, other: _Source[Any]) -> VexoSeq[_T]:
        """Returns a new sequence with elements that exist in both sequences.

        >>> VexoSeq([1, 2, 2, 3]).intersect([3, 2]).list()
        [2, 3]
        """

    def differ(self, other: _Source[Any]) -> VexoSeq[_T]:
        """Returns a new sequence with elements from this sequence that don't exist in the other sequence.

        >>> VexoSeq([1, 2, 2, 3]).differ([2]).list()
        [1, 3]
        """

    def distinct_by(self, key_selector: Callable[[_T], object]) -> VexoSeq[_T]:
        """Returns a new sequence with elements having distinct values according to the key selector function.

        >>> VexoSeq(["apple", "avocado", "banana"]).distinct_by(lambda s: s[0]).list()
        ['apple', 'banana']
        """

    def except_by(self, other: _Source[_U], key_selector: Callable[[_T | _U], object]) -> VexoSeq[_T]:
        """Returns a new sequence with elements from this sequence whose keys don't exist in the other sequence.

        >>> VexoSeq([1, 2, 3, 4]).except_by([2], lambda x: x % 2).list()
        [1]
        """

    def intersect_by(self, other: _Source[_U], key_selector: Callable[[_T | _U], object]) -> VexoSeq[_T]:
        """Returns a new sequence with elements that exist in both sequences, comparing by keys.

        >>> VexoSeq([1, 2, 3, 4]).intersect_by([2], lambda x: x % 2).list()
        [2]
        """

    def union_by(self, other: _Source[_U], key_selector: Callable[[_T | _U], object]) -> VexoSeq[_T | _U]:
        """Returns a new sequence with elements from both sequences, removing duplicates based on keys.

        >>> VexoSeq([1, 2]).union_by([3, 4, 5], lambda x: x % 3).list()
        [1, 2, 3]
        """

    # element access

    @overload
    def at(self, index: SupportsIndex, default: None = None) -> _T | None: ...
    @overload
    def at(self, index: SupportsIndex, default: _D) -> _T | _D:
        """Returns the element at the given index, or the default value if the index is out of bounds.

        >>> VexoSeq([10, 20, 30]).at(-1), VexoSeq([10, 20, 30]).at(3, "x")
        (30, 'x')
        """

    @overload
    def first(self, default: None = None) -> _T | None: ...
    @overload
    def first(self, default: _D) -> _T | _D:
        """Returns the first element in the sequence, or the default value if the sequence is empty.

        >>> VexoSeq([]).first(0)
        0
        """

    @overload
    def last(self, default: None = None) -> _T | None: ...
    @overload
    def last(self, default: _D) -> _T | _D:
        """Returns the last element in the sequence, or the default value if the sequence is empty.

        >>> VexoSeq([1, 2, 3]).last()
        3
        """

    def min_by(self, key_selector: Callable[[_T], SupportsRichComparison]) -> _T | None:
        """Returns the element with the minimum value as determined by the key selector.

        >>> VexoSeq(["ccc", "a", "bb"]).min_by(len)
        'a'
        """

    def max_by(self, key_selector: Callable[[_T], SupportsRichComparison]) -> _T | None:
        """Returns the element with the maximum value as determined by the key selector.

        >>> VexoSeq(["a", "bb", "cc"]).max_by(len)
        'bb'
        """

    # cursor

    def skip(self, n: SupportsIndex) -> VexoSeq[_T]:
        """Skips the next n items in the sequence, advancing the pointer.

        >>> VexoSeq([1, 2, 3]).skip(2).take(5)[0].list()
        [3]
        """

    def restart(self) -> VexoSeq[_T]:
        """Restarts the sequence by resetting the pointer to zero.

        >>> VexoSeq([1, 2, 3]).skip(2).restart().take(1)[0].list()
        [1]
        """

    def take(self, n: SupportsIndex) -> builtins.tuple[VexoSeq[_T], VexoSeq[_T]]:
        """Takes the next n items from the current position.
        Returns a tuple containing:
        - A new sequence with the next n items (or fewer if less are available)
        - The original sequence with the pointer advanced

        >>> head, rest = VexoSeq([1, 2, 3, 4, 5]).take(2)
        >>> head.list(), rest.take(2)[0].list()
        ([1, 2], [3, 4])
        """

    def skip_while(self, predicate: Callable[[_T], bool]) -> VexoSeq[_T]:
        """Skips elements as long as a condition is true.

        >>> VexoSeq([1, 2, 5, 1]).skip_while(lambda x: x < 3).take(9)[0].list()
        [5, 1]
        """

    def take_while(self, predicate: Callable[[_T], bool]) -> builtins.tuple[VexoSeq[_T], VexoSeq[_T]]:
        """Takes items from the current position as long as they satisfy the predicate.
        Returns a tuple containing:
        - A new sequence with the items that satisfy the predicate
        - The original sequence with the pointer advanced past those items

        >>> taken, rest = VexoSeq([1, 2, 3, 4, 5]).skip(2).take_while(lambda x: x < 5)
        >>> taken.list(), rest.take(9)[0].list()
        ([3, 4], [5])
        """

    # zipping

    @overload
    def zip(self, other: _Source[_U], until_exhausted: Literal[False] = False) -> VexoSeq[builtins.tuple[_T, _U]]: ...
    @overload
    def zip(self, other: _Source[_U], until_exhausted: Literal[True]) -> VexoSeq[builtins.tuple[_T | None, _U | None]]: ...
    @overload
    def zip(self, other: _Source[_U], until_exhausted: bool) -> VexoSeq[builtins.tuple[_T | None, _U | None]]:
        """Combines elements from this sequence with elements from another sequence.
        If until_exhausted is True, continues until both sequences are exhausted,
        filling in None for missing values. If False (default), stops when the shorter sequence is exhausted.

        >>> VexoSeq([1, 2, 3]).zip(["a", "b"], until_exhausted=True).list()
        [(1, 'a'), (2, 'b'), (3, None)]
        """

    def zips(self, others: builtins.list[_Source[Any]], until_exhausted: bool = False) -> VexoSeq[builtins.tuple[Any, ...]]:
        """Combines elements from this sequence with elements from other sequences.
        Returns a new sequence with tuples containing corresponding elements from each sequence.
        If until_exhausted is True, continues until all sequences are exhausted,
        filling in None for missing values. If False (default), stops when the shortest sequence is exhausted.

        >>> VexoSeq([1, 2, 3]).zips([[10, 20], ("a", "b", "c")]).list()
        [(1, 10, 'a'), (2, 20, 'b')]
        """

    # aggregates

    def sum(self) -> float | None:
        """Returns the sum of all elements. Warns if non-numeric elements are present.

        None for an empty sequence, 0.0 when no item is numeric.

        >>> VexoSeq([1, 2, 3]).sum()
        6.0
        """

    def average(self) -> float | None:
        """Returns the average of all elements. Warns if non-numeric elements are present.

        None when no item is numeric.

        >>> VexoSeq([1, 2]).average()
        1.5
        """

    def max(self) -> float | None:
        """Returns the maximum value in the sequence. Warns if non-numeric elements are present.

        None when no item is numeric.

        >>> VexoSeq([1, 3.5, 2]).max()
        3.5
        """

    def min(self) -> float | None:
        """Returns the minimum value in the sequence. Warns if non-numeric elements are present.

        None when no item is numeric.

        >>> print(VexoSeq([]).min())
        None
        """

    @overload
    def aggregate(self, func: Callable[[_T, _T], _T], seed: None = None) -> _T: ...
    @overload
    def aggregate(self, func: Callable[[_A, _T], _A], seed: _A) -> _A:
        """Applies an accumulator function over a sequence.
        The function should take two parameters: accumulator and item.

        >>> VexoSeq([1, 2, 3, 4]).aggregate(lambda acc, x: acc + x, 100)
        110
        """
