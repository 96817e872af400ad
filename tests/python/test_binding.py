"""The binding layer: argument binding and conversion errors, the interpreter lock released
around blocking work, panics, and the runtime's threads."""
import threading

import pytest

_testing = pytest.importorskip("_vetchdb_testing")


@pytest.mark.parametrize("call,message", [
    (lambda: _testing.echo(), "echo() missing 1 required positional argument: 'text'"),
    (lambda: _testing.echo("a", 1, True, 4), "echo() takes from 1 to 3 positional arguments but 4 were given"),
    (lambda: _testing.echo("a", bogus=1), "echo() got an unexpected keyword argument 'bogus'"),
    (lambda: _testing.echo("a", text="b"), "echo() got multiple values for argument 'text'"),
    (lambda: _testing.panic(), "panic() missing 1 required positional argument: 'message'"),
    (lambda: _testing.panic("a", "b"), "panic() takes 1 positional argument but 2 were given"),
    # With surplus positionals the keywords are reported first, as the interpreter does.
    (lambda: _testing.echo("a", 1, True, 4, text="b"), "echo() got multiple values for argument 'text'"),
    (lambda: _testing.echo("a", 1, True, 4, flag=True), "echo() got multiple values for argument 'flag'"),
    (lambda: _testing.echo("a", 1, True, 4, bogus=1), "echo() got an unexpected keyword argument 'bogus'"),
])
def test_argument_binding_errors_read_as_the_interpreters(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_arguments_by_position_and_keyword():
    assert _testing.echo("ab") == "ab"
    assert _testing.echo("ab", 3) == "ababab"
    assert _testing.echo(count=2, text="x", flag=True) == "xx!"


@pytest.mark.parametrize("kwargs,message,argument", [
    ({"text": 5}, "'int' object is not an instance of 'str'", "text"),
    ({"text": None}, "'None' is not an instance of 'str'", "text"),
    ({"text": "a", "flag": 1}, "'int' object is not an instance of 'bool'", "flag"),
])
def test_wrong_types_name_the_argument(kwargs, message, argument):
    with pytest.raises(TypeError) as info:
        _testing.echo(**kwargs)
    assert str(info.value) == message
    assert info.value.__notes__ == [f"while processing '{argument}'"]


def test_unconvertible_value_keeps_the_interpreters_exception():
    with pytest.raises(OverflowError) as info:
        _testing.echo("a", -1)
    assert info.value.__notes__ == ["while processing 'count'"]


def test_panic_is_a_base_exception_and_the_runtime_stays_usable():
    with pytest.raises(BaseException) as info:
        _testing.panic("broken invariant")
    assert not isinstance(info.value, Exception)
    assert type(info.value).__name__ == "PanicException"
    assert str(info.value) == "broken invariant"
    with pytest.raises(BaseException, match="Cannot start a runtime from within a runtime"):
        _testing.nested_block_on()
    assert _testing.sleep_released(0) == "vetchdb-rt"


def test_blocking_work_releases_the_interpreter_lock():
    # Four calls meet inside their blocked regions only if none holds the interpreter lock while
    # it waits (one that held it would keep the others out until its 60 s, a bound for hangs,
    # ran out). Then four sleeps run on the runtime's threads side by side.
    met = []
    threads = [threading.Thread(target=lambda: met.append(_testing.meet_released(4, 60.0)))
               for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert met == [True] * 4
    names = []
    threads = [threading.Thread(target=lambda: names.append(_testing.sleep_released(0.01)))
               for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert names == ["vetchdb-rt"] * 4


def test_runtime_threads_appear_on_first_use_with_the_configured_count(python_child):
    out = python_child(
        "import os, _vetchdb_testing as t\n"
        "def named():\n"
        "    n = 0\n"
        "    for tid in os.listdir('/proc/self/task'):\n"
        "        n += open(f'/proc/self/task/{tid}/comm').read().strip() == 'vetchdb-rt'\n"
        "    return n\n"
        "before = named()\n"
        "t.echo('x')\n"
        "t.sleep_released(0)\n"
        "print(before, named())\n", env={"VETCHDB_WORKER_THREADS": "2"}).stdout.split()
    assert out == ["0", "3"]  # two workers and the one blocking-pool thread just used


def test_invalid_worker_setting_panics_on_first_use(python_child):
    proc = python_child(
        "import _vetchdb_testing as t\n"
        "try:\n"
        "    t.sleep_released(0)\n"
        "except BaseException as e:\n"
        "    print(type(e).__name__, e)\n", env={"VETCHDB_WORKER_THREADS": "0"})
    assert proc.stdout.startswith("PanicException VETCHDB_WORKER_THREADS")


def test_a_daemon_thread_still_in_a_call_at_exit_lets_the_process_exit(python_child, tmp_path):
    # The graph left open at exit releases the interpreter lock while it closes during the
    # finalization; the daemon thread's call then returns and asks for the lock back, which the
    # interpreter answers with pthread_exit. That must not end the process through std::terminate.
    # The in-memory graph's files, which such an exit leaves, go to the test's own folder.
    proc = python_child(
        "import threading, vetchdb, _vetchdb_testing as t\n"
        "inside = threading.Event()\n"
        "def call():\n"
        "    while True:\n"
        "        inside.set()\n"
        "        t.sleep_released(0.001)\n"
        "threading.Thread(target=call, daemon=True).start()\n"
        "inside.wait()\n"
        "graph = vetchdb.Graph.in_memory()\n"
        "print('exiting')\n", env={"TMPDIR": str(tmp_path)}, check=False)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "exiting\n", "")
