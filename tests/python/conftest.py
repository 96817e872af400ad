import os
import subprocess
import sys

import pytest

import vetchdb


def _address_sanitizer_loaded():
    try:
        with open("/proc/self/maps") as maps:
            return any("libasan" in line for line in maps)
    except OSError:
        return False


# True when the suite runs under AddressSanitizer (scripts/sanitize.sh with VETCH_SANITIZE_PYTHON=1).
UNDER_ADDRESS_SANITIZER = _address_sanitizer_loaded()


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "not_under_address_sanitizer(reason): skipped when AddressSanitizer is loaded")


def pytest_runtest_setup(item):
    marker = item.get_closest_marker("not_under_address_sanitizer")
    if marker is not None and UNDER_ADDRESS_SANITIZER:
        pytest.skip(marker.args[0] if marker.args else "not run under AddressSanitizer")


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
