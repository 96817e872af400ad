"""import_turtle and export_turtle against rdflib on generated documents and graphs.

Import then export: a generated Turtle document (prefix and base forms, IRIs and local names
with escapes, labelled and anonymous blank nodes, nested [] and collections, literals in every
lexical form, language tags, datatypes, comments, `a`) is imported into a fresh graph and
exported; rdflib parses both texts. The export must be isomorphic to what the import's mapping
makes of rdflib's triples: classes declared, rdf:type and rdfs:subClassOf kept, links kept,
literals turned into stored values (tags dropped, numbers and booleans by value, text that does
not fit its datatype kept as text, NaN and infinities left out), other vocabulary dropped. The
export imported again into a fresh graph exports the same graph.

Export of built graphs: nodes and edges added through transactions with values of every kind
are exported; rdflib must read exactly the triples the export's rules give.
"""
import math
import os
import random
import re
import uuid

import pytest

import vetchdb

rdflib = pytest.importorskip("rdflib")
from rdflib import BNode, Literal, URIRef  # noqa: E402
from rdflib.compare import isomorphic, to_isomorphic, graph_diff  # noqa: E402

# Long seed ranges run with VETCH_SLOW_TESTS=1 (otherwise they are empty).
SLOW = os.environ.get("VETCH_SLOW_TESTS") == "1"

NS = "http://ex.org/ns#"
EX2 = "http://other.org/v/"
RDF = "http://www.w3.org/1999/02/22-rdf-syntax-ns#"
RDFS = "http://www.w3.org/2000/01/rdf-schema#"
OWL = "http://www.w3.org/2002/07/owl#"
XSD = "http://www.w3.org/2001/XMLSchema#"
VOCAB = (RDF, RDFS, OWL, XSD)
TYPE = URIRef(RDF + "type")
SUBCLASS = URIRef(RDFS + "subClassOf")
OWL_CLASS = URIRef(OWL + "Class")
NAMED_INDIVIDUAL = URIRef(OWL + "NamedIndividual")
INT_TYPES = {XSD + t for t in ("integer", "int", "long", "short", "byte", "unsignedInt", "unsignedLong",
                               "unsignedShort", "unsignedByte", "nonNegativeInteger", "nonPositiveInteger",
                               "negativeInteger", "positiveInteger")}
NUM_TYPES = {XSD + t for t in ("decimal", "float", "double")}
NUMBER = re.compile(r"[+-]?(([0-9]+(\.[0-9]*)?|\.[0-9]+)([eE][+-]?[0-9]+)?|(?i:inf|infinity|nan))")


@pytest.fixture(autouse=True)
def lexical_forms_as_written(monkeypatch):
    # rdflib would rewrite the lexical forms it can parse; the import reads them as written.
    monkeypatch.setattr(rdflib, "NORMALIZE_LITERALS", False)
    monkeypatch.setattr(rdflib.term, "_NORMALIZE_LITERALS", False, raising=False)


def canonical(term):
    """Numbers by value and booleans by truth, so that equal values compare equal."""
    if not isinstance(term, Literal) or term.language:
        return term
    dt, lex = str(term.datatype or ""), str(term)
    if dt in INT_TYPES and re.fullmatch(r"[+-]?[0-9]+", lex):
        return Literal(str(int(lex)), datatype=URIRef(XSD + "integer"))
    if dt in NUM_TYPES and NUMBER.fullmatch(lex):
        return Literal(repr(float(lex)), datatype=URIRef(XSD + "double"))
    if dt == XSD + "boolean" and lex in ("true", "false", "1", "0"):
        return Literal("true" if lex in ("true", "1") else "false", datatype=URIRef(XSD + "boolean"))
    return term


