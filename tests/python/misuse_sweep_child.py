"""Calls every public method of Graph, Transaction, BulkLoader and ELReasoner with each odd value
in each argument position (the other arguments valid), on live objects and again on a closed graph
and a finished transaction and loader. Run as a child process from the current directory (the
constructors and export_owl_file make files named after the odd values there): a crash shows as a
signal, and the panic exception, which `except Exception` does not catch, ends it with an error."""
import faulthandler
import gc
import time

import vetchdb

faulthandler.enable()

U = "12345678-1234-4234-8234-123456789abc"


class Boom(Exception):
    pass


class Hostile:
    """Every protocol a conversion might try raises."""

    def __str__(self): raise Boom()
    def __repr__(self): raise Boom()
    def __eq__(self, other): raise Boom()
    def __hash__(self): raise Boom()
    def __index__(self): raise Boom()
    def __float__(self): raise Boom()
    def __len__(self): raise Boom()
    def __iter__(self): raise Boom()


class LyingLength(list):
    def __len__(self):
        return 2**62


def nested(depth, make):
    value = 1
    for _ in range(depth):
        value = make(value)
    return value


ODD = [None, True, -1, 0, 2**63, 2**64, -2**63 - 1, 10**100, float("nan"), float("inf"), -float("inf"), 1e308,
       "", "\x00", "a\x00b", "\ud800", "x" * 100_000, "é😀", U.upper(), "{" + U + "}", "urn:uuid:" + U,
       b"\xff", bytearray(b"a"), [], [float("nan"), 1.0], [1e300, -1e300], ["a"], [[0.5]], (0.5, 0.5),
       nested(3000, lambda v: [v]), nested(3000, lambda v: {"a": v}), {}, {1: 2}, {"a": {1}}, {"\ud800": 1},
       {"a": "\ud800"}, {"a": Hostile()}, set(), object(), Hostile(), iter([0.5]), range(2), type,
       LyingLength([0.5]), {"a": LyingLength(["a"])}]

VALID = {"label": "P", "properties": {"a": 1}, "source": U, "target": U, "source_id": U, "target_id": U,
         "node_id": U, "edge_id": U, "sub": U, "super_class": U, "left": U, "right": U, "result": U,
         "filler": U, "node": U, "edge_type": "R", "model": "m", "node_model": "m", "edge_model": "m",
         "vector": [0.5, 0.5], "query_vector": [0.5, 0.5], "k": 2, "query": "find n from (n:P)",
         "batch_size": 2, "property": "name", "index_type": "hash", "index_name": "P_name", "path": "out.ttl",
         "ttl_source": "@prefix ex: <http://ex.org/> . ex:a a ex:B .", "shapes_turtle": "", "text": "x",
         "props": {"name": "x"}, "key": "name", "value": "x", "requests": [], "name": "pr", "role": "r"}


def params(method):
    signature = getattr(method, "__text_signature__", None)
    if not signature:
        return None
    names = [p.strip().split("=")[0] for p in signature.strip("()").split(",")]
    return [n for n in names if n and n != "$self" and not n.startswith("_")]


def fresh_graph():
    g = vetchdb.Graph.in_memory()
    g.execute_vtql("ADD (a:P {name: 'x'})")
    g.create_index("P", "name", "fulltext")
    return g


def sweep(target, skip=()):
    calls = 0
    for name in sorted(dir(target)):
        if name.startswith("_") or name in skip:
            continue
        method = getattr(target, name)
        names = params(method)
        if not callable(method) or not names:
            continue
        for param in names:
            for odd in ODD:
                args = {n: VALID.get(n) for n in names}
                args[param] = odd
                try:
                    method(**args)
                except Exception:
                    pass
                calls += 1
    return calls


g = fresh_graph()
tx = g.begin_transaction()
loader = g.bulk_loader(2)
reasoner = vetchdb.ELReasoner()
start = time.monotonic()
calls = sum(sweep(t) for t in (g, tx, loader, reasoner))
# Everything again on a closed graph and on a finished transaction and loader.
for end in (tx.commit, loader.finish):
    try:
        end()
    except RuntimeError:
        pass
g.close()
calls += sum(sweep(t) for t in (g, tx, loader))
gc.collect()
print("calls", calls, "seconds", round(time.monotonic() - start, 1), flush=True)
