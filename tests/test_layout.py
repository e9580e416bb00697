"""The source tree's layers point down: each folder includes only the ones below it.

core <- values <- compiled <- callable.hpp <- ops <- lib.cpp / entry.hpp
(docs/internals.md). Skipped where the tests run without the sources (an
installed wheel).
"""
import re
from pathlib import Path

import pytest

SRC = Path(__file__).resolve().parent.parent / "src"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)

pytestmark = pytest.mark.skipif(not SRC.is_dir(), reason="no source tree beside the tests")

# What each place may include, by the first part of the included path.
ALLOWED = {
    "core": {"core"},
    "values": {"core", "values"},
    "compiled": {"core", "values", "compiled"},
    "callable.hpp": {"core", "values", "compiled"},
    "ops": {"core", "values", "callable.hpp", "ops"},
}


def place_of(path):
    return path.relative_to(SRC).parts[0]


def sources():
    return sorted(p for p in SRC.rglob("*") if p.suffix in (".cpp", ".hpp"))


def includes(path):
    return INCLUDE.findall(path.read_text())


@pytest.mark.parametrize("path", sources(), ids=lambda p: str(p.relative_to(SRC)))
def test_includes_point_down(path):
    allowed = ALLOWED.get(place_of(path))
    if allowed is None:
        return  # the top: lib.cpp and entry.hpp may include anything
    wrong = [name for name in includes(path) if name.split("/")[0] not in allowed]
    assert not wrong, f"{path.relative_to(SRC)} includes {wrong} (may include only {sorted(allowed)})"


@pytest.mark.parametrize("path", sources(), ids=lambda p: str(p.relative_to(SRC)))
def test_includes_name_their_file(path):
    missing = [name for name in includes(path) if not (SRC / name).is_file()]
    assert not missing, f"{path.relative_to(SRC)} includes {missing}, not spelled from src/"


def declared_operators():
    return set(re.findall(r"^Ref (\w+)\(const SeqObject& self", (SRC / "ops" / "ops.hpp").read_text(), re.MULTILINE))


def test_ops_holds_operators_only():
    operators = declared_operators()
    headers = [p.name for p in (SRC / "ops").glob("*.hpp")]
    assert headers == ["ops.hpp"]
    for path in (SRC / "ops").glob("*.cpp"):
        defined = set(re.findall(r"^Ref (\w+)\(const SeqObject& self", path.read_text(), re.MULTILINE))
        assert defined & operators, f"ops/{path.name} defines no operator"


# Fields of the interpreter's structures that only the 3.13 layout has, or
# whose meaning only it fixes: read in the layout headers alone, behind the
# one guard of values/interpreter_layout.hpp.
LAYOUT_HEADERS = {SRC / "values" / "interpreter_layout.hpp", SRC / "values" / "dict_layout.hpp"}
LAYOUT_READS = re.compile(
    r"PY_VERSION_HEX|->(eval_breaker|c_recursion_remaining|py_recursion_remaining|c_tracefunc|c_profilefunc"
    r"|_co_monitoring|_co_instrumentation_version|ma_keys|ma_values|ht_cached_keys|hash)\b(?!\s*\()")


@pytest.mark.parametrize("path", sources(), ids=lambda p: str(p.relative_to(SRC)))
def test_layout_reads_behind_one_guard(path):
    if path in LAYOUT_HEADERS:
        return
    found = sorted({m.group(0) for m in LAYOUT_READS.finditer(path.read_text())})
    assert not found, f"{path.relative_to(SRC)} reads {found} outside the layout headers"


@pytest.mark.parametrize("path", sorted((SRC / "ops").glob("*.cpp")), ids=lambda p: p.name)
def test_ops_tests_mirror_the_operators(path):
    mirror = Path(__file__).resolve().parent / "ops" / f"test_{path.stem}.py"
    assert mirror.is_file(), f"ops/{path.name} has no tests/ops/{mirror.name}"
