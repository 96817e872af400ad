"""The importable module: its attributes, its classes as type objects, and a side-effect-free import."""
import pytest

import vetchdb

EXPORTED = ["Graph", "VtqlResult", "ProfileResult", "QueryResult", "Transaction", "BulkLoader",
            "ELReasoner", "Inference"]


def test_version_and_all_in_registration_order():
    assert vetchdb.__version__ == "0.5.14"
    assert vetchdb.__all__ == EXPORTED + ["__version__", "__author__"]
    assert isinstance(vetchdb.__author__, str) and vetchdb.__author__
    assert vetchdb.__doc__ == "VetchDB Python module"
    assert not hasattr(vetchdb, "PyResultIterator")


@pytest.mark.parametrize("name", EXPORTED)
def test_classes_are_final_builtins_types(name):
    cls = getattr(vetchdb, name)
    assert isinstance(cls, type)
    assert cls.__module__ == "builtins"
    assert cls.__qualname__ == name
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("name", ["Graph", "VtqlResult", "ProfileResult", "QueryResult",
                                  "Transaction", "BulkLoader", "Inference"])
def test_classes_without_constructor_cannot_be_instantiated(name):
    with pytest.raises(TypeError):
        getattr(vetchdb, name)()


@pytest.mark.parametrize("name,doc", [
    ("Graph", "Python wrapper for VetchDB Graph"),
    ("VtqlResult", "Python wrapper for unified VTQL result"),
    ("ProfileResult", "Python wrapper for PROFILE result"),
    ("QueryResult", "Python wrapper for QueryResult"),
    ("Transaction", "Python wrapper for Transaction"),
])
def test_docstrings(name, doc):
    assert getattr(vetchdb, name).__doc__ == doc


def test_longer_docstrings_and_signatures():
    assert vetchdb.BulkLoader.__doc__.splitlines()[0] == \
        "Python wrapper for high-performance BulkLoader"
    assert "100-1000x speedup" in vetchdb.BulkLoader.__doc__
    assert vetchdb.ELReasoner.__text_signature__ == "()"
    assert vetchdb.ELReasoner.__doc__.startswith(
        "An OWL-EL reasoner for class hierarchy classification.")
    assert vetchdb.Inference.__doc__.startswith("A single inference derived by the EL reasoner.")


def test_import_starts_no_thread_and_opens_no_file(python_child):
    out = python_child(
        "import os\n"
        "def snap():\n"
        "    return len(os.listdir('/proc/self/task')), sorted(os.listdir('/proc/self/fd'))\n"
        "before = snap()\n"
        "import vetchdb\n"
        "after = snap()\n"
        "print(before == after, before[0], after[0])\n").stdout.split()
    assert out[0] == "True", out
