import importlib.metadata
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import vexo
from vexo import VexoSeq

METHODS = [
    "list", "tuple", "set", "enumerate", "iter", "len", "empty", "rev", "select", "where", "of_type",
    "order_by", "group_by", "at", "first", "last", "append", "prepend", "join", "distinct", "concat",
    "union", "intersect", "differ", "skip", "restart", "take", "zip", "zips", "flatten", "sum",
    "average", "max", "min", "cast", "to_dict", "aggregate", "skip_while", "take_while", "distinct_by",
    "except_by", "intersect_by", "union_by", "min_by", "max_by", "chunk",
]

NOARGS = {"list", "tuple", "set", "iter", "len", "empty", "rev", "distinct", "restart", "flatten",
          "sum", "average", "max", "min"}


def test_module_namespace():
    assert vexo.__doc__ == "C#-like querying module"
    assert vexo.__all__ == ["VexoSeq"]
    assert sorted(k for k in vars(vexo) if not k.startswith("__")) == ["VexoSeq"]


def test_installed_under_its_distribution_name():
    """The module is imported as vexo but installed (and asked for by
    version) as vexo-seq: another project owns the plain name."""
    dist = importlib.metadata.distribution("vexo-seq")
    assert importlib.metadata.version("vexo-seq") == dist.metadata["Version"] != ""
    assert importlib.metadata.packages_distributions()["vexo"] == ["vexo-seq"]
    assert Path(vexo.__file__).samefile(dist.locate_file(next(f for f in dist.files if f.name.startswith("vexo."))))


def test_class_identity():
    assert VexoSeq.__module__ == "builtins"
    assert VexoSeq.__name__ == VexoSeq.__qualname__ == "VexoSeq"
    assert not VexoSeq.__doc__  # empty doc body after the signature
    assert VexoSeq.__text_signature__ == "(items)"
    assert VexoSeq.__base__ is object


def test_method_table_order_and_nothing_else():
    own = [name for name in VexoSeq.__dict__ if not name.startswith("__")]
    assert own == METHODS
    # No protocol slots of its own: object's defaults apply.
    for dunder in ("__init__", "__repr__", "__str__", "__eq__", "__hash__"):
        assert dunder not in VexoSeq.__dict__
    for dunder in ("__len__", "__iter__", "__getitem__"):
        assert not hasattr(VexoSeq, dunder)
    instance = VexoSeq([])
    assert not hasattr(instance, "__dict__") and not hasattr(instance, "__weakref__")


@pytest.mark.parametrize("name", METHODS)
def test_method_docs_start_with_signature(name):
    method = getattr(VexoSeq, name)
    sig = method.__text_signature__
    assert sig.startswith("($self")
    if name in NOARGS:
        assert sig == "($self)"


def test_signatures_and_doc_bodies():
    assert VexoSeq.select.__text_signature__ == "($self, func)"
    assert VexoSeq.at.__text_signature__ == "($self, index, default=None)"
    assert VexoSeq.zips.__text_signature__ == "($self, others, until_exhausted=False)"
    assert VexoSeq.group_by.__doc__ is None and VexoSeq.flatten.__doc__ is None
    assert VexoSeq.take.__doc__.startswith("Takes the next n items from the current position.\nReturns a tuple")


def test_not_subclassable_and_no_protocols():
    with pytest.raises(TypeError):
        type("Sub", (VexoSeq,), {})
    s = VexoSeq([1])
    assert repr(s).startswith("<builtins.VexoSeq object at 0x")
    with pytest.raises(TypeError):
        len(s)
    with pytest.raises(TypeError):
        iter(s)
    assert s == s and s != VexoSeq([1])


def test_noargs_method_rejects_arguments():
    with pytest.raises(TypeError, match=r"takes no arguments \(1 given\)"):
        VexoSeq([]).list(1)


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)


def test_reinitialising_returns_the_cached_module():
    result = run_python("""
        import importlib.machinery, importlib.util, vexo
        loader = importlib.machinery.ExtensionFileLoader("vexo", vexo.__file__)
        module_spec = importlib.util.spec_from_file_location("vexo", vexo.__file__, loader=loader)
        again = importlib.util.module_from_spec(module_spec)
        assert again is vexo, (again, vexo)
        assert vexo.__all__ == ["VexoSeq"], vexo.__all__
        print("ok")
    """)
    assert result.stdout.strip() == "ok", result.stderr


def test_second_interpreter_is_refused():
    result = run_python("""
        import vexo, _interpreters
        interp = _interpreters.create("legacy")
        err = _interpreters.exec(interp, "import vexo")
        print(err.type.__name__ if err else "imported")
    """)
    assert result.stdout.strip() == "ImportError", result.stderr


def test_type_refcount_stable():
    before = sys.getrefcount(VexoSeq)
    seqs = [VexoSeq([i]).concat([i]) for i in range(100)]
    del seqs
    assert sys.getrefcount(VexoSeq) == before
