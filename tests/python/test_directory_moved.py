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
    with pytest.raises(RuntimeError, match="Failed to create index directory"):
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
