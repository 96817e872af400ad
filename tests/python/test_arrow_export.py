"""Arrow IPC streams of nodes and edges, opened with pyarrow.

The three exports (to_arrow, edges_to_arrow, to_arrow_complete) are C++ functions returning
stream bytes; until the Python methods wrap them, the test tool `arrow-export` (built with the
tests, beside the module's build directory in tools/) fills an in-memory graph and writes their
streams to files. pyarrow is the oracle: every stream must open with a standard reader and hold
exactly one batch whose schema and values match the rules, also on seeded random graphs checked
against a small Python model of those rules.
"""
import decimal
import json
import math
import os
import pathlib
import random
import subprocess
import uuid

import pytest

pa = pytest.importorskip("pyarrow")
import pyarrow.ipc  # noqa: E402


def _find_tool():
    explicit = os.environ.get("VETCH_ARROW_EXPORT_TOOL")
    if explicit:
        return explicit
    for entry in os.environ.get("PYTHONPATH", "").split(os.pathsep):
        if entry:
            candidate = pathlib.Path(entry).parent / "tools" / "arrow-export"
            if candidate.exists():
                return str(candidate)
    return None


TOOL = _find_tool()
pytestmark = pytest.mark.skipif(TOOL is None, reason="arrow-export tool not built (VETCH_BUILD_TESTS=ON)")


class Session:
    """One tool process: one in-memory graph, commands in, one answer per command out."""

    def __init__(self, tmp_path):
        self.tmp = tmp_path
        self.commands = []
        self.count = 0

    def nodes(self, nodes):
        self.commands.append({"nodes": nodes})

    def edges(self, edges):
        self.commands.append({"edges": edges})

    def _file(self):
        self.count += 1
        return str(self.tmp / f"s{self.count}.arrow")

    def run(self, command):
        """Runs the queued loads plus `command`; returns the answer of `command`."""
        lines = "\n".join(json.dumps(c) for c in self.commands + [command]) + "\n"
        proc = subprocess.run([TOOL], input=lines, capture_output=True, text=True, timeout=300)
        assert proc.returncode == 0, proc.stderr
        answers = [json.loads(line) for line in proc.stdout.splitlines()]
        assert all(a == {"ok": True} for a in answers[:-1]), answers
        return answers[-1]

    def to_arrow(self, label=None):
        out = self._file()
        return self._result(self.run({"to_arrow": {"label": label, "out": out}}), out)

    def edges_to_arrow(self):
        out = self._file()
        return self._result(self.run({"edges_to_arrow": {"out": out}}), out)

    def to_arrow_complete(self, label=None):
        outs = [self._file(), self._file()]
        answer = self.run({"to_arrow_complete": {"label": label, "out": outs}})
        if "error" in answer:
            return answer
        return tuple(read_stream(o) for o in outs)

    @staticmethod
    def _result(answer, out):
        return answer if "error" in answer else read_stream(out)


def read_stream(path):
    """The one batch of a stream, as a pyarrow Table (fails when there is not exactly one)."""
    data = pathlib.Path(path).read_bytes()
    reader = pa.ipc.open_stream(data)
    batches = list(reader)
    assert len(batches) == 1
    return pa.Table.from_batches(batches, schema=reader.schema)


def schema_of(table):
    return [(f.name, str(f.type), f.nullable) for f in table.schema]


# ---- value encoding for the tool and the Python model of the conversions ----

def tagged(value):
    kind, payload = value
    if kind == "null":
        return ["null"]
    if kind == "float":
        return ["float", repr(payload)]
    if kind == "bytes":
        return ["bytes", payload.hex()]
    if kind == "list":
        return ["list", [tagged(v) for v in payload]]
    if kind == "object":
        return ["object", [[k, tagged(v)] for k, v in payload]]
    return [kind, payload]


def float_text(x):
    if math.isnan(x):
        return "NaN"
    if math.isinf(x):
        return "inf" if x > 0 else "-inf"
    text = format(decimal.Decimal(repr(x)), "f")
    if "." in text:
        text = text.rstrip("0").rstrip(".")
    return text