def stored_literal(lit):
    """The literal the export writes for the value the import stores, or None when it is left out."""
    lex, dt = str(lit), str(lit.datatype or "")
    if lit.language or not dt or dt == XSD + "string":
        return Literal(lex)
    if dt in INT_TYPES:
        if re.fullmatch(r"[+-]?[0-9]+", lex) and -2**63 <= int(lex) < 2**63:
            return Literal(str(int(lex)), datatype=URIRef(XSD + "integer"))
        return Literal(lex)
    if dt in NUM_TYPES:
        if not NUMBER.fullmatch(lex):
            return Literal(lex)
        value = float(lex)
        return Literal(repr(value), datatype=URIRef(XSD + "double")) if math.isfinite(value) else None
    if dt == XSD + "boolean":
        if lex in ("true", "1", "false", "0"):
            return Literal("true" if lex in ("true", "1") else "false", datatype=URIRef(XSD + "boolean"))
        return Literal(lex)
    return Literal(lex)


def vocabulary(term):
    return isinstance(term, URIRef) and str(term).startswith(VOCAB)


def property_predicate(predicate):
    """The predicate the export gives a property named by the local name of `predicate`; the
    empty prefix of every generated document is NS."""
    text = str(predicate)
    local = text.rsplit("#", 1)[1] if "#" in text else text.rsplit("/", 1)[-1]
    return URIRef(NS + encode_local(local))


def imported_graph(source):
    """What the import followed by the export makes of rdflib's reading of `source`."""
    declared = {s for s, p, o in source.triples((None, TYPE, OWL_CLASS))}
    typed, vocab_typed = set(), set()
    for s, _, o in source.triples((None, TYPE, None)):
        if isinstance(o, Literal) or o in (OWL_CLASS, NAMED_INDIVIDUAL):
            continue
        (vocab_typed if vocabulary(o) else typed).add(s)
    vocabulary_only = vocab_typed - declared - typed
    out = rdflib.Graph()
    classes = set(declared)
    for s, p, o in source:
        if p == SUBCLASS and not isinstance(o, Literal):
            classes.update((s, o))
            out.add((s, p, o))
        elif s in vocabulary_only:
            continue
        elif p == TYPE:
            if not isinstance(o, Literal) and o not in (OWL_CLASS, NAMED_INDIVIDUAL) and not vocabulary(o) \
                    and s not in declared:
                classes.add(o)
                out.add((s, p, o))
        elif p in (URIRef(RDFS + "label"), URIRef(RDFS + "comment")) or not vocabulary(p):
            if isinstance(o, Literal):
                value = stored_literal(o)
                if value is not None:
                    out.add((s, p if vocabulary(p) else property_predicate(p), value))
            else:
                out.add((s, p, o))
    for c in classes:
        out.add((c, TYPE, OWL_CLASS))
    return out


def canonical_graph(graph):
    out = rdflib.Graph()
    for s, p, o in graph:
        out.add((s, p, canonical(o)))
    return out


# The base that relative references resolve against when a document has no @base.
DEFAULT_BASE = "http://vetchdb.local/ns/"


def parse(text):
    return rdflib.Graph().parse(data=text, format="turtle", publicID=DEFAULT_BASE)


def blank_colours(graph, rounds=3):
    """Each blank node's colour after a few rounds of refinement by its neighbourhood: equal
    graphs give equal multisets of coloured triples (rdflib's isomorphism test is too slow for
    thousands of blank nodes)."""
    colour = {b: "" for triple in graph for b in triple if isinstance(b, BNode)}
    for _ in range(rounds):
        seen = {b: [] for b in colour}
        for s, p, o in graph:
            if isinstance(s, BNode):
                seen[s].append(("out", p, colour.get(o, o)))
            if isinstance(o, BNode):
                seen[o].append(("in", p, colour.get(s, s)))
        colour = {b: str(hash(tuple(sorted(map(str, edges))))) for b, edges in seen.items()}
    return sorted(tuple(colour[x] if isinstance(x, BNode) else x.n3() for x in triple) for triple in graph)


