"""Objects whose `==` logs, raises or answers badly, for the set operations."""


def ids(seq):
    return [id(x) for x in seq.list()]


class Logged:
    """Equal by `val`; each `==` logs (left tag, right tag)."""

    def __init__(self, tag, val, log):
        self.tag, self.val, self.log = tag, val, log

    def __eq__(self, other):
        self.log.append((self.tag, getattr(other, "tag", other)))
        return isinstance(other, Logged) and self.val == other.val

    __hash__ = None

    def __repr__(self):
        return self.tag


class RaisingEq:
    def __eq__(self, other):
        raise ValueError("eq")

    __hash__ = object.__hash__


class BadTruth:
    def __bool__(self):
        raise ZeroDivisionError("truth")


class BadTruthEq:
    """`==` answers an object whose truth test raises."""

    def __eq__(self, other):
        return BadTruth()

    __hash__ = object.__hash__