def value_text(value):
    kind, payload = value
    return {
        "null": lambda: "null",
        "bool": lambda: "true" if payload else "false",
        "int": lambda: str(payload),
        "float": lambda: float_text(payload),
        "str": lambda: payload,
        "bytes": lambda: f"<bytes:{len(payload)}>",
        "list": lambda: "<complex>",
        "object": lambda: "<complex>",
    }[kind]()


ARROW_OF = {"str": "string", "int": "int64", "float": "double", "bool": "bool"}


def model_node_table(nodes):
    """(schema, rows) of the node table with property columns, nodes in ascending id order."""
    kinds = {}
    for node in nodes:
        for name, (kind, _) in node["props"].items():
            if kind in ARROW_OF:
                kinds[name] = kind if kinds.get(name, kind) == kind else "mixed"
    names = sorted(kinds, key=lambda n: n.encode())
    schema = [("id", "string", False), ("label", "string", False)]
    schema += [(n, ARROW_OF.get(kinds[n], "string"), True) for n in names]
    rows = []
    for node in sorted(nodes, key=lambda n: n["id"]):
        row = {"id": node["id"], "label": node["label"]}
        for name in names:
            value = node["props"].get(name)
            kind = kinds[name]
            if value is None:
                row[name] = None
            elif kind in ("str", "mixed"):
                row[name] = value_text(value)
            else:
                row[name] = value[1] if value[0] == kind else None
        rows.append(row)
    return schema, rows


def model_edge_table(edges):
    names = sorted({n for e in edges for n in e["props"]}, key=lambda n: n.encode())
    schema = [(c, "string", False) for c in ("id", "source", "target", "edge_type")]
    schema += [(n, "string", True) for n in names]
    rows = []
    for edge in sorted(edges, key=lambda e: e["id"]):
        row = {"id": edge["id"], "source": edge["source"], "target": edge["target"], "edge_type": edge["type"]}
        for name in names:
            value = edge["props"].get(name)
            row[name] = None if value is None else value_text(value)
        rows.append(row)
    return schema, rows


def comparable(rows):
    """Rows with NaN made comparable (NaN != NaN) and -0.0 told apart from 0.0."""
    def fix(v):
        return ("float", repr(v)) if isinstance(v, float) else v
    return [{k: fix(v) for k, v in row.items()} for row in rows]


def wire_nodes(nodes):
    return [{"id": n["id"], "label": n["label"], "props": {k: tagged(v) for k, v in n["props"].items()}}
            for n in nodes]


def wire_edges(edges):
    return [{"id": e["id"], "source": e["source"], "target": e["target"], "type": e["type"],
             "props": {k: tagged(v) for k, v in e["props"].items()}} for e in edges]


# ---- the fixtures F1 and F2 ----

def person(name, age, city):
    return {"id": str(uuid.uuid4()), "label": "Person",
            "props": {"name": ("str", name), "age": age, "city": ("str", city)}}


@pytest.fixture
def f1f2(tmp_path):
    ann = person("Ann", ("int", 30), "Oslo")
    bob = person("Bob", ("int", 25), "Rome")
    cid = person("Cid", ("float", 41.5), "Oslo")
    dee = person("Dee", ("float", 30.0), "Rome")
    nodes = [ann, bob, cid, dee]
    edges = [
        {"id": str(uuid.uuid4()), "source": ann["id"], "target": bob["id"], "type": "KNOWS", "props": {"w": ("int", 2)}},
        {"id": str(uuid.uuid4()), "source": bob["id"], "target": cid["id"], "type": "KNOWS", "props": {"w": ("int", 3)}},
    ]
    session = Session(tmp_path)
    session.nodes(wire_nodes(nodes))
    session.edges(wire_edges(edges))
    return session, nodes, edges