def assert_same(expected, actual, context):
    expected, actual = canonical_graph(expected), canonical_graph(actual)
    blanks = {b for triple in expected for b in triple if isinstance(b, BNode)}
    if len(blanks) > 200:
        ground = lambda g: {t for t in g if not any(isinstance(x, BNode) for x in t)}  # noqa: E731
        missing, extra = ground(expected) - ground(actual), ground(actual) - ground(expected)
        if not missing and not extra and blank_colours(expected) == blank_colours(actual):
            return
        pytest.fail(f"{context}\nmissing: {sorted(missing)[:6]}\nextra: {sorted(extra)[:6]}\n(or the blank-node links differ)")
    if isomorphic(expected, actual):
        return
    _, only_expected, only_actual = graph_diff(to_isomorphic(expected), to_isomorphic(actual))
    pytest.fail(f"{context}\nmissing: {sorted(only_expected)[:6]}\nextra: {sorted(only_actual)[:6]}")


class Document:
    """A random Turtle document over a few classes, individuals and predicates."""

    LOCALS = ["i0", "i1", "i2", "Zoë", "1st", "a.b", "a:b", "x\\~y", "q\\-r", "p%41", "日本"]

    def __init__(self, rng, statements=14, spread=0):
        self.rng = rng
        self.statements = statements
        self.spread = spread  # above 0: individuals also drawn from :n0 ... :n<spread>

    def choice(self, items):
        return self.rng.choice(items)

    def klass(self):
        return self.choice([":C0", ":C1", ":C2", ":Cé", "ex2:K", "<http://ex.org/ns#C\\u0033>",
                            "<http://ex.org/ns#C\\U0001F600>"])

    def individual(self):
        if self.spread and self.rng.random() < 0.7:
            return f":n{self.rng.randrange(self.spread)}"
        r = self.rng.random()
        if r < 0.45:
            return ":" + self.choice(self.LOCALS)
        if r < 0.6:
            return "ex2:" + self.choice(["j0", "j1", "日"])
        if r < 0.7:
            return self.choice(["<rel0>", "<#frag>", "<http://ex.org/ns#i\\u0030>", "<../up>"])
        return "_:" + self.choice(["b0", "b1", "b2", "genid1", "n-1", "x.y", "0"])

    def link_predicate(self):
        return self.choice([":knows", "ex2:rel", "<http://ex.org/ns#q\\u0041>", ":p\\.x"])

    def literal_predicate(self):
        return self.choice([":name", ":age", ":val", "rdfs:label", "rdfs:comment", ":Ünï"])

    def literal(self):
        c = self.rng.randrange(14)
        if c == 0:
            return self.choice(["0", "-5", "+7", "007", "9223372036854775807", "9223372036854775808",
                                "-9223372036854775808", "-9223372036854775809"])
        if c == 1:
            return self.choice(["1.5", "-.5", "+0.0", "0.1", "123456789.123456789", "-0.0"])
        if c == 2:
            return self.choice(["1e3", "1.5E-3", ".5e+2", "1e400", "4.9e-324", "1e-400", "-2E0", "1.7976931348623157e308"])
        if c == 3:
            return self.choice(["true", "false"])
        if c == 4:
            lex, dt = self.choice([("42", "int"), (" 42", "int"), ("+42", "long"), ("4.0", "integer"),
                                   ("300", "byte"), ("-1", "unsignedInt"), ("1e3", "decimal"), ("NaN", "double"),
                                   ("INF", "float"), ("-Infinity", "double"), ("1", "boolean"), ("TRUE", "boolean"),
                                   ("0", "boolean"), ("2024-01-01", "date"), ("abc", "string"), ("1.", "double"),
                                   (".", "decimal"), ("1_0", "double"), ("0x10", "integer"), ("١٢", "integer")])
            return f'"{lex}"^^xsd:{dt}'
        if c == 5:
            return '"x"^^<http://other.org/dt>'
        if c == 6:
            return self.choice(['"chat"@fr', '"colour"@en-GB', '"x"@zh-Hant-TW', "'''ml'''@de"])
        if c == 7:
            return '"tab\\t nl\\n cr\\r bs\\b ff\\f q\\" a\\\' bsl\\\\"'
        if c == 8:
            return '"\\u00e9\\U0001F600 \\u0000 \\u007F \\uFFFE \\u001F"'
        if c == 9:
            return "'''multi\nline with \"quotes\" and ''two'' '''"
        if c == 10:
            return '""" ""a"" # not a comment <rel> """'
        if c == 11:
            return '"' + "long ✓ " * self.rng.randint(20, 80) + '"'
        if c == 12:
            return "'single 𝄞 ünï'"
        return '""'

    def obj(self, depth):
        r = self.rng.random()
        if r < 0.3:
            return self.individual()
        if r < 0.4:
            return self.klass()
        if depth > 1 or r < 0.8:
            return self.literal()
        if r < 0.9:
            return "[ " + self.pairs(depth + 1) + " ]"
        return "( " + " ".join(self.obj(depth + 1) for _ in range(self.rng.randint(0, 3))) + " )"

    def pairs(self, depth):
        parts = []
        for _ in range(self.rng.randint(1, 3)):
            r = self.rng.random()
            if r < 0.2:
                parts.append(self.choice(["a", "rdf:type"]) + " " + self.klass())
            elif r < 0.55:
                objects = [self.obj(depth) for _ in range(self.rng.randint(1, 2))]
                parts.append(self.literal_predicate() + " " + " , ".join(objects))
            else:
                parts.append(self.link_predicate() + " " + self.obj(depth))
        return " ;\n    ".join(parts) + self.choice(["", " ;", " ; ;"])

    def statement(self):
        r = self.rng.random()
        if r < 0.15:
            return f"{self.klass()} a owl:Class ."
        if r < 0.28:
            sub, sup = self.rng.sample([":C0", ":C1", ":C2", ":Cé", "ex2:K", "owl:Thing"], 2)
            if sub == "owl:Thing":
                sub = ":C0" if sup != ":C0" else ":C1"
            return f"{sub} rdfs:subClassOf {sup} ."
        if r < 0.33:
            return f":prop{self.rng.randint(0, 1)} a owl:ObjectProperty ; rdfs:label \"p\" ; :knows :i0 ."
        if r < 0.36:
            return f"{self.individual()} a owl:NamedIndividual ."
        if r < 0.42:
            return "[ " + self.pairs(1) + " ] " + self.link_predicate() + " " + self.individual() + " ."
        if r < 0.45:
            return "( " + self.individual() + " 1 ) " + self.link_predicate() + " " + self.individual() + " ."
        if r < 0.48:
            return "[] " + self.literal_predicate() + " " + self.literal() + " ."
        # A dot right after a bare number ends the statement too.
        return f"{self.individual()} {self.pairs(0)}" + self.choice([" .", "."])

    def text(self):
        head = [self.choice(["@prefix : <http://ex.org/ns#> .", "PREFIX : <http://ex.org/ns#>",
                             "prefix : <http://ex.org/ns#>"]),
                "@prefix ex2: <http://other.org/v/> .",
                "PREFIX owl: <http://www.w3.org/2002/07/owl#>",
                "@prefix rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .",
                "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .",
                "@prefix xsd: <http://www.w3.org/2001/XMLSchema#> ."]
        if self.rng.random() < 0.5:
            head.append(self.choice(["@base <http://ex.org/base/dir/> .", "BASE <http://ex.org/base/dir/>"]))
        self.rng.shuffle(head)
        body = []
        for _ in range(self.rng.randint(1, self.statements)):
            body.append(self.statement())
            if self.rng.random() < 0.15:
                body.append("# a comment with \"quotes\" and <rel> ;")
        return "\n".join(head + body) + "\n"


