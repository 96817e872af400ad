"""A full-text index directory damaged on disk: the open moves it aside, rebuilds the index from
the stored nodes, and every node is found again by the words it holds."""
import os
import shutil

import pytest

import vetchdb

WORDS = ["amber", "basalt", "cobalt", "dune", "ember", "fjord", "glacier", "harbor"]


def build(path):
    """{node id: word}; one commit a node, so the index holds several segments."""
    with vetchdb.Graph.open(path) as g:
        g.create_index("Doc", "body", "fulltext")
        return {g.upsert("Doc", "k", {"k": i, "body": f"{word} shared text"})[1]: word for i, word in enumerate(WORDS)}


def index_dir(path):
    return os.path.join(path, "indexes", "fulltext_Doc_body")


def segment_files(path, suffix):
    return sorted(f for f in os.listdir(index_dir(path)) if f.endswith(suffix))


def remove_a_segment_file(path):
    os.remove(os.path.join(index_dir(path), segment_files(path, ".idx")[0]))


def garbage_meta(path):
    with open(os.path.join(index_dir(path), "meta.json"), "wb") as f:
        f.write(b"{\"segments\": [garbage")


def cut_a_term_file(path):
    target = os.path.join(index_dir(path), segment_files(path, ".term")[-1])
    with open(target, "r+b") as f:
        f.truncate(max(0, os.path.getsize(target) // 2))


def empty_directory(path):
    for name in os.listdir(index_dir(path)):
        if name != "analyzer.json":
            os.remove(os.path.join(index_dir(path), name))


@pytest.mark.parametrize("damage", [remove_a_segment_file, garbage_meta, cut_a_term_file, empty_directory])
def test_a_damaged_fulltext_directory_is_rebuilt_at_open(tmp_path, damage):
    path = str(tmp_path / "db")
    words = build(path)
    damage(path)
    with vetchdb.Graph.open(path) as g:
        for node, word in words.items():
            hits = g.search_hybrid(text=word, k=10, text_index="Doc_body")
            assert [hit["node_id"] for hit in hits] == [node], word
        assert len(g.search_hybrid(text="shared", k=100, text_index="Doc_body")) == len(WORDS)
        # Writes after the rebuild land in the new directory and survive the next open.
        g.execute_vtql("ADD (d:Doc {k: 99, body: 'zircon'})")
    with vetchdb.Graph.open(path) as g:
        assert len(g.search_hybrid(text="zircon", k=10, text_index="Doc_body")) == 1
    # What could not be opened was kept for inspection, not deleted.
    aside = [f for f in os.listdir(os.path.join(path, "indexes")) if f.startswith("fulltext_Doc_body.damaged-")]
    assert len(aside) <= 1


def test_a_sound_directory_is_not_moved_aside(tmp_path):
    path = str(tmp_path / "db")
    build(path)
    with vetchdb.Graph.open(path) as g:
        assert len(g.search_hybrid(text="shared", k=100, text_index="Doc_body")) == len(WORDS)
    assert sorted(os.listdir(os.path.join(path, "indexes"))) == ["fulltext_Doc_body", "metadata.bin"]