def test_to_arrow_summary_and_label_table(f1f2):
    session, nodes, _ = f1f2
    summary = session.to_arrow()
    assert schema_of(summary) == [("id", "string", False), ("label", "string", False), ("property_count", "int64", False)]
    assert summary.num_rows == 4
    assert summary.column("property_count").to_pylist() == [3, 3, 3, 3]

    people = session.to_arrow("Person")
    assert schema_of(people) == [("id", "string", False), ("label", "string", False), ("age", "string", True),
                                 ("city", "string", True), ("name", "string", True)]
    by_id = sorted(nodes, key=lambda n: n["id"])
    assert people.column("id").to_pylist() == [n["id"] for n in by_id]  # ascending id, not insertion order
    ages = dict(zip(people.column("name").to_pylist(), people.column("age").to_pylist()))
    assert ages == {"Ann": "30", "Bob": "25", "Cid": "41.5", "Dee": "30"}


def test_edges_to_arrow(f1f2):
    session, nodes, edges = f1f2
    table = session.edges_to_arrow()
    assert schema_of(table) == [("id", "string", False), ("source", "string", False), ("target", "string", False),
                                ("edge_type", "string", False), ("w", "string", True)]
    rows = sorted(table.to_pylist(), key=lambda r: r["w"])
    assert [r["w"] for r in rows] == ["2", "3"]
    assert rows[0]["source"] == nodes[0]["id"] and rows[0]["target"] == nodes[1]["id"]
    assert {r["edge_type"] for r in rows} == {"KNOWS"}


def test_to_arrow_complete(f1f2):
    session, nodes, _ = f1f2
    node_table, edge_table = session.to_arrow_complete()
    assert [f.name for f in node_table.schema] == ["id", "label", "age", "city", "name"]
    assert node_table.num_rows == 4 and edge_table.num_rows == 2
    # A label restricts the nodes, never the edges.
    session.nodes(wire_nodes([{"id": str(uuid.uuid4()), "label": "City", "props": {"name": ("str", "Oslo")}}]))
    cities, all_edges = session.to_arrow_complete("City")
    assert cities.column("label").to_pylist() == ["City"] and all_edges.num_rows == 2


def test_edge_property_columns_in_byte_order(tmp_path):
    session = Session(tmp_path)
    a, b = str(uuid.uuid4()), str(uuid.uuid4())
    session.nodes(wire_nodes([{"id": a, "label": "N", "props": {}}, {"id": b, "label": "N", "props": {}}]))
    session.edges(wire_edges([
        {"id": str(uuid.uuid4()), "source": a, "target": b, "type": "R",
         "props": {"b": ("int", 1), "a": ("float", 2.0), "B": ("object", [("k", ("int", 1))])}},
        {"id": str(uuid.uuid4()), "source": b, "target": a, "type": "R", "props": {}},
    ]))
    table = session.edges_to_arrow()
    assert [f.name for f in table.schema][4:] == ["B", "a", "b"]
    rows = sorted(table.to_pylist(), key=lambda r: r["b"] is None)
    assert (rows[0]["B"], rows[0]["a"], rows[0]["b"]) == ("<complex>", "2", "1")
    assert (rows[1]["B"], rows[1]["a"], rows[1]["b"]) == (None, None, None)


def test_errors(tmp_path):
    empty = Session(tmp_path)
    assert empty.to_arrow() == {"error": "Cannot convert empty node list to Arrow", "type": "RuntimeError"}
    assert empty.to_arrow("Person") == {"error": "No nodes to export", "type": "RuntimeError"}
    assert empty.edges_to_arrow() == {"error": "No edges to export", "type": "ValueError"}
    assert empty.to_arrow_complete() == {"error": "No nodes to export", "type": "RuntimeError"}

    lonely = Session(tmp_path)
    lonely.nodes(wire_nodes([{"id": str(uuid.uuid4()), "label": "Person", "props": {"x": ("int", 1)}}]))
    assert lonely.to_arrow("person") == {"error": "No nodes found with label 'person'", "type": "RuntimeError"}
    assert lonely.to_arrow_complete("person") == {"error": "No nodes to export", "type": "RuntimeError"}
    assert lonely.edges_to_arrow() == {"error": "No edges to export", "type": "ValueError"}
    nodes, edges = lonely.to_arrow_complete()
    assert nodes.num_rows == 1
    assert edges.num_rows == 0
    assert schema_of(edges) == [(c, "string", False) for c in ("id", "source", "target", "edge_type")]


