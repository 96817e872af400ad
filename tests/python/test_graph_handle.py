"""The Graph handle: constructors and their option texts, close, with, repr, and threads."""
import inspect
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import vetchdb

Graph = vetchdb.Graph
MARL = ("The storage engine 'marl' is not available in this build: the published packages carry "
        "only the 'kiln' engine. 'marl' is experimental and must be built from source with its "
        "build option enabled. This build supports 'kiln'.")


@pytest.mark.parametrize("make", [
    lambda d: Graph.open(d),
    lambda d: Graph.open_with_profile(d, "Server"),
    lambda d: Graph.open_with_profile(d),
    lambda d: Graph.open_with_options(d, "KILN", "Server"),
    lambda d: Graph.open_with_options(path=d, profile="mobile"),
    lambda d: Graph.in_memory(),
    lambda d: Graph.in_memory_with_profile("MOBILE"),
    lambda d: Graph.in_memory_with_options(),
    lambda d: Graph.in_memory_with_options(engine="Kiln", profile="server"),
])
def test_constructors_open(make, db_dir):
    g = make(db_dir)
    assert repr(g) == "<VetchDB Graph>"
    g.close()
    assert repr(g) == "<VetchDB Graph (closed)>"


@pytest.mark.parametrize("call, error, message", [
    (lambda d: Graph.open_with_options(d, "Marl"), ValueError, MARL),
    (lambda d: Graph.open_with_options(d, "mARL", "bogus"), ValueError, MARL),
    (lambda d: Graph.open_with_options(d, "Rocks"), ValueError, "Invalid engine 'Rocks'. Use 'kiln' or 'marl'"),
    (lambda d: Graph.open_with_options(d, ""), ValueError, "Invalid engine ''. Use 'kiln' or 'marl'"),
    (lambda d: Graph.open_with_profile(d, " default"), ValueError,
     "Invalid profile ' default'. Use 'default', 'mobile', or 'server'"),
    (lambda d: Graph.in_memory_with_options("Rocks", "bogus"), ValueError,
     "Invalid engine 'Rocks'. Use 'kiln' or 'marl'"),
    (lambda d: Graph.open(d + "\0x"), ValueError, "embedded null byte"),
    (lambda d: Graph.open_with_options(d, None), TypeError, "'None' is not an instance of 'str'"),
    (lambda d: Graph.open(__import__("pathlib").Path(d)), TypeError,
     "'PosixPath' object is not an instance of 'str'"),
    (lambda d: Graph.in_memory(1), TypeError, None),
    (lambda d: Graph.open(), TypeError, "Graph.open() missing 1 required positional argument: 'path'"),
])
def test_constructor_argument_errors_leave_no_trace(call, error, message, db_dir):
    with pytest.raises(error) as info:
        call(db_dir)
    if message is not None:
        assert str(info.value) == message
    assert not os.path.exists(db_dir)


def test_type_errors_carry_the_argument_note(db_dir):
    with pytest.raises(TypeError) as info:
        Graph.open_with_options(db_dir, None)
    assert info.value.__notes__ == ["while processing 'engine'"]
    with pytest.raises(TypeError) as info:
        Graph.open(__import__("pathlib").Path(db_dir))
    assert info.value.__notes__ == ["while processing 'path'"]


