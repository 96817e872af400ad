"""The seeded random graphs of the algorithm benchmarks and the binary file their C++ sides read:
little-endian u64 node count, u64 edge count, then per edge u32 source and u32 target."""

import random
import struct


def make_graph(n, m, seed):
    """m edges over nodes 0..n-1: no self-loops, no pair twice in either direction."""
    rng = random.Random(seed)
    seen = set()
    edges = []
    while len(edges) < m:
        a = rng.randrange(n)
        b = rng.randrange(n)
        if a == b:
            continue
        key = (a, b) if a < b else (b, a)
        if key in seen:
            continue
        seen.add(key)
        edges.append((a, b))
    return edges


def write_graph(path, n, edges):
    with open(path, "wb") as f:
        f.write(struct.pack("<QQ", n, len(edges)))
        f.write(b"".join(struct.pack("<II", a, b) for a, b in edges))