def round_trip_case(seed, statements=14, spread=0):
    text = Document(random.Random(seed), statements, spread).text()
    source = parse(text)
    first = vetchdb.Graph.in_memory()
    second = vetchdb.Graph.in_memory()
    try:
        first.import_turtle(text)
        exported = first.export_turtle()[0]
        shown = text if statements <= 100 else text[:2000] + "\n[...]"
        assert_same(imported_graph(source), parse(exported), f"seed {seed}: import then export\n{shown}\n---\n{exported[:4000]}")
        # The same text again writes nothing and leaves the export as it was.
        report = first.import_turtle(text)
        assert [report[k] for k in COUNTERS] == [0] * len(COUNTERS), report
        assert first.export_turtle()[0] == exported
        second.import_turtle(exported)
        again = second.export_turtle()[0]
        assert_same(parse(exported), parse(again), f"seed {seed}: export imported again\n{exported[:4000]}\n---\n{again[:4000]}")
    finally:
        first.close()
        second.close()


COUNTERS = ["classes_added", "subclass_edges_added", "instances_added", "edges_created", "placeholders_created"]


# Thousands of statements and new nodes: the reader's page-sized reads and the import's work in
# slices on several threads.
@pytest.mark.parametrize("seed", [0])
def test_large_document_matches_rdflib(seed):
    round_trip_case(seed, statements=12000, spread=9000)


