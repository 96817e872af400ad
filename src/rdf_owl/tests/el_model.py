#!/usr/bin/env python3
"""Model of the EL completion rules CR1-CR3, checking el-classify on generated ontologies.

The model saturates naively, straight from the rules, until nothing changes:
  CR1  a ⊑ b, b ⊑ c            => a ⊑ c
  CR2  a ⊑ b, a ⊑ c, b ⊓ c ⊑ d  => a ⊑ d   (a a registered class)
  CR3  a ⊑ ∃r.b, b ⊑ c, ∃r.c ⊑ d => a ⊑ d
where x ⊑ y in a premise also holds for x == y, and no pair (a, a) is derived.

Each ontology is fed to el-classify as a random interleaving of registrations and axioms (each
assert runs its own incremental pass), followed by "classify". The checks:
  - the derived pairs plus the told links equal the model's closure;
  - no derived pair is (a, a); each derived pair carries a rule whose premises hold in the closure;
  - the inferences the operations returned are exactly the derived pairs, each once, same rule.
Exit status 0 when every ontology passes; the first failure is printed.
"""
import argparse
import random
import subprocess
import sys


def uid(i):
    return f"00000000-0000-4000-8000-{i:012x}"


def generate(rng, n_min, n_max):
    n = rng.randint(n_min, n_max)
    classes = list(range(n))
    registered = {c for c in classes if rng.random() < 0.9}
    told = set()
    # Told DAG: each class picks up to two parents among earlier classes.
    for c in classes[1:]:
        for _ in range(rng.choice((0, 1, 1, 1, 2))):
            told.add((c, rng.randrange(c)))
    if rng.random() < 0.2:  # a few back links make cycles
        for _ in range(rng.randint(1, 3)):
            a, b = rng.sample(classes, 2)
            told.add((a, b))
    parents = {c: [p for (s, p) in told if s == c] for c in classes}

    def some_ancestor(c):
        for _ in range(rng.randint(0, 3)):
            if not parents[c]:
                break
            c = rng.choice(parents[c])
        return c

    roles = ["r", "s", "R"]
    conj = []
    for _ in range(max(1, n // 5)):
        base = rng.choice(classes)
        b, c = some_ancestor(base), some_ancestor(base)
        if rng.random() < 0.3:
            c = rng.choice(classes)
        conj.append((b, c, rng.choice(classes)))
    exist = []
    for _ in range(max(1, n // 5)):
        a, b = rng.sample(classes, 2)
        exist.append((a, rng.choice(roles), b))
    dom = []
    for _ in range(max(1, n // 10)):
        if exist and rng.random() < 0.7:
            _, r, b = rng.choice(exist)
            dom.append((r, some_ancestor(b), rng.choice(classes)))
        else:
            dom.append((rng.choice(roles), rng.choice(classes), rng.choice(classes)))
    return classes, registered, told, conj, exist, dom


def saturate(classes, registered, told, conj, exist, dom):
    above = {c: set() for c in classes}
    for a, b in told:
        above[a].add(b)

    def sub(x, y):
        return x == y or y in above[x]

    changed = True
    while changed:
        changed = False
        for a in classes:
            new = set()
            for b in above[a]:
                new |= above[b]
            if a in registered:
                for b, c, d in conj:
                    if sub(a, b) and sub(a, c):
                        new.add(d)
            for x, r, b in exist:
                if x == a:
                    for r2, c, d in dom:
                        if r2 == r and sub(b, c):
                            new.add(d)
            new.discard(a)
            if not new <= above[a]:
                above[a] |= new
                changed = True
    return above


def script(rng, onto):
    classes, registered, told, conj, exist, dom = onto
    ops = [f"class {uid(c)} C{c}" for c in registered]
    ops += [f"sub {uid(a)} {uid(b)}" for a, b in told]
    ops += [f"conj {uid(b)} {uid(c)} {uid(d)}" for b, c, d in conj]
    ops += [f"exist {uid(a)} {r} {uid(b)}" for a, r, b in exist]
    ops += [f"domain {r} {uid(c)} {uid(d)}" for r, c, d in dom]
    rng.shuffle(ops)
    if rng.random() < 0.3:
        ops.insert(rng.randrange(len(ops) + 1), "classify")
    ops.append("classify")
    ops.append("end")
    return ops


def check(onto, lines):
    classes, registered, told, conj, exist, dom = onto
    back = {uid(c): c for c in classes}
    returned, derived = [], {}
    for line in lines:
        kind, *rest = line.split(" ", 1)
        if kind == "error":
            return f"unexpected error: {rest[0]}"
        s, p, rule = rest[0].split()
        pair = (back[s], back[p])
        if kind == "inf":
            returned.append((pair, rule))
        else:
            derived[pair] = rule
    above = saturate(classes, registered, told, conj, exist, dom)
    closure = {(a, b) for a in classes for b in above[a]}
    got = set(derived) | told
    if got != closure:
        missing = sorted(closure - got)[:5]
        extra = sorted(got - closure)[:5]
        return f"closure differs: missing {missing}, unexpected {extra}"

    def sub(x, y):
        return x == y or y in above[x]

    for (a, d), rule in derived.items():
        if a == d:
            return f"reflexive pair {a}"
        if rule == "CR1":
            ok = any(sub(y, d) for y in above[a] if y not in (a, d))
        elif rule == "CR2":
            ok = a in registered and any(dd == d and sub(a, b) and sub(a, c) for b, c, dd in conj)
        elif rule == "CR3":
            ok = any(x == a and r2 == r and dd == d and sub(b, c) for x, r, b in exist for r2, c, dd in dom)
        else:
            ok = False
        if not ok:
            return f"pair {(a, d)} carries {rule}, whose premises do not hold"
    if len(returned) != len(set(p for p, _ in returned)):
        return "an inference was returned twice"
    if dict(returned) != derived:
        return "the returned inferences differ from the derived pairs"
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--count", type=int, default=200)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--min-classes", type=int, default=50)
    ap.add_argument("--max-classes", type=int, default=200)
    args = ap.parse_args()
    rng = random.Random(args.seed)
    ontologies = [generate(rng, args.min_classes, args.max_classes) for _ in range(args.count)]
    text = "".join("\n".join(script(rng, o)) + "\n" for o in ontologies)
    run = subprocess.run([args.binary], input=text, capture_output=True, text=True, check=False)
    if run.returncode != 0:
        print(f"el-classify failed ({run.returncode}): {run.stderr}", file=sys.stderr)
        return 1
    blocks = run.stdout.split("done\n")
    if len(blocks) != args.count + 1:
        print(f"expected {args.count} ontologies, got {len(blocks) - 1}", file=sys.stderr)
        return 1
    pairs = 0
    for i, (onto, block) in enumerate(zip(ontologies, blocks)):
        lines = [l for l in block.splitlines() if l]
        problem = check(onto, lines)
        if problem:
            print(f"ontology {i} ({len(onto[0])} classes): {problem}", file=sys.stderr)
            return 1
        pairs += sum(1 for l in lines if l.startswith("derived"))
    print(f"{args.count} ontologies, {pairs} derived pairs: all match the model")
    return 0


if __name__ == "__main__":
    sys.exit(main())
