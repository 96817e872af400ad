"""Writing and reading a graph: VTQL statements and their results, an explicit transaction, an
earlier state read with AT TIMESTAMP, PageRank, an index and a bulk load of 10,000 nodes."""
import os
import tempfile

import vetchdb

with tempfile.TemporaryDirectory() as folder:
    path = os.path.join(folder, "people.db")

    with vetchdb.Graph.open(path) as graph:
        # ADD writes a whole pattern in one transaction and reports what it created.
        added = graph.execute_vtql(
            "ADD (a:Person {name: 'Ann', age: 34})-[:KNOWS]->(b:Person {name: 'Bob', age: 29})")
        print(added.kind, "->", added.summary)
        graph.execute_vtql("ADD (c:Person {name: 'Cid', age: 41})")

        # A query gives rows as dicts keyed by the projected columns.
        people = graph.execute_vtql("FIND n.name, n.age FROM (n:Person) WHERE n.age > 30 ORDER BY n.name")
        print(people.kind, "->", people.summary, people.query.columns)
        for row in people:
            print("  ", row["n.name"], row["n.age"])

        # An explicit transaction: nothing is visible until commit.
        tx = graph.begin_transaction("serializable")
        dee = tx.add_node("Person", {"name": "Dee", "age": 25})
        eve = tx.add_node("Person", {"name": "Eve", "age": 38})
        tx.add_edge(dee, eve, "KNOWS", {"since": 2021})
        print("before commit:", len(graph.execute_vtql("FIND n FROM (n:Person)")), "people")
        tx.commit()
        print("after commit: ", len(graph.execute_vtql("FIND n FROM (n:Person)")), "people", tx)

        # A rolled-back transaction leaves nothing behind.
        tx = graph.begin_transaction()
        tx.add_node("Person", {"name": "Ghost"})
        tx.rollback()

        # Every committed write keeps the version it replaced. The logical clock gives this
        # database's commits the timestamps 2, 4, 6, ...; AT TIMESTAMP 4 reads the graph as the
        # second ADD left it, before the transaction and the update below.
        graph.execute_vtql("UPDATE (n:Person) SET n.age = n.age + 1 WHERE n.name = 'Ann'")
        then = graph.execute_vtql("FIND n.name, n.age FROM (n:Person) ORDER BY n.name AT TIMESTAMP 4")
        print("at timestamp 4:", [(row["n.name"], row["n.age"]) for row in then])
        now = graph.execute_vtql("FIND n.name, n.age FROM (n:Person) WHERE n.name = 'Ann'")
        print("now:", [(row["n.name"], row["n.age"]) for row in now])

        # Graph algorithms are query functions: PageRank over the KNOWS edges, one value per person.
        ranks = graph.execute_vtql("FIND n.name, pagerank(n) AS rank FROM (n:Person) ORDER BY rank DESC, n.name")
        print("pagerank:", [(row["n.name"], round(row["rank"], 3)) for row in ranks])

        # An index on Person(name) serves equality lookups; EXPLAIN shows the plan.
        print(graph.execute_vtql("CREATE INDEX ON Person(name)").summary)
        plan = graph.execute_vtql("EXPLAIN FIND n.age FROM (n:Person) WHERE n.name = 'Eve'").summary
        print(plan.splitlines()[2], "->", graph.execute_vtql("FIND n.age FROM (n:Person) WHERE n.name = 'Eve'")[0])

        # The bulk loader writes batches straight to storage, here 1,000 nodes at a time.
        with graph.bulk_loader(1000) as loader:
            ids = [loader.add_node("Reading", {"sensor": i % 10, "value": i * 0.5}) for i in range(10_000)]
            for a, b in zip(ids, ids[1:]):
                loader.add_edge(a, b, "NEXT")
        print(loader)

    # Everything committed or loaded is there after reopening.
    with vetchdb.Graph.open(path) as graph:
        print("people:", sorted(row["n.name"] for row in graph.execute_vtql("FIND n.name FROM (n:Person)")))
        print("readings:", graph.execute_vtql("FIND count(n) AS readings FROM (n:Reading)")[0]["readings"])
        busy = graph.execute_vtql("FIND n.value FROM (n:Reading) WHERE n.sensor = 3 ORDER BY n.value DESC LIMIT 2")
        print("sensor 3, top values:", [row["n.value"] for row in busy])
