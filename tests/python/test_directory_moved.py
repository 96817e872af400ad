"""A database directory renamed while a graph has it open.

The open graph keeps writing through the files it holds; what it would create by path must not
appear under the old name, where it would be a stray tree (or another database's files) and the
index it belongs to would be missing at the next open.
"""
import os

import pytest

import vetchdb


def test_a_fulltext_index_is_not_created_under_the_old_name(tmp_path):
    old, new = tmp_path / "db", tmp_path / "moved"
    g = vetchdb.Graph.open(str(old))
    g.execute_vtql("ADD (n:Doc {body: 'amber dune'})")
    os.rename(old, new)
    with pytest.raises(RuntimeError, match="was moved, removed or replaced while the database was open"):
        g.create_index("Doc", "body", "fulltext")
    assert g.list_indexes() == []
    g.execute_vtql("ADD (n:Doc {body: 'jungle'})")  # commits go on through the open files
    g.close()
    assert not old.exists()

    g = vetchdb.Graph.open(str(new))
    assert sorted(r["n.body"] for r in g.execute_vtql("FIND n.body FROM (n:Doc)")) == ["amber dune", "jungle"]
    assert g.list_indexes() == []
    g.create_index("Doc", "body", "fulltext")
    assert len(g.search_hybrid(text="amber", k=10)) == 1
    g.close()


def test_another_database_made_under_the_old_name_is_left_alone(tmp_path, python_child):
    # The moved graph used to write its large values, its index catalogue and its full-text
    # segments by name into the new database: that one then listed the other's indexes or no
    # longer opened, and the moved one no longer opened either (its log pointed at values left
    # in the other directory).
    old, new = tmp_path / "db", tmp_path / "moved"

    def make(g, word):
        g.create_index("Doc", "body", "fulltext")
        g.execute_vtql(f"ADD (n:Doc {{body: '{word}'}})")

    g = vetchdb.Graph.open(str(old))
    make(g, "alpha")
    os.rename(old, new)
    python_child(f"import vetchdb\ng = vetchdb.Graph.open({str(old)!r})\ng.create_index('Doc', 'body', 'fulltext')\n"
                 "g.execute_vtql(\"ADD (n:Doc {body: 'bravo'})\")\ng.close()")
    files = lambda: sorted(p.relative_to(old).as_posix() for p in old.rglob("*") if not p.is_dir())
    before = files()
    g.execute_vtql("ADD (n:Doc {body: 'charlie'})")  # its full-text update fails and is redone at the next open
    with pytest.raises(RuntimeError, match="was moved, removed or replaced while open"):
        g.execute_vtql("ADD (n:Doc {body: '" + "x" * 300_000 + "'})")
    with pytest.raises(RuntimeError, match="was moved, removed or replaced while the database was open"):
        g.create_index("Doc", "k")
    g.close()
    assert files() == before

    for path, words in [(old, ["bravo"]), (new, ["alpha", "charlie"])]:
        g = vetchdb.Graph.open(str(path))
        assert sorted(r["n.body"] for r in g.execute_vtql("FIND n.body FROM (n:Doc)")) == words
        assert [list(i) for i in g.list_indexes()] == [["Doc_body", "Doc", "body", "FullText"]]
        assert [len(g.search_hybrid(text=w, k=5)) for w in ["alpha", "bravo", "charlie"]] == \
            [int(w in words) for w in ["alpha", "bravo", "charlie"]]
        g.close()


def test_a_relative_path_stays_the_directory_it_named_after_a_chdir(tmp_path, python_child):
    # The working directory changes after the open: large values, the index catalogue and the
    # full-text folders still go to the database's own directory (they used to be refused as a
    # moved directory, or made relative to the new working directory).
    (tmp_path / "elsewhere").mkdir()
    out = python_child(f"""
import os, vetchdb
os.chdir({str(tmp_path)!r})
g = vetchdb.Graph.open("db")
os.chdir("elsewhere")
g.execute_vtql("ADD (n:Doc {{body: 'amber dune'}})")
tx = g.begin_transaction()
tx.add_node("Doc", {{"body": "x" * 300_000}})
tx.commit()
g.create_index("Doc", "body", "fulltext")
g.close()
print(sorted(os.listdir(".")))
""")
    assert out.stdout.strip().splitlines()[-1] == "[]"
    g = vetchdb.Graph.open(str(tmp_path / "db"))
    try:
        bodies = sorted(len(r["n.body"]) for r in g.execute_vtql("FIND n.body FROM (n:Doc)"))
        assert bodies == [len("amber dune"), 300_000]
        assert len(g.list_indexes()) == 1
        assert len(g.search_hybrid(text="amber", k=10)) == 1
    finally:
        g.close()
