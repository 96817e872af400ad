"""Oracle of the fusion test: seeded random ranking pairs fused by reciprocal rank in numpy
float32 arithmetic. One line per case:
    <rrf_k f32 bits hex> <k> ; <text ids> ; <vector ids> ; <id>:<score f32 bits hex> ...
Ids are small integers (the test maps them to node ids in the same order); a ranking lists
distinct ids best first; the expected hits are in fused order.
"""
import random

import numpy as np

rng = random.Random(36)
for case in range(500):
    rrf_k = np.float32(60.0) if case % 3 == 0 else np.float32(rng.uniform(0.5, 120.0))
    pool = list(range(rng.randint(1, 80)))
    text = rng.sample(pool, rng.randint(0, len(pool)))
    vector = rng.sample(pool, rng.randint(0, len(pool)))
    k = rng.randint(0, 90)
    one = np.float32(1.0)
    scores = {}
    tr = {n: i for i, n in enumerate(text)}
    vr = {n: i for i, n in enumerate(vector)}
    for n in set(tr) | set(vr):
        s = None
        if n in vr:
            s = one / (rrf_k + np.float32(vr[n]))
        if n in tr:
            t = one / (np.float32(tr[n]) + rrf_k)
            s = t if s is None else np.float32(s + t)
        scores[n] = np.float32(s)
    fused = sorted(scores, key=lambda n: (-scores[n], n))[:k]
    bits = lambda f: format(int(np.float32(f).view(np.uint32)), "08x")
    print(bits(rrf_k), k, ";", " ".join(map(str, text)), ";", " ".join(map(str, vector)), ";",
          " ".join(f"{n}:{bits(scores[n])}" for n in fused))
