"""Many threads on one shared sequence, with callbacks that call back into
it while the interpreter switches threads as often as it can."""
import sys
import threading

import pytest

from vexo import VexoSeq

shared = VexoSeq(list(range(200)) + ["x", None, (1, 2), [3]])


def key(x):
    shared.len()  # re-enter the sequence being walked
    return repr(x)


OPERATIONS = [
    lambda: shared.select(key).len(),
    lambda: shared.where(lambda x: isinstance(x, int)).sum(),
    lambda: shared.order_by(key).first(),
    lambda: shared.group_by(key).len(),
    lambda: shared.distinct().union(shared.list()).len(),
    lambda: shared.distinct_by(key).len(),
    lambda: shared.join(shared, key, key).len(),
    lambda: shared.to_dict(key, key),
    lambda: shared.min_by(key),
    lambda: shared.chunk(7).flatten().len(),
    lambda: shared.take(50)[1].take_while(lambda x: isinstance(x, int))[0].len(),
    lambda: shared.zip(shared, True).enumerate().last(),
]


def skip_or_busy():
    # Exclusive access fails whenever another thread is inside a method.
    try:
        shared.skip(3)
    except RuntimeError as error:
        assert str(error) == "Already borrowed"


@pytest.fixture
def fast_switching():
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def test_threads_share_one_sequence(fast_switching):
    errors = []

    def worker(seed):
        try:
            for i in range(40):
                OPERATIONS[(seed + i) % len(OPERATIONS)]()
                skip_or_busy()
        except BaseException as error:  # reported below
            errors.append(error)

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    assert shared.skip(3).take(1)[0].list() == [3]
