"""Deeply nested and very long inputs: each either works or fails with a clear error, and none
may overflow the stack (which would kill the interpreter). Every case runs in a child process,
on the main thread and on Python threads with small stacks (threading.stack_size), down to the
128 KiB a program may give its threads."""
import json
import pathlib

import pytest

N = 100_000  # far past every nesting bound; long chains stay quick at this length

PREFIXES = ("@prefix ex: <http://example.org/> .\n@prefix sh: <http://www.w3.org/ns/shacl#> .\n"
            "@prefix rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
            "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n@prefix owl: <http://www.w3.org/2002/07/owl#> .\n")

FIND = "find n.x from (n) where "
SHAPE_ON_A = "ex:S0 a sh:NodeShape ; sh:targetNode ex:a .\n"

# name -> (body run with `g` an in-memory graph holding (:T {x: 1}) and `n` = N; its value is
# printed), expected output: a result, or "error: <start of the message>")
CASES = {
    "vtql parentheses": ("g.execute_vtql(FIND + '(' * n + 'n.x = 1' + ')' * n)",
                         "error: Query parse error: "),
    "vtql parentheses within the bound": ("len(list(g.execute_vtql(FIND + '(' * 12 + 'n.x = 1' + ')' * 12)))", 1),
    "vtql NOT chain": ("g.execute_vtql(FIND + 'NOT ' * n + 'n.x = 1')", "error: Query parse error: "),
    "vtql unary minus chain": ("g.execute_vtql(FIND + 'n.x = ' + '-' * n + '1')", "error: Query parse error: "),
    "vtql nested list literal": ("g.execute_vtql(FIND + 'n.x = ' + '[' * n + '1' + ']' * n)",
                                 "error: Query parse error: "),
    "vtql nested map literal": ("g.execute_vtql(FIND + 'n.x = ' + '{a: ' * n + '1' + '}' * n)",
                                "error: Query parse error: "),
    "vtql AND chain": ("len(list(g.execute_vtql(FIND + ' AND '.join(['n.x = 1'] * n))))", 1),
    "vtql OR chain": ("len(list(g.execute_vtql(FIND + ' OR '.join(['n.x = 2'] * n + ['n.x = 1']))))", 1),
    "vtql sum chain": ("[r['n.x'] for r in g.execute_vtql(FIND + 'n.x * ' + str(n) + ' = ' + ' + '.join(['1'] * n))]",
                       [1]),
    "vtql hop chain": ("len(list(g.execute_vtql('match (a)' + '-[:E]->()' * n + ' return a')))",
                       "error: Query parse error: "),
    "turtle nested collections": ("g.import_turtle(PREFIXES + 'ex:s ex:p ' + '( ' * n + ')' * n + ' .')",
                                  "error: RDF parse error: "),
    "turtle nested blank nodes": ("g.import_turtle(PREFIXES + 'ex:s ex:p ' + '[ ex:p ' * n + 'ex:o' + ' ]' * n + ' .')",
                                  "error: RDF parse error: "),
    "turtle collections at the bound": (
        "g.import_turtle(PREFIXES + 'ex:s ex:p ' + '( ' * 256 + ')' * 256 + ' .')['edges_created'] > 0", True),
    "rdf list as triples": (
        "g.import_turtle(PREFIXES + 'ex:s ex:p _:l0 .\\n' + ''.join("
        "f'_:l{i} rdf:first ex:e{i} ; rdf:rest _:l{i + 1} .\\n' for i in range(n)) + f'_:l{n} rdf:rest rdf:nil .')"
        "['warnings'] is not None and 'ex:s ex:p' in g.export_turtle()[0]", True),
    "subclass chain": ("g.import_turtle(PREFIXES + ''.join(f'ex:C{i} rdfs:subClassOf ex:C{i + 1} .\\n' for i in range(n))"
                       " + 'ex:i a ex:C0 .')['subclass_edges_added']", N),
    "shacl sh:node chain": ("g.validate_shapes(PREFIXES + SHAPE_ON_A + ''.join(f'ex:S{i} sh:node ex:S{i + 1} .\\n'"
                            " for i in range(n)))['conforms']", True),
    "shacl sh:node cycle": ("g.validate_shapes(PREFIXES + SHAPE_ON_A + 'ex:S0 sh:node ex:S0 .')['conforms']", True),
    "shacl sh:and chain": ("g.validate_shapes(PREFIXES + SHAPE_ON_A + ''.join(f'ex:S{i} sh:and ( ex:S{i + 1} ) .\\n'"
                           " for i in range(n)))['conforms']", True),
    "shacl sh:not chain": ("g.validate_shapes(PREFIXES + SHAPE_ON_A + ''.join(f'ex:S{i} sh:not ex:S{i + 1} .\\n'"
                           " for i in range(n)))['conforms']", True),
    "shacl nested inverse paths": (
        "g.validate_shapes(PREFIXES + 'ex:S0 a sh:NodeShape ; sh:targetNode ex:a ; sh:property [ sh:path _:p0 ;"
        " sh:minCount 1 ] .\\n' + ''.join(f'_:p{i} sh:inversePath _:p{i + 1} .\\n' for i in range(n))"
        " + f'_:p{n} sh:zeroOrMorePath ex:q .')['shapes']", 1),
    "shacl nested sequence paths": (
        "g.validate_shapes(PREFIXES + 'ex:S0 a sh:NodeShape ; sh:targetNode ex:a ; sh:property [ sh:path _:p0 ;"
        " sh:minCount 1 ] .\\n' + ''.join(f'_:p{i} rdf:first _:p{i + 1} ; rdf:rest rdf:nil .\\n' for i in range(n))"
        " + f'_:p{n} sh:alternativePath ( ex:q ) .')['shapes']", 1),
    "full-text query parentheses": (
        "(g.create_index('T', 'body', 'fulltext'), g.search_hybrid(text='(' * n + 'hello' + ')' * n))",
        "error: Index error: "),
    "python list cycle": ("(lambda a: (a.append(a), g.begin_transaction().add_node('T', {'v': a})))([])",
                          "error: property value nested deeper than 1000 levels"),
    "nested value ordered, distinct and grouped": (
        "(lambda v: (g.upsert('T', 'k', {'k': 1, 'v': v}), g.upsert('T', 'k', {'k': 2, 'v': v}),"
        " [[r['n.v'] == v for r in g.execute_vtql('find ' + q + ' from (n:T) where n.k >= 1' + tail)]"
        " for q, tail in (('n.v', ' order by n.v'), ('distinct n.v', ''))],"
        " [r['count'] for r in g.execute_vtql('find n.v, count(*) from (n:T) where n.k >= 1 group by n.v')]))"
        "(NEST(100))[2:]", [[[True, True], [True]], [2]]),
    "nested value past the log's bound": ("g.upsert('T', 'k', {'k': 1, 'v': NEST(999)})",
                                          "error: Serialization error: "),
    "nested dicts past the log's bound": (
        "(lambda tx: (tx.add_node('T', {'v': NEST(999, dicts=True)}), tx.commit()))(g.begin_transaction())",
        "error: Serialization error: "),
}