@pytest.mark.parametrize("seed", range(1, 6 if SLOW else 1))
def test_large_document_matches_rdflib_long(seed):
    round_trip_case(seed, statements=40000, spread=30000)


def encode_local(text):
    return "".join(c if ord(c) > 127 or c.isalnum() or c in "-._~" else "".join(f"%{b:02X}" for b in c.encode())
                   for c in text)


LABELS = ["Dog", "two words", "ünï", "a/b#c", "100%", "𝄞", "x\"y"]
NAMES = ["name", "a b", "ünï", "x/y", "rdfs_label", "rdfs_comment", "k%", "n.1"]
STRINGS = ["", "plain", "q\"uote", "back\\slash", "nl\nline", "cr\r\nlf", "tab\t", "\x00nul", "\x7fdel",
           "\x1f\x08\x0c", "\ufffe\uffff", "emoji 😀 𝄞", "'''", '"""', "\u2028\x85", "long " * 100]
FLOATS = [0.0, -0.0, 1.0, 0.1, -2.5, 1e21, 1e22, 1e-7, 5e-324, 1.7976931348623157e308, 123456789.125,
          float("nan"), float("inf"), float("-inf")]
INTS = [0, -1, 42, 2**63 - 1, -2**63]


def random_value(rng, depth=0):
    kind = rng.randrange(9 if depth == 0 else 8)
    if kind == 0:
        return rng.choice(STRINGS)
    if kind == 1:
        return rng.choice(INTS)
    if kind == 2:
        return rng.choice(FLOATS)
    if kind == 3:
        return rng.choice([True, False])
    if kind == 4:
        return None
    if kind == 5:
        return b"\x00\x01"
    if kind == 6:
        return {"k": 1}
    if kind == 7:
        return [random_value(rng, depth + 1) for _ in range(rng.randint(0, 3))] if depth == 0 else ["nested"]
    return rng.choice(STRINGS)


def expected_literals(value, nested=False):
    """The literals the export writes for one property value."""
    if isinstance(value, list):
        if nested:
            return []
        return [lit for element in value for lit in expected_literals(element, True)]
    if isinstance(value, bool):
        return [Literal("true" if value else "false", datatype=URIRef(XSD + "boolean"))]
    if isinstance(value, int):
        return [Literal(str(value), datatype=URIRef(XSD + "integer"))]
    if isinstance(value, float):
        return [Literal(repr(value), datatype=URIRef(XSD + "double"))] if math.isfinite(value) else []
    if isinstance(value, str):
        return [Literal(value)]
    return []


