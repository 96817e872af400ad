import os
import subprocess
import sys

import pytest

import vetchdb


def run_python(code, env=None, check=True):
    """Runs `code` in a fresh interpreter that sees the module under test."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=full_env, timeout=120)
    if check and proc.returncode != 0:
        raise AssertionError(f"child failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc


@pytest.fixture
def python_child():
    return run_python


@pytest.fixture
def db_dir(tmp_path):
    """A database directory path that does not exist yet."""
    return str(tmp_path / "db")


@pytest.fixture
def graph():
    """An empty in-memory graph, closed after the test."""
    g = vetchdb.Graph.in_memory()
    yield g
    g.close()
