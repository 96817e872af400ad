"""FIND ... EXPORT from Python: the written file is exactly what a standard reader parses back.

Python's csv reader rejects a bare carriage return inside a field ("new-line character seen in
unquoted field") and splits a header name holding the separator; the export quotes both, so the
document reads back as the rows that were exported. A write that cannot happen leaves an old
file as it was.
"""
import csv
import json
import os

import pytest

import vetchdb


@pytest.fixture
def people(graph):
    graph.execute_vtql("ADD (a:Person {name:'Ann', note:'line\rbreak', age:30})")
    graph.execute_vtql("ADD (b:Person {name:'Bob', note:'a,b \"q\"', age:25.5})")
    return graph


def test_csv_file_reads_back_with_the_csv_module(people, tmp_path):
    target = tmp_path / "people.csv"
    result = people.execute_vtql(
        f"FIND n.name, n.note, n.age FROM (n:Person) ORDER BY n.name EXPORT csv WITH path = '{target}'")
    assert result.kind == "export" and result.summary == "Exported 2 rows as CSV"
    with open(target, newline="") as f:
        rows = list(csv.reader(f))
    assert rows == [["n.name", "n.note", "n.age"], ["Ann", "line\rbreak", "30"], ["Bob", 'a,b "q"', "25.5"]]


def test_json_file_reads_back(people, tmp_path):
    target = tmp_path / "people.jsonl"
    people.execute_vtql(f"FIND n.name, n.age FROM (n:Person) ORDER BY n.name EXPORT json WITH path = '{target}', jsonl = true")
    lines = target.read_text().split("\n")
    assert [json.loads(line) for line in lines] == [{"n.name": "Ann", "n.age": 30}, {"n.name": "Bob", "n.age": 25.5}]


def test_failed_write_keeps_the_old_file(python_child, tmp_path):
    # The child may write at most 4 KiB per file; the document is larger, so its write fails.
    target = tmp_path / "keep.csv"
    target.write_text("old")
    code = f"""
import resource, signal, vetchdb
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
g = vetchdb.Graph.in_memory()
g.execute_vtql("ADD (a:Person {{name:'{'x' * 8000}'}})")
resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
try:
    g.execute_vtql("FIND n.name FROM (n:Person) EXPORT csv WITH path = '{target}'")
    print("no error")
except RuntimeError as e:
    print(e)
"""
    out = python_child(code).stdout.strip()
    assert out == f"Query execution error: Failed to write CSV export to '{target}': File too large (os error 27)"
    assert target.read_text() == "old"
    assert os.listdir(tmp_path) == ["keep.csv"]


def test_empty_separator_is_refused(people):
    with pytest.raises(RuntimeError, match="separator must not be empty"):
        people.execute_vtql("FIND n.name FROM (n:Person) EXPORT csv WITH separator = ''")


@pytest.mark.parametrize("fmt, name", [("csv", "CSV"), ("json", "JSON")])
def test_a_path_holding_a_nul_is_refused(people, tmp_path, fmt, name):
    # The OS would see the path cut at the NUL and overwrite the file named before it.
    precious = tmp_path / "precious.txt"
    precious.write_text("keep me")
    path = f"{precious}\0.{fmt}"
    with pytest.raises(RuntimeError) as refused:
        people.execute_vtql(f"FIND n.name FROM (n:Person) EXPORT {fmt} WITH path = '{path}'")
    assert str(refused.value) == f"Query execution error: Failed to write {name} export to '{path}': embedded null byte"
    assert precious.read_text() == "keep me"
    assert os.listdir(tmp_path) == ["precious.txt"]