def built_graph_case(seed):
    rng = random.Random(seed)
    graph = vetchdb.Graph.in_memory()
    try:
        # Class nodes come from an import: (id, properties, label, is a class).
        labels = rng.sample(["Dog", "Zoë", "Cat"], rng.randint(0, 3))
        if labels:
            graph.import_turtle("@prefix owl: <http://www.w3.org/2002/07/owl#> .\n"
                                + "".join(f"<http://ex.org/c#{label}> a owl:Class .\n" for label in labels))
        classes = [(row["n.id"], {"iri": row["n.iri"]}, row["n.label"], True)
                   for row in graph.execute_vtql("find n.id, n.iri, n.label from (n)")]
        nodes = []
        tx = graph.begin_transaction()
        for k in range(rng.randint(1, 8)):
            props = {}
            r = rng.random()
            if r < 0.35:
                props["iri"] = f"http://ex.org/n/{k}é"
            elif r < 0.55:
                props["iri"] = f":loc {k}"
            elif r < 0.75:
                props["iri"] = f"_:bn{k}"
            elif r < 0.82:
                props["iri"] = rng.choice(["_:", "_:-bad", "no iri", 5])
            for name in rng.sample(NAMES, rng.randint(0, 3)):
                props[name] = random_value(rng)
            label = rng.choice(LABELS)
            nodes.append((tx.add_node(label, props), props, label, False))
        nodes += classes
        is_class = {node[0]: node[3] for node in nodes}
        edges = []
        for _ in range(rng.randint(0, 10)):
            s, t = rng.choice(nodes)[0], rng.choice(nodes)[0]
            kind = rng.choice(["instanceOf", "knows", "two words", "rel", "subClassOf"])
            props = {"iri": EX2 + "rel"} if kind == "rel" else {}
            tx.add_edge(s, t, kind, props)
            edges.append((s, t, kind, props))
        tx.commit()
        document, report = graph.export_turtle()
        actual = parse(document)
        base = re.search(r"^@prefix : <([^>]*)> \.$", document, re.M)
        base = base.group(1) if base else None

        def term(props):
            iri = props.get("iri")
            if not isinstance(iri, str):
                return None
            if iri.startswith("_:"):
                return BNode(iri[2:]) if re.fullmatch(r"[A-Za-z0-9_][A-Za-z0-9_.\-]*(?<!\.)", iri[2:]) else None
            if iri.startswith(":"):
                return URIRef(base + encode_local(iri[1:]))
            return URIRef(iri) if "://" in iri and " " not in iri else None

        terms = {node_id: term(props) for node_id, props, _, _ in nodes}
        class_of_label = {label: terms[node_id] for node_id, _, label, klass in classes}
        expected = rdflib.Graph()
        for node_id, props, label, klass in nodes:
            s = terms[node_id]
            if s is None:
                continue
            if klass:
                expected.add((s, TYPE, OWL_CLASS))
            else:
                types = [terms[t] for src, t, kind, _ in edges if src == node_id and kind == "instanceOf" and terms[t]]
                for t in types or [class_of_label.get(label, URIRef(base + encode_local(label)))]:
                    expected.add((s, TYPE, t))
            for src, t, kind, eprops in edges:
                if src != node_id or kind == "instanceOf" or terms[t] is None:
                    continue
                if kind == "subClassOf" and klass and is_class[t]:
                    expected.add((s, SUBCLASS, terms[t]))
                else:
                    expected.add((s, URIRef(eprops.get("iri", base + encode_local(kind))), terms[t]))
            for name, value in props.items():
                if name == "iri":
                    continue
                predicate = {"rdfs_label": RDFS + "label", "rdfs_comment": RDFS + "comment"}.get(
                    name, base + encode_local(name))
                for lit in expected_literals(value):
                    expected.add((s, URIRef(predicate), lit))
        context = f"seed {seed}\n{nodes}\n{edges}\n---\n{document}\n{report}"
        assert_same(expected, actual, context)
        for _, _, o in actual:
            if isinstance(o, Literal) and o.datatype == URIRef(XSD + "double"):
                assert re.fullmatch(r"-?[0-9]+(\.[0-9]+)?", str(o)), context
    finally:
        graph.close()


CASES = {"import_then_export": lambda seed: round_trip_case(seed), "export_of_built_graph": built_graph_case}


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("seed", range(60))
def test_matches_rdflib(case, seed):
    CASES[case](seed)


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("seed", range(60, 1500 if SLOW else 60))
def test_matches_rdflib_long(case, seed):
    CASES[case](seed)
