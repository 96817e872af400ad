"""The type stub (vetchdb.pyi beside the module) describes the module as it is.

mypy's stubtest compares the stub with the built module: every class, method, property and
module attribute on one side must be on the other, with the same parameter names, kinds and
defaults (the methods carry text signatures). It cannot see types, so the second test calls every
method and property the stub declares and checks each value returned against the stub's return
annotation, TypedDict keys and their order included."""
import collections.abc
import os
import pathlib
import subprocess
import sys
import types
import typing
import uuid
from unittest import mock

import pytest

import vetchdb

MODULE_DIR = pathlib.Path(vetchdb.__file__).resolve().parent
STUB = MODULE_DIR / "vetchdb.pyi"


def test_stubtest_finds_no_difference(tmp_path):
    # stubtest reads the stub beside the module under test: a build folder is named on MYPYPATH;
    # an installed module's site-packages (which mypy refuses on MYPYPATH) is searched by mypy
    # itself, through the vetchdb/py.typed marker installed with the stub.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(MODULE_DIR), os.environ.get("PYTHONPATH")])))
    if "site-packages" not in MODULE_DIR.parts:
        env["MYPYPATH"] = str(MODULE_DIR)
    proc = subprocess.run([sys.executable, "-m", "mypy.stubtest", "--concise", "vetchdb"],
                          capture_output=True, text=True, env=env, timeout=600, cwd=tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr


# ---- return values against the stub's annotations ----------------------------------------------

def stub_namespace():
    """The stub executed as a Python module of its own, its annotations left as texts for
    get_type_hints (a TypedDict resolves them in the module it was made in)."""
    module = types.ModuleType("vetchdb_stub_under_test")
    sys.modules[module.__name__] = module
    # typing.type_check_only exists for type checkers only: lent to typing while the stub runs.
    with mock.patch.object(typing, "type_check_only", lambda declared: declared, create=True):
        exec(compile("from __future__ import annotations\n" + STUB.read_text(), str(STUB), "exec"), module.__dict__)
    return module.__dict__


STUB_NS = stub_namespace()
STUB_CLASSES = [name for name in STUB_NS["__all__"] if isinstance(STUB_NS.get(name), type)]


def stub_members(class_name):
    """The public methods and properties the stub gives a class (dunders it spells out included)."""
    cls = STUB_NS[class_name]
    return {name for name, value in vars(cls).items()
            if (not name.startswith("_") or name in ("__enter__", "__exit__", "__len__", "__getitem__", "__iter__"))
            and (callable(value) or isinstance(value, (property, staticmethod)))}


def return_hint(class_name, member):
    value = vars(STUB_NS[class_name])[member]
    function = value.fget if isinstance(value, property) else getattr(value, "__func__", value)
    return typing.get_type_hints(function, globalns=STUB_NS)["return"]


def mismatch(value, hint, owner):
    """None when `value` conforms to `hint`, else why not."""
    origin, args = typing.get_origin(hint), typing.get_args(hint)
    if hint is typing.Any:
        return None
    if hint is None or hint is type(None):
        return None if value is None else f"{value!r} is not None"
    if hint is typing.Self:
        hint = getattr(vetchdb, owner)
    if origin in (typing.Union, types.UnionType):
        reasons = [mismatch(value, arm, owner) for arm in args]
        return None if None in reasons else f"{value!r} matches no arm of {hint}: {reasons}"
    if origin is typing.Literal:
        return None if value in args and type(value) in {type(a) for a in args} else f"{value!r} not in {args}"
    if typing.is_typeddict(hint):
        if not isinstance(value, dict):
            return f"{value!r} is not a dict"
        fields = typing.get_type_hints(hint)
        if list(value) != list(fields):
            return f"keys {list(value)} differ from {hint.__name__}'s {list(fields)}"
        for key, field in fields.items():
            if (why := mismatch(value[key], field, owner)) is not None:
                return f"[{key!r}]: {why}"
        return None
    if origin is list:
        if not isinstance(value, list):
            return f"{value!r} is not a list"
        return next((f"[{i}]: {why}" for i, item in enumerate(value)
                     if (why := mismatch(item, args[0], owner)) is not None), None)
    if origin is dict:
        if not isinstance(value, dict):
            return f"{value!r} is not a dict"
        return next((f"[{key!r}]: {why}" for key, item in value.items()
                     if (why := mismatch(key, args[0], owner) or mismatch(item, args[1], owner)) is not None), None)
    if origin is tuple:
        if not isinstance(value, tuple) or len(value) != len(args):
            return f"{value!r} is not a tuple of {len(args)}"
        return next((f"[{i}]: {why}" for i, (item, arg) in enumerate(zip(value, args))
                     if (why := mismatch(item, arg, owner)) is not None), None)
    if origin is collections.abc.Iterator:
        if not isinstance(value, collections.abc.Iterator):
            return f"{value!r} is not an iterator"
        return next((f"item {i}: {why}" for i, item in enumerate(value)
                     if (why := mismatch(item, args[0], owner)) is not None), None)
    if isinstance(hint, type) and hint.__name__ in STUB_CLASSES and STUB_NS.get(hint.__name__) is hint:
        hint = getattr(vetchdb, hint.__name__)
    if hint is int and isinstance(value, bool):
        return f"{value!r} is a bool, not an int"
    return None if isinstance(value, hint) else f"{value!r} is not a {hint}"


class Checker:
    def __init__(self):
        self.seen = set()

    def __call__(self, qualname, value):
        owner, member = qualname.split(".")
        why = mismatch(value, return_hint(owner, member), owner)
        assert why is None, f"{qualname} returned what its stub does not say: {why}"
        self.seen.add(qualname)
        return value

    def result(self, result):
        """Every attribute of a VtqlResult, and its sequence protocol."""
        for name in ("kind", "summary", "query", "write", "explain", "profile", "message"):
            self(f"VtqlResult.{name}", getattr(result, name))
        self("VtqlResult.__len__", len(result))
        self("VtqlResult.__iter__", iter(result))
        if len(result):
            self("VtqlResult.__getitem__", result[0])
        if result.query is not None:
            query = result.query
            self("QueryResult.columns", query.columns)
            self("QueryResult.__len__", len(query))
            self("QueryResult.__iter__", iter(query))
            if len(query):
                self("QueryResult.__getitem__", query[0])
        if result.profile is not None:
            for name in ("plan", "statement_type", "execution_ms", "rows_returned", "columns", "path_query",
                         "path_metrics"):
                self(f"ProfileResult.{name}", getattr(result.profile, name))
        return result


TURTLE = """@prefix : <http://example.org/z#> .
@prefix owl: <http://www.w3.org/2002/07/owl#> .
@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .
:Animal a owl:Class .
:Dog a owl:Class ; rdfs:subClassOf :Animal .
:rex a :Dog ; :name "Rex" .
:tom a :Dog .
"""

SHAPES = """@prefix : <http://example.org/z#> .
@prefix sh: <http://www.w3.org/ns/shacl#> .
:Named a sh:NodeShape ; sh:targetClass :Dog ; sh:property [ sh:path :name ; sh:minCount 1 ] .
"""


def test_every_value_returned_matches_the_stub(tmp_path):
    check = Checker()
    assert isinstance(vetchdb.__version__, str) and isinstance(vetchdb.__author__, str)

    path = str(tmp_path / "db")
    with check("Graph.open", vetchdb.Graph.open(path)) as graph:
        check("Graph.__enter__", graph.__enter__())
    check("Graph.open_with_profile", vetchdb.Graph.open_with_profile(path, "mobile")).close()
    check("Graph.open_with_options", vetchdb.Graph.open_with_options(path)).close()
    check("Graph.in_memory_with_profile", vetchdb.Graph.in_memory_with_profile()).close()
    check("Graph.in_memory_with_options", vetchdb.Graph.in_memory_with_options()).close()

    graph = check("Graph.in_memory", vetchdb.Graph.in_memory())
    add = check.result(check("Graph.execute_vtql", graph.execute_vtql(
        "ADD (a:Doc {slug: 'a', body: 'graph notes'})-[:NEXT {w: 2}]->(b:Doc {slug: 'b', body: 'vector notes'})")))
    a, b = add.write["created_ids"]
    check("Graph.create_index", graph.create_index("Doc", "body", "fulltext", analyzer={"language": "english"}))
    check("Graph.describe_index", graph.describe_index("Doc_body"))
    check("Graph.describe_index", graph.describe_index("nothing"))
    check.result(graph.execute_vtql("CREATE INDEX ON Doc(slug)"))
    check("Graph.list_indexes", graph.list_indexes())
    check("Graph.drop_index", graph.drop_index("Doc_slug"))
    for statement in ["FIND n.slug FROM (n:Doc) ORDER BY n.slug", "FIND n FROM (n:Nothing)",
                      "EXPLAIN FIND n FROM (n:Doc)", "PROFILE FIND n.slug FROM (n:Doc)",
                      "PROFILE FIND b.slug FROM (a:Doc)-[:NEXT]->(b:Doc)", "SKETCH s = ADD (n)",
                      f"FIND n.slug FROM (n:Doc) EXPORT csv WITH path = '{tmp_path / 'rows.csv'}'"]:
        check.result(graph.execute_vtql(statement))

    tx = check("Graph.begin_transaction", graph.begin_transaction("serializable"))
    c = check("Transaction.add_node", tx.add_node("Doc", {"slug": "c", "body": "storage notes", "n": [1, {"x": None}]}))
    check("Transaction.add_edge", tx.add_edge(b, c, "NEXT", {"w": 3}))
    check("Transaction.commit", tx.commit())
    tx = graph.begin_transaction()
    check("Transaction.rollback", tx.rollback())

    with check("Graph.bulk_loader", graph.bulk_loader(10)) as loader:
        check("BulkLoader.__enter__", loader.__enter__())
        first = check("BulkLoader.add_node", loader.add_node("Reading", {"v": 1.5}))
        check("BulkLoader.add_edge", loader.add_edge(first, first, "SELF"))
    check("BulkLoader.__exit__", loader.__exit__(None, None, None))
    loader = graph.bulk_loader(10)
    check("BulkLoader.finish", loader.finish())

    for name in ("get_labels", "get_edge_types", "get_schema", "node_count", "rebuild_schema", "get_stats",
                 "edges_to_arrow", "export_turtle", "rdf_prefixes"):
        check(f"Graph.{name}", getattr(graph, name)())
    check("Graph.get_label_properties", graph.get_label_properties("Doc"))
    check("Graph.get_label_count", graph.get_label_count("Doc"))
    check("Graph.get_edge_type_properties", graph.get_edge_type_properties("NEXT"))
    check("Graph.get_edge_type_count", graph.get_edge_type_count("NEXT"))

    edge = graph.execute_vtql("FIND r.id FROM (x:Doc)-[r:NEXT]->(y:Doc) WHERE x.slug = 'a'")[0]["r.id"]
    check("Graph.add_node_embedding", graph.add_node_embedding(a, [1.0, 0.0], "m"))
    check("Graph.add_node_embedding", graph.add_node_embedding(b, (0.0, 1.0), "m"))
    check("Graph.add_edge_embedding", graph.add_edge_embedding(edge, [0.5, 0.5], "e"))
    check("Graph.add_path_reference_embedding", graph.add_path_reference_embedding("ref", "m", "e", [1.0] * 8))
    check("Graph.get_node_embedding", graph.get_node_embedding(a, "m"))
    check("Graph.knn_nodes", graph.knn_nodes([1.0, 0.1], 2, "m"))
    check("Graph.search_hybrid", graph.search_hybrid(text="notes", vector=[1.0, 0.0], model="m", k=3))
    check("Graph.search_hybrid_explain", graph.search_hybrid_explain(text="notes", k=2, label="Doc"))
    check("Graph.search_hybrid_explain", graph.search_hybrid_explain(vector=[1.0, 0.0], model="m", k=2))
    check("Graph.upsert", graph.upsert("Doc", "slug", {"slug": "d", "body": "more"}, vector=[0.0, 1.0], model="m",
                                       links=[{"type": "NEXT", "target_label": "Doc", "target_key": "slug",
                                               "target_key_value": "a"}]))
    check("Graph.upsert_many", graph.upsert_many([{"label": "Doc", "key": "slug", "props": {"slug": "d"}}]))
    check("Graph.delete", graph.delete("Doc", "slug", "d"))
    check("Graph.delete", graph.delete("Doc", "slug", "d"))

    check("Graph.import_turtle", graph.import_turtle(TURTLE))
    check("Graph.export_owl_file", graph.export_owl_file(str(tmp_path / "out.ttl")))
    check("Graph.validate_shapes", graph.validate_shapes(SHAPES))
    check("Graph.to_arrow", graph.to_arrow())
    check("Graph.to_arrow", graph.to_arrow("Doc"))
    check("Graph.to_arrow_complete", graph.to_arrow_complete())
    check("Graph.__exit__", graph.__exit__(None, None, None))
    check("Graph.close", graph.close())

    reasoner = vetchdb.ELReasoner()
    animal, dog, pet, owned, role = (str(uuid.UUID(int=i)) for i in range(1, 6))
    for class_id in (animal, dog, pet, owned):
        check("ELReasoner.register_class", reasoner.register_class(class_id, "C"))
    check("ELReasoner.assert_conjunction", reasoner.assert_conjunction(animal, owned, pet))
    check("ELReasoner.assert_subclass", reasoner.assert_subclass(dog, animal))
    check("ELReasoner.assert_existential", reasoner.assert_existential(dog, "has", owned))
    check("ELReasoner.assert_existential_domain", reasoner.assert_existential_domain("has", owned, pet))
    check("ELReasoner.assert_subclass", reasoner.assert_subclass(dog, owned))
    check("ELReasoner.classify_all", reasoner.classify_all())
    check("ELReasoner.is_subclass_of", reasoner.is_subclass_of(dog, pet))
    check("ELReasoner.superclasses", reasoner.superclasses(dog))
    check("ELReasoner.subclasses", reasoner.subclasses(animal))
    check("ELReasoner.axiom_count", reasoner.axiom_count())
    check("ELReasoner.derived_count", reasoner.derived_count())
    inferences = check("ELReasoner.derived_inferences", reasoner.derived_inferences())
    assert inferences, "the reasoner derived nothing, so Inference went unchecked"
    for name in ("sub", "super_class", "rule", "to_dict"):
        value = getattr(inferences[0], name)
        check(f"Inference.{name}", value() if name == "to_dict" else value)

    declared = {f"{cls}.{member}" for cls in STUB_CLASSES for member in stub_members(cls)}
    assert declared - check.seen == set(), "the stub declares members this test never called"
