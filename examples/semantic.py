"""Ontologies in the graph: import a small animal ontology in Turtle, ask which individuals are
animals through the class hierarchy, validate SHACL shapes, export Turtle and read it with rdflib,
and classify a hierarchy in memory with the EL reasoner."""
import uuid

import rdflib
from rdflib.compare import isomorphic

import vetchdb

ONTOLOGY = """@prefix : <http://example.org/zoo#> .
@prefix owl: <http://www.w3.org/2002/07/owl#> .
@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .
:Animal a owl:Class .
:Mammal a owl:Class ; rdfs:subClassOf :Animal .
:Bird a owl:Class ; rdfs:subClassOf :Animal .
:Dog a owl:Class ; rdfs:subClassOf :Mammal .
:rex a :Dog ; :name "Rex" ; :age 4 .
:tweety a :Bird ; :name "Tweety" .
:tom a :Mammal .
:rex :chases :tweety .
"""

SHAPES = """@prefix : <http://example.org/zoo#> .
@prefix sh: <http://www.w3.org/ns/shacl#> .
:Named a sh:NodeShape ; sh:targetClass :Mammal ; sh:property [ sh:path :name ; sh:minCount 1 ] .
:Ghost a sh:NodeShape ; sh:targetNode :nessie ; sh:property [ sh:path :name ; sh:minCount 1 ] .
"""

with vetchdb.Graph.in_memory() as graph:
    report = graph.import_turtle(ONTOLOGY)
    print("import:", {key: value for key, value in report.items() if key != "warnings"})
    print("prefixes:", graph.rdf_prefixes())

    # instanceOf follows the subclass hierarchy: Rex is a Dog, a Dog is a Mammal, a Mammal an Animal.
    animals = graph.execute_vtql("find n.name from (n) where instanceOf(n, 'Animal')")
    print("animals:", sorted(row["n.name"] for row in animals if "n.name" in row))
    mammals = graph.execute_vtql("find n.iri from (n) where instanceOf(n, 'Mammal')")
    print("mammals:", sorted(row["n.iri"].split("#")[1] for row in mammals))

    # tom is a Mammal without a name (one violation); nessie is not in the graph (one note).
    result = graph.validate_shapes(SHAPES)
    print("conforms:", result["conforms"])
    for violation in result["violations"]:
        print("violation:", violation["shape"], violation["constraint"], violation["path"])
    for note in result["notes"]:
        print("note:", note)

    document, exported = graph.export_turtle()
    print("export:", {key: value for key, value in exported.items() if key != "skipped"})
    back = rdflib.Graph().parse(data=document, format="turtle")
    print("rdflib reads", len(back), "triples; isomorphic to the source:",
          isomorphic(back, rdflib.Graph().parse(data=ONTOLOGY, format="turtle")))

# The reasoner works in memory on class ids of its own.
reasoner = vetchdb.ELReasoner()
animal, mammal, dog, pet, owned = (str(uuid.UUID(int=i)) for i in range(1, 6))
names = {animal: "Animal", mammal: "Mammal", dog: "Dog", pet: "Pet", owned: "Owned"}
for class_id, label in names.items():
    reasoner.register_class(class_id, label)
print("conjunction:", reasoner.assert_conjunction(animal, owned, pet))  # an owned animal is a pet
print("subclass:", [f"{names[i.sub]} ⊑ {names[i.super_class]}" for i in reasoner.assert_subclass(mammal, animal)])
print("subclass:", [f"{names[i.sub]} ⊑ {names[i.super_class]}" for i in reasoner.assert_subclass(dog, mammal)])
reasoner.assert_subclass(dog, owned)
# Each assertion applies its own rule; classify_all saturates all of them together.
print("classify_all:", [f"{names[i.sub]} ⊑ {names[i.super_class]} ({i.rule})" for i in reasoner.classify_all()])
# derived_inferences has no order of its own: sort it for printing.
for inference in sorted(reasoner.derived_inferences(),
                        key=lambda i: (i.rule, names[i.sub], names[i.super_class])):
    print(f"{names[inference.sub]} ⊑ {names[inference.super_class]} ({inference.rule})")
print("Dog is a Pet:", reasoner.is_subclass_of(dog, pet), "|", reasoner)
