"""Every example of docs/vtql.md runs and gives what the guide shows under it.

The guide's fenced blocks are run in order against one graph: a `python` block is executed (the
first one builds the example graph) and what it prints is its output; a `vtql` block is one
statement given to Graph.execute_vtql. The `text` block right after a code block is that
block's expected output; a code block without one must print nothing. A statement's output is
the rows of a query as dicts, one a line ("(no rows)" for none), the plan of EXPLAIN, the row
count and path counters of PROFILE, the summary of any other result, or the exception raised.
UUIDs, new in every run, read <id>."""
import contextlib
import io
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
GUIDE = ROOT / "docs" / "vtql.md"
FENCE = re.compile(r"^```(\w*)\n(.*?)^```[ \t]*$", re.S | re.M)
UUID_TEXT = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")


def guide_examples(text):
    """(language, code, expected output lines, line number) for each code block, in order."""
    blocks = [(m.group(1), m.group(2), m.start(), m.end(), text.count("\n", 0, m.start()) + 1)
              for m in FENCE.finditer(text)]
    examples, owned = [], set()
    for i, (language, body, _, end, line) in enumerate(blocks):
        if language not in ("python", "vtql"):
            continue
        expected = []
        if i + 1 < len(blocks):
            following, output, start = blocks[i + 1][:3]
            if following == "text" and text[end:start].strip() == "":
                expected = output.splitlines()
                owned.add(i + 1)
        examples.append((language, body, expected, line))
    orphans = [line for i, (language, _, _, _, line) in enumerate(blocks) if language == "text" and i not in owned]
    assert not orphans, f"output blocks that follow no example, at lines {orphans}"
    unknown = [line for language, _, _, _, line in blocks if language not in ("python", "vtql", "text")]
    assert not unknown, f"blocks of no known language at lines {unknown}"
    return examples


def statement_output(graph, statement):
    try:
        result = graph.execute_vtql(statement)
    except Exception as error:  # the guide shows the errors a user meets
        return f"{type(error).__name__}: {error}".splitlines()
    if result.kind == "query":
        return [repr(row) for row in result] or ["(no rows)"]
    if result.kind == "explain":
        return result.explain.splitlines()
    if result.kind == "profile":
        return [f"rows_returned: {result.profile.rows_returned}", f"path_metrics: {result.profile.path_metrics}"]
    return [result.summary]


def run_guide(text):
    """Runs every example; returns (line, code, expected, actual) of each that differs."""
    namespace, differences = {}, []
    for language, code, expected, line in guide_examples(text):
        if language == "python":
            printed = io.StringIO()
            with contextlib.redirect_stdout(printed):
                exec(compile(code, f"{GUIDE.name}:{line}", "exec"), namespace)
            actual = printed.getvalue().splitlines()
        else:
            actual = statement_output(namespace["graph"], code.strip())
        actual = [UUID_TEXT.sub("<id>", row).rstrip() for row in actual]
        if actual != [row.rstrip() for row in expected]:
            differences.append((line, code, expected, actual))
    return differences


def test_every_example_of_the_guide_prints_what_it_shows(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # the EXPORT examples write their files here
    differences = run_guide(GUIDE.read_text())
    report = "\n\n".join(f"line {line}:\n{code}expected:\n" + "\n".join(expected) + "\nactual:\n" + "\n".join(actual)
                         for line, code, expected, actual in differences)
    assert not differences, report


def test_the_guide_shows_every_statement_and_clause():
    statements = " ".join(code.upper() for language, code, _, _ in guide_examples(GUIDE.read_text())
                          if language == "vtql")
    forms = ["FIND", "DISTINCT", "WHERE", "ORDER BY", "LIMIT", "OFFSET", "GROUP BY", "HAVING", "INIT", "GATHER",
             "RETURN", "AT TIMESTAMP", "EXPORT", "ADD", "UPDATE", "DELETE", "CREATE INDEX", "DROP INDEX", "EXPLAIN",
             "PROFILE", "<->", "<-[", "]->", "}(", "PATH.DEPTH", "PATH_SUM", "PATH_EVAL", "SIMILAR_TO", "HYBRID",
             "DEGREE", "COUNT", "AVG"]
    assert [form for form in forms if form not in statements] == []


@pytest.mark.parametrize("broken, complaint", [
    ("```vtql\nFIND n.name FROM (n:Person) WHERE n.name = 'Ann'\n```\n```text\n{'n.name': 'Bob'}\n```\n",
     "expected:\n{'n.name': 'Bob'}\nactual:\n{'n.name': 'Ann'}"),
    ("```vtql\nFIND n.name FROM (n:Person) WHERE n.name = 'Ann'\n```\n", "expected:\n\nactual:\n{'n.name': 'Ann'}"),
])
def test_a_wrong_output_is_reported(broken, complaint, tmp_path, monkeypatch):
    """The comparison does fail: the guide's own graph with a statement whose shown output is wrong."""
    monkeypatch.chdir(tmp_path)
    first_block = FENCE.search(GUIDE.read_text()).group(0)
    differences = run_guide(first_block + "\n" + broken)
    assert len(differences) == 1
    line, code, expected, actual = differences[0]
    assert f"expected:\n{chr(10).join(expected)}\nactual:\n{chr(10).join(actual)}" == complaint


def test_an_output_block_must_follow_an_example():
    with pytest.raises(AssertionError, match="follow no example"):
        guide_examples("text\n\n```text\nstray\n```\n")
