import os
import subprocess
import sys

import pytest

import vetchdb


def _runtime_loaded(name):
    try:
        with open("/proc/self/maps") as maps:
            return any(name in line for line in maps)
    except OSError:
        return False


# True when the suite runs under AddressSanitizer or ThreadSanitizer (scripts/sanitize.sh with
# VETCH_SANITIZE_PYTHON=1).
UNDER_SANITIZER = {"address": _runtime_loaded("libasan"), "thread": _runtime_loaded("libtsan")}


def pytest_configure(config):
    for kind in UNDER_SANITIZER:
        config.addinivalue_line("markers", f"not_under_{kind}_sanitizer(reason): skipped under that sanitizer")


def pytest_runtest_setup(item):
    for kind, loaded in UNDER_SANITIZER.items():
        marker = item.get_closest_marker(f"not_under_{kind}_sanitizer")
        if marker is not None and loaded:
            pytest.skip(marker.args[0] if marker.args else f"not run under the {kind} sanitizer")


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
def hang_limit():
    """Seconds after which threads still running count as hung: a sanitizer runs the same work
    several times slower (ThreadSanitizer about ten times)."""
    return 60.0 * (10 if UNDER_SANITIZER["thread"] else 3 if UNDER_SANITIZER["address"] else 1)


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