# ---- differential: random graphs against the model ----

NAMES = ["a", "B", "b", "ab", "Ä", "x_1", "flag", "n", "f", "z"]


def random_value(rng, name):
    # Some names keep one kind so that typed columns appear; the rest mix every kind.
    if name == "flag":
        return ("bool", rng.random() < 0.5)
    if name == "n":
        return ("int", rng.choice([0, -1, 2**63 - 1, -2**63, rng.randrange(-1000, 1000)]))
    if name == "f":
        return ("float", rng.choice([0.5, -0.0, 1e21, 1e-7, float("nan"), float("inf"), rng.uniform(-1e6, 1e6)]))
    kind = rng.choice(["null", "bool", "int", "float", "str", "bytes", "list", "object"])
    if kind == "null":
        return ("null", None)
    if kind == "bool":
        return ("bool", rng.random() < 0.5)
    if kind == "int":
        return ("int", rng.randrange(-10**12, 10**12))
    if kind == "float":
        return ("float", rng.choice([float("-inf"), 2.0, 0.1, 123456.789e3, rng.uniform(-1, 1)]))
    if kind == "str":
        return ("str", rng.choice(["", "x", "héllo", "a,b", "line\nbreak", "😀"]))
    if kind == "bytes":
        return ("bytes", bytes(rng.randrange(256) for _ in range(rng.randrange(5))))
    if kind == "list":
        return ("list", [("int", 1)])
    return ("object", [("k", ("str", "v"))])


def random_graph(seed):
    rng = random.Random(seed)
    labels = ["Person", "City", "Thing"]
    nodes = []
    for _ in range(rng.randrange(40, 90)):
        props = {}
        for name in rng.sample(NAMES, rng.randrange(0, len(NAMES))):
            props[name] = random_value(rng, name)
        nodes.append({"id": str(uuid.UUID(int=rng.getrandbits(128), version=4)), "label": rng.choice(labels),
                      "props": props})
    edges = []
    for _ in range(rng.randrange(1, 40)):
        props = {name: random_value(rng, name) for name in rng.sample(NAMES, rng.randrange(0, 4))}
        edges.append({"id": str(uuid.UUID(int=rng.getrandbits(128), version=4)),
                      "source": rng.choice(nodes)["id"], "target": rng.choice(nodes)["id"],
                      "type": rng.choice(["R", "KNOWS", ""]), "props": props})
    return nodes, edges


@pytest.mark.parametrize("seed", range(6))
def test_random_graphs_match_the_model(tmp_path, seed):
    nodes, edges = random_graph(seed)
    session = Session(tmp_path)
    session.nodes(wire_nodes(nodes))
    session.edges(wire_edges(edges))

    for label in (None, "Person"):
        selected = [n for n in nodes if label is None or n["label"] == label]
        node_table, edge_table = session.to_arrow_complete(label)
        schema, rows = model_node_table(selected)
        assert schema_of(node_table) == schema
        assert comparable(node_table.to_pylist()) == comparable(rows)
        schema, rows = model_edge_table(edges)
        assert schema_of(edge_table) == schema
        assert edge_table.to_pylist() == rows

    people = [n for n in nodes if n["label"] == "Person"]
    schema, rows = model_node_table(people)
    table = session.to_arrow("Person")
    assert schema_of(table) == schema
    assert comparable(table.to_pylist()) == comparable(rows)
    # More than eight booleans in one column: the bit-packing crosses bytes.
    assert sum(1 for n in nodes if "flag" in n["props"]) > 8

    summary = session.to_arrow()
    expected = [{"id": n["id"], "label": n["label"], "property_count": len(n["props"])}
                for n in sorted(nodes, key=lambda n: n["id"])]
    assert summary.to_pylist() == expected
