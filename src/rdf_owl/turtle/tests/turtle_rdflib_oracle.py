"""Generated Turtle documents read by turtle-read and by rdflib must give isomorphic graphs.

Documents mix @base/BASE lines, relative references (dot segments, queries, fragments), prefixed
names, collections, blank-node property lists, labelled blanks, language tags, datatypes,
numbers, booleans, comments and string escapes. Usage:
    turtle_rdflib_oracle.py --binary PATH [--count N] [--seed S]
"""

import argparse
import os
import random
import subprocess
import sys
import tempfile

try:
    import rdflib
    from rdflib.compare import graph_diff, isomorphic, to_isomorphic
except ImportError:  # the oracle is optional on machines without rdflib
    print("rdflib not installed: skipped")
    sys.exit(0)

DEFAULT_BASE = "http://vetchdb.local/ns/"


class Gen:
    def __init__(self, rng):
        self.rng = rng
        self.prefixes = {}

    def local(self):
        return self.rng.choice(["a", "b", "c1", "x_y", "Dog", "é", "k-1", "m.n"])

    def rel(self):
        # rdflib keeps dot segments inside a relative path ("a/b/../c") and drops the last segment
        # for a query-only reference ("?y"), both against RFC 3986 section 5.2;
        # such references are left out here and tested against the RFC examples in C++.
        return self.rng.choice(["x", "#f", "../up", "./here", "/root", "", "d;p?q#s"])

    def iri(self):
        r = self.rng.random()
        if r < 0.4 and self.prefixes:
            p = self.rng.choice(sorted(self.prefixes))
            return f"{p}:{self.local()}"
        if r < 0.7:
            return f"<{self.rel()}>"
        return f"<http://ex.org/{self.local()}>"

    def literal(self):
        r = self.rng.randrange(9)
        if r == 0:
            return str(self.rng.randint(-1000, 1000))
        if r == 1:
            return f"{self.rng.randint(0, 99)}.{self.rng.randint(0, 99)}"
        if r == 2:
            return f"{self.rng.randint(1, 9)}.5e{self.rng.randint(-3, 3)}"
        if r == 3:
            return self.rng.choice(["true", "false"])
        if r == 4:
            return '"hola"@' + self.rng.choice(["es", "en-GB", "de"])
        if r == 5:
            return '"2024-01-0%d"^^<http://www.w3.org/2001/XMLSchema#date>' % self.rng.randint(1, 9)
        if r == 6:
            return '"tab\\t quote\\" nl\\n uni\\u00e9 # not a comment <rel>"'
        if r == 7:
            return '"""long\nstring "with" quotes"""'
        return "'single'"

    def obj(self, depth):
        r = self.rng.random()
        if r < 0.35:
            return self.iri()
        if r < 0.65:
            return self.literal()
        if r < 0.75:
            return f"_:n{self.rng.randint(0, 3)}"
        if depth > 2:
            return self.literal()
        if r < 0.87:
            return "( " + " ".join(self.obj(depth + 1) for _ in range(self.rng.randint(0, 3))) + " )"
        return "[ " + self.pred_obj_list(depth + 1) + " ]"

    def pred_obj_list(self, depth):
        parts = []
        for _ in range(self.rng.randint(1, 3)):
            pred = "a" if self.rng.random() < 0.15 else self.iri()
            objs = " , ".join(self.obj(depth) for _ in range(self.rng.randint(1, 2)))
            parts.append(f"{pred} {objs}")
        return " ;\n    ".join(parts)

    def subject(self):
        r = self.rng.random()
        if r < 0.7:
            return self.iri()
        if r < 0.85:
            return f"_:n{self.rng.randint(0, 3)}"
        return "[ " + self.pred_obj_list(2) + " ]"

    def document(self):
        lines = []
        for _ in range(self.rng.randint(1, 12)):
            r = self.rng.random()
            if r < 0.1:
                base = self.rng.choice(["http://a/b/c/d;p?q", "http://ex.org/base/", "rel/"])
                lines.append(self.rng.choice([f"@base <{base}> .", f"BASE <{base}>"]))
            elif r < 0.25:
                name = self.rng.choice(["", "ex", "p1", "q"])
                ns = self.rng.choice(["http://ex.org/ns#", "http://ex.org/v/", "rel#"])
                lines.append(self.rng.choice([f"@prefix {name}: <{ns}> .", f"PREFIX {name}: <{ns}>"]))
                self.prefixes[name] = ns
            elif r < 0.32:
                lines.append("# a comment with <relative> and \"quotes\"")
            else:
                lines.append(f"{self.subject()} {self.pred_obj_list(0)} .")
        return "\n".join(lines) + "\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--count", type=int, default=300)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    rng = random.Random(args.seed)
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        paths = []
        for i in range(args.count):
            path = os.path.join(tmp, f"doc{i}.ttl")
            with open(path, "w", encoding="utf-8") as f:
                f.write(Gen(rng).document())
            paths.append(path)
        subprocess.run([args.binary] + paths, check=True)
        for path in paths:
            text = open(path, encoding="utf-8").read()
            expected = rdflib.Graph()
            expected.parse(data=text, format="turtle", publicID=DEFAULT_BASE)
            if os.path.exists(path + ".err"):
                print(f"{path}: rejected: {open(path + '.err').read()}\n{text}")
                failures += 1
                continue
            got = rdflib.Graph()
            got.parse(path + ".nt", format="nt")
            if not isomorphic(expected, got):
                _, only_ours, only_rdflib = graph_diff(to_isomorphic(got), to_isomorphic(expected))
                print(f"{path}: graphs differ\n{text}\n--- only ours\n{only_ours.serialize(format='nt')}")
                print("--- only rdflib\n" + only_rdflib.serialize(format="nt"))
                failures += 1
    print(f"{args.count - failures}/{args.count} documents agree")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
