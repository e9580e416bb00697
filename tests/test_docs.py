"""Every example in the documentation runs and shows what it claims.

Covers the code blocks of README.md and docs/reference.md (``pycon`` blocks
as doctests, ``python`` blocks executed) and the examples in the doc strings
of the installed type stubs.
"""
import ast
import doctest
import importlib.util
import re
from pathlib import Path

import pytest

from vexo import VexoSeq

ROOT = Path(__file__).resolve().parent.parent
DOCUMENTS = [ROOT / "README.md", ROOT / "docs" / "reference.md"]
FENCE = re.compile(r"^```(\w+)([^\n]*)\n(.*?)^```", re.MULTILINE | re.DOTALL)
FLAGS = doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE


def skip_while_counts_from_cursor():
    return VexoSeq([0, 1]).skip(1).skip_while(lambda x: x == 1).take(1)[0].empty()


def base_exceptions_propagate():
    class Stop(BaseException):
        pass

    class Key:
        def __lt__(self, other):
            raise Stop()

    try:
        VexoSeq([Key(), Key()]).order_by(lambda k: k)
    except Stop:
        return True
    return False


# Blocks tagged with a behaviour that the runtime may not have yet: expected
# to fail until it does, and to pass from then on.
PENDING = {
    "skip-while-from-cursor": (skip_while_counts_from_cursor, "skip_while still counts its run from the first item"),
    "base-exceptions-propagate": (base_exceptions_propagate, "order_by still swallows BaseException from __lt__"),
}


def _code_blocks():
    for document in DOCUMENTS:
        text = document.read_text()
        for match in FENCE.finditer(text):
            language, tags, body = match.group(1), match.group(2).split(), match.group(3)
            if language not in ("python", "pycon"):
                continue
            line = text.count("\n", 0, match.start()) + 1
            marks = [pytest.mark.xfail(not present(), strict=True, reason=reason)
                     for tag, (present, reason) in PENDING.items() if tag in tags]
            yield pytest.param(document, line, language, body, id=f"{document.name}:{line}", marks=marks)


def run_doctest(text, name, filename, line):
    test = doctest.DocTestParser().get_doctest(text, {"VexoSeq": VexoSeq}, name, str(filename), line)
    runner = doctest.DocTestRunner(optionflags=FLAGS)
    output = []
    runner.run(test, out=output.append)
    assert runner.failures == 0, "".join(output)
    return runner.tries


@pytest.mark.parametrize("document, line, language, body", list(_code_blocks()))
def test_documented_example(document, line, language, body, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    if language == "pycon":
        assert run_doctest(body, f"{document.name}:{line}", document, line) > 0
    else:
        exec(compile(body, f"{document.name}:{line}", "exec"), {"__name__": "__doc_example__"})


def test_reference_covers_every_method():
    documented = set(re.findall(r"^### `(\w+)\(", (ROOT / "docs" / "reference.md").read_text(), re.MULTILINE))
    methods = {name for name in dir(VexoSeq) if not name.startswith("_")}
    assert documented == methods


def installed_stubs():
    extension = Path(importlib.util.find_spec("vexo").origin)
    return extension.parent / "vexo-stubs" / "__init__.pyi"


def stub_docstrings():
    tree = ast.parse(installed_stubs().read_text())
    for node in ast.walk(tree):
        if isinstance(node, ast.FunctionDef) and ast.get_docstring(node):
            yield node.name, node.lineno, ast.get_docstring(node)


def test_installed_stubs_document_every_method_with_a_working_example():
    documented = {}
    for name, line, docstring in stub_docstrings():
        documented[name] = run_doctest(docstring, f"VexoSeq.{name}", installed_stubs(), line)
    methods = {name for name in dir(VexoSeq) if not name.startswith("_")}
    assert set(documented) == methods
    assert all(documented.values())
