"""Per-document cost of writing documents under a full-text index from Python, on a database on
disk (or in memory with --memory), in the three write shapes a program uses:
  - upsert_many: one transaction (one graph write) per document;
  - one transaction of --docs documents: one graph write for all of them;
  - one transaction per document (Transaction.add_node, commit).
Each figure is milliseconds per document; a full-text search for a word every document holds
checks that all of them are found right after the writes.

Run with PYTHONPATH naming a build's python/ folder, e.g.
  PYTHONPATH=build-x/python python3 bench/fulltext_index/writes.py --docs 200
"""
import argparse
import random
import tempfile
import time

import vetchdb


def texts(count, seed):
    rng = random.Random(seed)
    vocabulary = [f"w{i}" for i in range(2000)]
    return [" ".join(["common"] + rng.choices(vocabulary, k=rng.randint(8, 40))) for _ in range(count)]


def with_graph(label, body, memory):
    with tempfile.TemporaryDirectory() as folder:
        graph = vetchdb.Graph.in_memory() if memory else vetchdb.Graph.open(folder + "/db")
        graph.create_index("Doc", "body", "fulltext")
        start = time.perf_counter()
        count = body(graph)
        elapsed = time.perf_counter() - start
        found = len(graph.search_hybrid(text="common", k=count)) if count else 0
        graph.close()
    print(f"{label}: {count} documents, {elapsed * 1e3 / count:.2f} ms a document (search finds {found})")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--docs", type=int, default=200)
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--memory", action="store_true", help="an in-memory database")
    args = parser.parse_args()
    docs = texts(args.docs, args.seed)

    def upsert_many(graph):
        graph.upsert_many([{"label": "Doc", "key": "i", "props": {"i": i, "body": t}} for i, t in enumerate(docs)])
        return len(docs)

    def one_transaction(graph):
        tx = graph.begin_transaction()
        for i, t in enumerate(docs):
            tx.add_node("Doc", {"i": i, "body": t})
        tx.commit()
        return len(docs)

    def transaction_each(graph):
        for i, t in enumerate(docs):
            tx = graph.begin_transaction()
            tx.add_node("Doc", {"i": i, "body": t})
            tx.commit()
        return len(docs)

    with_graph("upsert_many (a write per document)", upsert_many, args.memory)
    with_graph("one transaction of all documents", one_transaction, args.memory)
    with_graph("a transaction per document", transaction_each, args.memory)


if __name__ == "__main__":
    main()
