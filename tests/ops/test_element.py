import pytest

from vexo import VexoSeq


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.fixture
def seq():
    return VexoSeq([10, 20, 30])


@pytest.mark.parametrize(
    "index, expected",
    [
        (0, 10),
        (2, 30),
        (-1, 30),
        (-3, 10),
        (3, None),
        (-4, None),
        (True, 20),
        (Index(-2), 20),
        (2**63 - 1, None),
        (-(2**63), None),
    ],
)
def test_at_positions(seq, index, expected):
    assert seq.at(index) == expected


def test_at_default_is_returned_as_is(seq):
    marker = object()
    assert seq.at(3, marker) is marker
    assert seq.at(-4, default=marker) is marker
    assert seq.at(0, marker) == 10
    assert seq.at(5, None) is None


@pytest.mark.parametrize("index", [2**63, -(2**63) - 1])
def test_at_index_out_of_range_overflows(seq, index):
    with pytest.raises(OverflowError):
        seq.at(index)


@pytest.mark.parametrize("index, type_name", [(1.0, "float"), ("1", "str"), (None, "NoneType")])
def test_at_non_integer_index_names_argument(seq, index, type_name):
    with pytest.raises(TypeError) as info:
        seq.at(index)
    assert str(info.value).startswith("argument 'index': ")
    assert type_name in str(info.value)


def test_at_binding_errors(seq):
    with pytest.raises(TypeError, match=r"^VexoSeq\.at\(\) takes from 1 to 2 positional arguments but 3 were given$"):
        seq.at(1, 2, 3)
    with pytest.raises(TypeError, match=r"^VexoSeq\.at\(\) missing 1 required positional argument: 'index'$"):
        seq.at()
    with pytest.raises(TypeError, match=r"^VexoSeq\.first\(\) got an unexpected keyword argument 'dflt'$"):
        seq.first(dflt=1)


def test_index_conversion_errors_pass_through(seq):
    class Raising:
        def __index__(self):
            raise ValueError("no index")

    with pytest.raises(ValueError, match="no index"):
        seq.at(Raising())


def test_index_conversion_may_read_the_same_sequence(seq):
    class Reentrant:
        def __index__(self):
            return len(seq.list()) - 1

    assert seq.at(Reentrant()) == 30


def test_first_and_last():
    items = [object(), object(), object()]
    seq = VexoSeq(items)
    assert seq.first() is items[0]
    assert seq.last() is items[2]
    assert seq.at(1) is items[1]
    assert seq.first(default="x") is items[0]
    assert seq.last("x") is items[2]


@pytest.mark.parametrize("method", ["first", "last"])
def test_first_last_on_empty_give_default(method):
    empty = VexoSeq([])
    assert getattr(empty, method)() is None
    assert getattr(empty, method)(None) is None
    assert getattr(empty, method)(0) == 0
    marker = object()
    assert getattr(empty, method)(default=marker) is marker


def test_positions_ignore_the_cursor(advanced):
    assert advanced.first() == 1
    assert advanced.at(0) == 1
    assert advanced.at(-1) == 5
    assert advanced.last() == 5


def test_element_access_keeps_reference_counts(refcounts):
    item, marker = object(), object()
    seq = VexoSeq([item])
    snap = refcounts(item, marker)
    for _ in range(10):
        seq.at(0)
        seq.first()
        seq.last()
        VexoSeq([]).first(marker)
        seq.at(5, marker)
    snap.unchanged()


def test_failures_leave_nothing_behind(seq, no_leak):
    no_leak(lambda: seq.at(1.5), TypeError)
    no_leak(lambda: seq.at(2**70), OverflowError)
