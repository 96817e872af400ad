"""Every example program runs to completion and prints what the README shows."""
import os
import pathlib
import re
import subprocess
import sys

import pytest

import vetchdb

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLES = sorted((ROOT / "examples").glob("*.py"))


def readme_output(name):
    """The output block the README shows under the example's heading."""
    text = (ROOT / "README.md").read_text()
    match = re.search(rf"`examples/{re.escape(name)}`.*?Output:\n\n((?:    [^\n]*\n)+)", text, re.S)
    assert match, f"README shows no output for {name}"
    return [line[4:] for line in match.group(1).rstrip("\n").splitlines()]


@pytest.mark.parametrize("example", EXAMPLES, ids=lambda p: p.name)
def test_example_runs_and_matches_the_readme(example):
    # The child imports the module under test, wherever this run found it.
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(vetchdb.__file__)))
    proc = subprocess.run([sys.executable, str(example)], capture_output=True, text=True,
                          timeout=300, cwd=example.parent, env=env)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
    assert proc.stdout.splitlines() == readme_output(example.name)
