"""ELReasoner and Inference: the quick start, the refusals and their texts, UUID forms, CR2 only
for registered classes, CR3 with byte-exact roles, and one classify_all reaching the closure that
a brute-force fixpoint computes over random small ontologies, also after asserts made between
two classifications."""
import itertools
import random
import uuid

import pytest

from vetchdb import ELReasoner, Inference


def ids(n):
    return [str(uuid.UUID(int=i + 1)) for i in range(n)]


def triples(inferences):
    return [(i.sub, i.super_class, i.rule) for i in inferences]


def test_quick_start():
    animal, mammal, dog = ids(3)
    r = ELReasoner()
    for node, label in ((animal, "Animal"), (mammal, "Mammal"), (dog, "Dog")):
        assert r.register_class(node, label) is None
    assert r.assert_subclass(mammal, animal) == []
    [inference] = r.assert_subclass(sub=dog, super_class=mammal)
    assert isinstance(inference, Inference)
    assert (inference.sub, inference.super_class, inference.rule) == (dog, animal, "CR1")
    assert inference.to_dict() == {"sub": dog, "super_class": animal, "rule": "CR1"}
    assert list(inference.to_dict()) == ["sub", "super_class", "rule"]
    assert repr(inference) == f"Inference(sub={dog}, super_class={animal}, rule=CR1)"
    assert r.classify_all() == []
    assert r.is_subclass_of(dog, animal) and not r.is_subclass_of(animal, dog)
    assert sorted(r.superclasses(dog)) == sorted([mammal, animal])
    assert sorted(r.subclasses(animal)) == sorted([mammal, dog])
    assert r.axiom_count() == 2 and r.derived_count() == 1
    assert repr(r) == "ELReasoner(axioms=2, derived=1)"
    # The same edge again changes nothing.
    assert r.assert_subclass(dog, mammal) == [] and r.axiom_count() == 2


def test_refusals_and_their_texts():
    a, b = ids(2)
    r = ELReasoner()
    with pytest.raises(ValueError, match="^Invalid UUID: abc$"):
        r.register_class("abc", "X")
    with pytest.raises(ValueError, match="^Invalid UUID: nope$"):
        r.assert_conjunction(a, "nope", "also-not")
    with pytest.raises(RuntimeError, match=r"^assert_subclass: self-loops are not allowed \(sub == super_class\)$"):
        r.assert_subclass(a, a)
    with pytest.raises(RuntimeError, match="^assert_existential: sub == filler is not meaningful$"):
        r.assert_existential(a, "r", a)
    assert r.axiom_count() == 0 and r.derived_count() == 0
    assert r.assert_existential_domain("r", b, b) == []  # filler and result may be equal
    assert not r.is_subclass_of(a, a) and not r.is_subclass_of("abc", a)
    assert r.superclasses("abc") == [] and r.subclasses(a) == []
    with pytest.raises(TypeError):
        ELReasoner(1)
    with pytest.raises(TypeError):
        Inference()
    with pytest.raises(TypeError):
        r.register_class(a, 5)


def test_uuid_forms_come_back_lower_case_hyphenated():
    a, b, c = ids(3)
    r = ELReasoner()
    r.assert_subclass(a.upper(), "{" + b + "}")
    [inference] = r.assert_subclass("urn:uuid:" + b, c.replace("-", ""))
    assert (inference.sub, inference.super_class) == (a, c)


def test_cr2_needs_registration_and_keeps_its_rule():
    a, b, c, d = ids(4)
    unregistered = ELReasoner()
    unregistered.assert_subclass(a, b)
    unregistered.assert_subclass(a, c)
    assert unregistered.assert_conjunction(b, c, d) == []
    r = ELReasoner()
    r.register_class(a, "A")
    r.assert_subclass(a, b)
    r.assert_subclass(a, c)
    assert triples(r.assert_conjunction(b, c, d)) == [(a, d, "CR2")]
    assert r.is_subclass_of(a, d) and d not in r.superclasses(a)
    assert triples(r.derived_inferences()) == [(a, d, "CR2")]
    # A direct parent is never an inference.
    told = ELReasoner()
    told.register_class(a, "A")
    for parent in (b, c, d):
        told.assert_subclass(a, parent)
    assert told.assert_conjunction(b, c, d) == [] and told.derived_count() == 0


def test_cr3_roles_compare_byte_for_byte():
    a, b, d = ids(3)
    r = ELReasoner()
    assert r.assert_existential(a, "hasPart", b) == []
    assert r.assert_existential_domain("HasPart", b, d) == []
    assert triples(r.assert_existential_domain("hasPart", b, d)) == [(a, d, "CR3")]
    assert triples(r.derived_inferences()) == [(a, d, "CR3")]


