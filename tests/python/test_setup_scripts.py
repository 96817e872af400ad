"""The set-up scripts install Python packages only into a virtual environment: the checkout's
own .venv, made with the system's python3 (which refuses `pip install` outside an environment),
or the one already active."""
import os
import pathlib
import re
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPTS = sorted((ROOT / "scripts").glob("*.sh")) + [ROOT / ".ci" / "run"]

needs_system_python = pytest.mark.skipif(
    not os.path.exists("/usr/bin/python3")
    or subprocess.run(["/usr/bin/python3", "-c", "import ensurepip, venv"],
                      capture_output=True).returncode != 0,
    reason="no system python3 with venv (python3-venv)")


def in_system_shell(root, script, active=None):
    """Runs `script` in bash as a new Debian user would (scripts/system-path.sh), with `root`
    standing for the checkout and `active` the environment activated, after scripts/venv.sh;
    returns its output."""
    activate = f'export VIRTUAL_ENV="{active}"\n' if active else ""
    text = (f'source "{ROOT}/scripts/system-path.sh"\n{activate}root="{root}"\n'
            f'source "{ROOT}/scripts/venv.sh"\n{script}')
    proc = subprocess.run(["bash", "-euo", "pipefail", "-c", text], capture_output=True, text=True,
                          timeout=300)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


@needs_system_python
def test_the_checkouts_environment_is_made_from_the_system_python_and_kept(tmp_path):
    show = 'python3 -c "import sys; print(sys.prefix); print(sys.base_prefix)"; python3 -m pip --version'
    prefix, base, pip = in_system_shell(tmp_path, show).splitlines()
    assert prefix == str(tmp_path / ".venv")
    assert base == "/usr"
    assert f"{tmp_path}/.venv/" in pip
    (tmp_path / ".venv" / "kept").touch()
    in_system_shell(tmp_path, "true")
    assert (tmp_path / ".venv" / "kept").exists()


@needs_system_python
def test_an_active_environment_is_used_as_it_is(tmp_path):
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--without-pip", tmp_path / "mine"], check=True)
    prefix = in_system_shell(tmp_path / "checkout", 'python3 -c "import sys; print(sys.prefix)"',
                             active=tmp_path / "mine")
    assert prefix.strip() == str(tmp_path / "mine")
    assert not (tmp_path / "checkout").exists()


def test_no_script_installs_python_packages_outside_an_environment():
    # `pip install` only after the script put an environment first on PATH (scripts/venv.sh), or
    # through a named environment's own interpreter.
    for script in SCRIPTS:
        in_environment = False
        for number, line in enumerate(script.read_text().splitlines(), 1):
            code = line.split("#")[0] if not line.lstrip().startswith("#") else ""
            if re.search(r"\bsource\b.*venv\.sh", code):
                in_environment = True
            if re.search(r"\bpip3?\b.*\binstall\b", code):
                through_named = re.search(r"venv/bin/(python3?|pip)\b", code)
                assert in_environment or through_named, f"{script.name}:{number}: {line.strip()}"