def test_open_failure_is_the_core_error(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("not a directory")
    with pytest.raises(RuntimeError) as info:
        Graph.open(str(blocker / "db"))
    assert str(info.value).startswith(("IO error: ", "Storage error: "))


def test_close_with_and_exit(db_dir):
    g = Graph.open(db_dir)
    assert g.close() is None and g.close() is None
    assert g.__enter__() is g  # a closed graph can be entered

    g = Graph.open(db_dir)  # the directory lock was released by close
    assert g.__exit__(None, None, None) is False
    assert repr(g) == "<VetchDB Graph (closed)>"

    g = Graph.open(db_dir)
    with pytest.raises(TypeError):
        g.__exit__()
    assert repr(g) == "<VetchDB Graph>"
    g.close()

    with pytest.raises(KeyError):
        with Graph.open(db_dir) as bound:
            kept = bound
            raise KeyError("inside")
    assert repr(kept) == "<VetchDB Graph (closed)>"
    reopened = Graph.open(db_dir)  # closed by __exit__, so the lock is free again
    reopened.close()


def test_dropping_an_open_graph_releases_the_directory(db_dir):
    g = Graph.open(db_dir)
    del g
    Graph.open(db_dir).close()


def test_text_signatures():
    expected = {
        "open": "(path)",
        "open_with_profile": "(path, profile='default')",
        "open_with_options": "(path, engine='kiln', profile='default')",
        "in_memory": "()",
        "in_memory_with_profile": "(profile='default')",
        "in_memory_with_options": "(engine='kiln', profile='default')",
        "close": "(self, /)",
        "__enter__": "(self, /)",
        "__exit__": "(self, /, _exc_type, _exc_value, _traceback)",
    }
    for name, text in expected.items():
        assert str(inspect.signature(getattr(Graph, name))) == text, name
    assert Graph.open.__doc__.splitlines()[0] == "Open a graph database"
    assert Graph.close.__doc__.splitlines()[0] == "Close the database"


def test_a_directory_held_by_another_process_is_refused_then_free(db_dir):
    child = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(f"""
            import sys, vetchdb
            g = vetchdb.Graph.open({db_dir!r})
            print("open", flush=True)
            sys.stdin.readline()
            g.close()
        """)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "open"
        started = time.monotonic()
        with pytest.raises(RuntimeError) as info:
            Graph.open(db_dir)
        waited = time.monotonic() - started
        assert str(info.value).startswith("Storage error: la base kiln en ")
        assert "ya está abierta por otro proceso" in str(info.value)
        # It waited out the 1.5 s window (a busy machine can only lengthen the wait).
        assert waited > 1.2
    finally:
        child.stdin.write("\n")
        child.stdin.flush()
        child.wait(timeout=60)
    Graph.open(db_dir).close()


def test_runtime_threads_start_with_the_first_graph_and_opens_run_in_parallel(python_child, tmp_path):
    out = python_child(textwrap.dedent(f"""
        import os, threading, time, vetchdb
        def runtime_threads():
            n = 0
            for tid in os.listdir('/proc/self/task'):
                try:
                    n += open(f'/proc/self/task/{{tid}}/comm').read().strip() == 'vetchdb-rt'
                except FileNotFoundError:
                    pass
            return n
        before = runtime_threads()
        vetchdb.Graph.in_memory().close()
        after = runtime_threads()
        ticks = []
        stop = threading.Event()
        def tick():
            while not stop.is_set():
                ticks.append(1)
                time.sleep(0.001)
        ticker = threading.Thread(target=tick); ticker.start()
        def opener(i):
            for _ in range(3):
                vetchdb.Graph.open({str(tmp_path)!r} + f'/g{{i}}').close()
        openers = [threading.Thread(target=opener, args=(i,)) for i in range(2)]
        start = len(ticks)
        for t in openers: t.start()
        for t in openers: t.join()
        stop.set(); ticker.join()
        print(before, after > 0, len(ticks) - start > 5)
    """), env={"VETCHDB_WORKER_THREADS": "2"}).stdout.split()
    assert out == ["0", "True", "True"]


# ThreadSanitizer cannot follow a child forked from a threaded process that starts threads again.
@pytest.mark.not_under_thread_sanitizer("threads started after a multi-threaded fork")
def test_a_forked_child_leaves_its_parents_database_alone(python_child, db_dir):
    # A child of os.fork() shares the parent's files but none of its threads: writing through
    # the parent's objects there wrecked the database, so every use is refused in the child (and
    # dropping them releases nothing), while databases the child opens itself work as usual.
    out = python_child(textwrap.dedent(f"""
        import os, vetchdb
        g = vetchdb.Graph.open({db_dir!r})
        g.execute_vtql("ADD (n:P)")
        tx = g.begin_transaction()
        tx.add_node("P", {{}})
        loader = g.bulk_loader(10)
        pid = os.fork()
        if pid == 0:
            refused = []
            for use in (lambda: g.execute_vtql("FIND n FROM (n:P)"), lambda: g.bulk_loader(10), g.close,
                        lambda: tx.add_node("P", {{}}), tx.commit,
                        lambda: loader.add_node("C", {{}}), loader.finish):
                try:
                    use()
                except RuntimeError as e:
                    refused.append(str(e).replace(" belongs to the process that made it before os.fork(): "
                                                  "a child process must open the database again", ""))
            own = vetchdb.Graph.open({db_dir!r} + "-child")
            own.execute_vtql("ADD (n:C)")
            print(refused, own.execute_vtql("FIND count(n) AS c FROM (n:C)")[0]["c"], flush=True)
            own.close()
            del g, tx, loader
            raise SystemExit(0)
        assert os.waitpid(pid, 0)[1] == 0
        tx.commit()
        loader.add_node("C", {{}})
        loader.finish()
        g.close()
        g = vetchdb.Graph.open({db_dir!r})
        print([g.execute_vtql(f"FIND count(n) AS c FROM (n:{{label}})")[0]["c"] for label in "PC"])
    """)).stdout.splitlines()
    assert out == ["['Graph', 'Graph', 'Graph', 'Transaction', 'Transaction', 'BulkLoader', 'BulkLoader'] 1",
                   "[2, 1]"]


@pytest.mark.not_under_thread_sanitizer("threads started after a multi-threaded fork")
def test_a_live_forked_child_does_not_keep_its_parent_from_reopening(python_child, db_dir):
    # A child shares its parent's open files, and with them their locks (the data file's and the
    # full-text index's): a parent that closed and reopened while a worker forked earlier still
    # ran was refused for as long as the worker lived.
    out = python_child(textwrap.dedent(f"""
        import os, vetchdb
        g = vetchdb.Graph.open({db_dir!r})
        g.create_index("Doc", "body", "fulltext")
        g.execute_vtql("ADD (n:Doc {{body: 'amber'}})")
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(write_end)
            os.read(read_end, 1)  # lives until the parent is done
            os._exit(0)
        os.close(read_end)
        g.close()
        g = vetchdb.Graph.open({db_dir!r})
        g.execute_vtql("ADD (n:Doc {{body: 'amber dune'}})")
        print(len(g.search_hybrid(text="amber", k=10)), flush=True)
        g.close()
        os.close(write_end)
        assert os.waitpid(pid, 0)[1] == 0
    """)).stdout.splitlines()
    assert out == ["2"]


# AddressSanitizer's allocator (GCC 12) takes no lock around fork(): a child forked while a parent
# thread is inside it can find an allocator lock held for good, and its first new thread waits on
# it in the sanitizer's thread start (seen as an alarm in one fork of eight), whatever the module does.
@pytest.mark.not_under_address_sanitizer("fork() while threads allocate can hang the sanitizer's allocator")
@pytest.mark.not_under_thread_sanitizer("threads started after a multi-threaded fork")
def test_a_child_forked_while_a_parent_thread_is_busy_uses_a_database_of_its_own(python_child):
    # The child has none of the parent's threads, some of which were inside the engine, the
    # runtime or the vector index's pool at the fork: its own writes and searches must not wait
    # for them. The alarm turns a hang into a failure.
    out = python_child(textwrap.dedent("""
        import os, signal, threading, time, vetchdb

        def graph(n):
            g = vetchdb.Graph.in_memory()
            tx = g.begin_transaction()
            ids = [tx.add_node("P", {"v": i}) for i in range(n)]
            tx.commit()
            for i, node in enumerate(ids):
                g.add_node_embedding(node, [1.0, float(i % 97), float(i % 13)], "m")
            return g

        g = graph(1500)
        stop = threading.Event()

        def busy():
            while not stop.is_set():
                g.execute_vtql("FIND n.v FROM (n:P) WHERE n.v < 100 ORDER BY n.v")
                g.knn_nodes([1.0, 2.0, 3.0], 5, "m")

        worker = threading.Thread(target=busy)
        worker.start()
        time.sleep(0.3)
        statuses = []
        for _ in range(5):
            pid = os.fork()
            if pid == 0:
                signal.alarm(10)
                h = graph(1200)
                h.execute_vtql("ADD (n:C {v: 1})")
                found = h.knn_nodes([1.0, 2.0, 3.0], 5, "m")
                h.close()  # os._exit skips the release that removes its temporary directory
                os._exit(0 if len(found) == 5 else 3)
            statuses.append(os.waitpid(pid, 0)[1])
        stop.set()
        worker.join()
        print(statuses)
    """)).stdout.strip()
    assert out == "[0, 0, 0, 0, 0]"