def test_classify_all_saturates_where_one_pass_would_not():
    # CR3 conclusion a ⊑ c feeds the restriction x ⊑ ∃r.a visited before it: one pass would stop.
    x, a, b, c, e = ids(5)
    r = ELReasoner()
    r.assert_existential(x, "r", a)
    r.assert_existential(a, "s", b)
    r.assert_existential_domain("r", c, e)
    r.assert_existential_domain("s", b, c)
    r.classify_all()
    assert r.is_subclass_of(x, e) and r.is_subclass_of(a, c)
    assert r.classify_all() == []


def closure(n, registered, edges, conjunctions, restrictions, domains):
    """Every x ⊑ y (x != y) that the rules entail, by brute-force iteration."""
    above = [set() for _ in range(n)]
    for sub, sup in edges:
        above[sub].add(sup)

    def holds(x, y):
        return x == y or y in above[x]

    changed = True
    while changed:
        changed = False
        new = set()
        for x in range(n):
            for y in list(above[x]):
                new.update((x, z) for z in above[y])  # CR1
            if x in registered:
                new.update((x, d) for bb, cc, d in conjunctions if holds(x, bb) and holds(x, cc))  # CR2
        for a, role, b in restrictions:
            new.update((a, d) for role2, c, d in domains if role2 == role and holds(b, c))  # CR3
        for x, y in new:
            if x != y and y not in above[x]:
                above[x].add(y)
                changed = True
    return {(x, y) for x in range(n) for y in above[x]}


def random_ontology(seed):
    """A small random ontology: class count, registered classes and axioms in assertion order."""
    rng = random.Random(seed)
    n = rng.randint(3, 8)
    registered = set(rng.sample(range(n), rng.randint(0, n)))
    axioms = []
    for _ in range(rng.randint(0, 6)):
        sub, sup = rng.sample(range(n), 2)
        axioms.append(("sub", sub, sup))
    for _ in range(rng.randint(0, 3)):
        axioms.append(("conj", rng.randrange(n), rng.randrange(n), rng.randrange(n)))
    for _ in range(rng.randint(0, 3)):
        a, b = rng.sample(range(n), 2)
        axioms.append(("ex", a, rng.choice("rs"), b))
    for _ in range(rng.randint(0, 3)):
        axioms.append(("dom", rng.choice("rs"), rng.randrange(n), rng.randrange(n)))
    rng.shuffle(axioms)
    return n, registered, axioms


def assert_axiom(r, names, axiom):
    """Asserts one axiom and returns the inferences the call reports."""
    kind, *args = axiom
    if kind == "sub":
        return r.assert_subclass(names[args[0]], names[args[1]])
    if kind == "conj":
        return r.assert_conjunction(*(names[i] for i in args))
    if kind == "ex":
        return r.assert_existential(names[args[0]], args[1], names[args[2]])
    return r.assert_existential_domain(args[0], names[args[1]], names[args[2]])


def entailed(n, registered, axioms):
    return closure(n, registered,
                   [(a[1], a[2]) for a in axioms if a[0] == "sub"],
                   [tuple(a[1:]) for a in axioms if a[0] == "conj"],
                   [tuple(a[1:]) for a in axioms if a[0] == "ex"],
                   [tuple(a[1:]) for a in axioms if a[0] == "dom"])


def reasoner(names, registered, axioms):
    """A reasoner with the classes registered and the axioms asserted, in order."""
    r = ELReasoner()
    for x in registered:
        r.register_class(names[x], f"C{x}")
    for axiom in axioms:
        assert_axiom(r, names, axiom)
    return r


def subsumptions(r, names):
    n = len(names)
    return {(x, y) for x, y in itertools.permutations(range(n), 2) if r.is_subclass_of(names[x], names[y])}


@pytest.mark.parametrize("seed", range(200))
def test_one_classify_all_reaches_the_brute_force_closure(seed):
    n, registered, axioms = random_ontology(seed)
    names = ids(n)
    r = reasoner(names, registered, axioms)
    r.classify_all()

    assert subsumptions(r, names) == entailed(n, registered, axioms)
    assert r.classify_all() == []


@pytest.mark.parametrize("seed", range(200))
def test_asserts_after_a_classification_are_sound_and_the_next_one_agrees_with_a_fresh_reasoner(seed):
    n, registered, axioms = random_ontology(1000 + seed)
    names = ids(n)
    index = {name: i for i, name in enumerate(names)}
    cut = random.Random(seed).randint(0, len(axioms))
    r = reasoner(names, registered, axioms[:cut])
    r.classify_all()
    for k in range(cut, len(axioms)):
        reported = {(index[i.sub], index[i.super_class]) for i in assert_axiom(r, names, axioms[k])}
        # Whatever an assert reports is entailed by the axioms stated so far.
        assert reported <= entailed(n, registered, axioms[:k + 1]), axioms[:k + 1]
        assert {(index[i.sub], index[i.super_class]) for i in r.derived_inferences()} <= \
            entailed(n, registered, axioms[:k + 1])
    r.classify_all()

    fresh = reasoner(names, registered, axioms)
    fresh.classify_all()
    assert subsumptions(r, names) == subsumptions(fresh, names) == entailed(n, registered, axioms)
