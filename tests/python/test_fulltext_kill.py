"""A process killed in the middle of a stream of full-text writes, then the index directory left
as the kill left it or damaged on top of it: the next open succeeds, every acknowledged write is
stored, and every stored node is found by a search for the word only it holds."""
import os
import signal
import subprocess
import sys
import time

import pytest

import vetchdb

# Writes nodes one commit each, in an endless stream, and logs each acknowledged one ("key id")
# after its commit returned.
CHILD = r"""
import sys
import vetchdb
path, log_path, first = sys.argv[1], sys.argv[2], int(sys.argv[3])
g = vetchdb.Graph.open(path)
with open(log_path, "a") as log:
    key = first
    while True:
        node = g.upsert("Doc", "k", {"k": key, "body": f"only{key} shared words"})[1]
        log.write(f"{key} {node}\n")
        log.flush()
        key += 1
"""

ACKNOWLEDGED_BEFORE_KILL = 40
# The most nodes one full-text search returns.
SEARCH_LIMIT = 1000


def index_dir(path):
    return os.path.join(path, "indexes", "fulltext_Doc_body")


def files_ending(path, suffix):
    return sorted(f for f in os.listdir(index_dir(path)) if f.endswith(suffix))


def as_left(path):
    pass


def remove_a_segment_file(path):
    os.remove(os.path.join(index_dir(path), files_ending(path, ".idx")[0]))


def cut_the_newest_postings(path):
    newest = max(files_ending(path, ".pos"), key=lambda f: os.path.getmtime(os.path.join(index_dir(path), f)))
    with open(os.path.join(index_dir(path), newest), "r+b") as f:
        f.truncate(0)


def empty_meta(path):
    # What a machine crash may leave of a replaced file whose bytes never reached the disk.
    open(os.path.join(index_dir(path), "meta.json"), "wb").close()


def read_log(log_path):
    """The acknowledged writes: whole lines of a key and a node id. While the child appends, a read
    may meet its newest line torn, which is not an acknowledgment yet."""
    with open(log_path) as f:
        entries = (line.split() for line in f if line.endswith("\n"))
        return {int(fields[0]): fields[1] for fields in entries if len(fields) == 2}


def kill_mid_stream(path, log_path, first):
    child = subprocess.Popen([sys.executable, "-c", CHILD, path, log_path, str(first)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    # Killed once it has acknowledged enough writes and the index's files written behind have
    # reached the folder (so there are segment files to damage): the kill lands inside the
    # stream, whatever the machine's speed.
    def ready():
        acknowledged = len(read_log(log_path))
        # Files reach the folder a second after a commit at the latest, long before this many writes.
        assert acknowledged < first + 100 * ACKNOWLEDGED_BEFORE_KILL or files_ending(path, ".pos"), \
            "no segment file reached the folder"
        return acknowledged >= first + ACKNOWLEDGED_BEFORE_KILL and files_ending(path, ".pos")

    try:
        while not ready() and child.poll() is None:
            time.sleep(0.01)
    except BaseException:
        # Whatever ends the wait, the child must not outlive the test (it writes without end).
        child.kill()
        child.communicate()
        raise
    child.send_signal(signal.SIGKILL)
    _, err = child.communicate()
    assert child.returncode == -signal.SIGKILL, err.decode()[-2000:]


@pytest.mark.parametrize("damage", [as_left, remove_a_segment_file, cut_the_newest_postings, empty_meta])
def test_a_kill_during_fulltext_writes_loses_nothing_and_the_open_succeeds(tmp_path, damage):
    path, log_path = str(tmp_path / "db"), str(tmp_path / "log")
    open(log_path, "w").close()
    with vetchdb.Graph.open(path) as g:
        g.create_index("Doc", "body", "fulltext")
    for _ in range(2):
        kill_mid_stream(path, log_path, first=len(read_log(log_path)))
        damage(path)
        acknowledged = read_log(log_path)
        with vetchdb.Graph.open(path) as g:
            stored = {row["d.k"]: row["d.id"] for row in g.execute_vtql("FIND d.k, d.id FROM (d:Doc)")}
            # Every acknowledged write is stored; at most the one in flight besides.
            assert {k: stored.get(k) for k in acknowledged} == acknowledged
            assert set(stored) - set(acknowledged) <= {len(acknowledged)}
            for key, node in stored.items():
                hits = g.search_hybrid(text=f"only{key}", k=10, text_index="Doc_body")
                assert [hit["node_id"] for hit in hits] == [node], key
            # No document of a node that is not stored, none twice (a search returns at most
            # SEARCH_LIMIT nodes, and a fast machine writes more before the kill).
            shared = [hit["node_id"] for hit in g.search_hybrid(text="shared", k=10_000, text_index="Doc_body")]
            assert len(shared) == len(set(shared)) == min(len(stored), SEARCH_LIMIT)
            assert set(shared) <= set(stored.values())