CHILD = """
import json, sys, threading
import vetchdb
PREFIXES, FIND, SHAPE_ON_A, n = {prefixes!r}, {find!r}, {shape!r}, {n}

def NEST(depth, dicts=False):
    v = 1
    for _ in range(depth):
        v = {{"k": v}} if dicts else [v]
    return v

def run():
    g = vetchdb.Graph.in_memory()
    tx = g.begin_transaction()
    tx.add_node("T", {{"x": 1}})
    tx.commit()
    try:
        out = {body}
    except Exception as e:
        out = "error: " + str(e)
    print(json.dumps(list(out) if isinstance(out, tuple) else out if isinstance(out, (bool, int, list, str)) else repr(out)))

if {stack_kib}:
    threading.stack_size({stack_kib} * 1024)
    t = threading.Thread(target=run)
    t.start()
    t.join()
else:
    run()
"""


# The full-text query grammar recurses once per parenthesis: its instrumented frames overflow
# even a 1 MiB thread.
SANITIZED_OVERFLOWS = {"full-text query parentheses"}


# Instrumented frames are several times larger, and the storage codec (MessagePack decode) and
# the value type's copies still recurse once per level: 128 and 256 KiB threads are too small for
# them under a sanitizer (1 MiB holds them).
SANITIZED_FRAMES = "instrumented frames of the per-level recursion left in storage overflow this stack"


@pytest.mark.parametrize("stack_kib", [
    pytest.param(0, id="main"),
    pytest.param(128, id="thread-128KiB", marks=[pytest.mark.not_under_address_sanitizer(SANITIZED_FRAMES),
                                                 pytest.mark.not_under_thread_sanitizer(SANITIZED_FRAMES)]),
    pytest.param(256, id="thread-256KiB", marks=[pytest.mark.not_under_address_sanitizer(SANITIZED_FRAMES),
                                                 pytest.mark.not_under_thread_sanitizer(SANITIZED_FRAMES)]),
    pytest.param(1024, id="thread-1MiB"),
])
@pytest.mark.parametrize("name", [
    pytest.param(name, marks=[pytest.mark.not_under_address_sanitizer("the query grammar overflows instrumented"),
                              pytest.mark.not_under_thread_sanitizer("the query grammar overflows instrumented")])
    if name in SANITIZED_OVERFLOWS else name
    for name in CASES])
def test_deep_input_is_handled_or_refused(python_child, name, stack_kib):
    body, expected = CASES[name]
    proc = python_child(CHILD.format(prefixes=PREFIXES, find=FIND, shape=SHAPE_ON_A, n=N, body=body,
                                     stack_kib=stack_kib))
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    if isinstance(expected, str) and expected.startswith("error: "):
        assert isinstance(out, str) and out.startswith(expected), out
    else:
        assert out == expected


# The engine's own files are rebuilt from the stored nodes; the analyzer file says how, so a
# damaged one refuses the open.
@pytest.mark.parametrize("file_name, message", [
    ("meta.json", None),
    ("analyzer.json", "Index error: .* is not a valid analyzer: recursion limit exceeded"),
])
def test_index_file_damaged_into_deep_nesting_is_rebuilt_or_refused(python_child, db_dir, file_name, message):
    python_child(f"""
import vetchdb
g = vetchdb.Graph.open({str(db_dir)!r})
g.create_index("Doc", "body", "fulltext")
g.close()
""")
    damaged = next(pathlib.Path(db_dir).glob(f"indexes/*/{file_name}"))
    damaged.write_text("[" * N + "]" * N)
    proc = python_child(f"""
import re, threading, vetchdb
def run():
    try:
        vetchdb.Graph.open({str(db_dir)!r})
        print("opened")
    except RuntimeError as e:
        print("match" if re.match({message!r}, str(e)) else str(e)[:300])
threading.stack_size(1024 * 1024)
t = threading.Thread(target=run)
t.start()
t.join()
""")
    assert proc.stdout.strip() == ("opened" if message is None else "match"), proc.stdout
