"""Database directories damaged on disk, opened from Python.

One seeded database (nodes, edges, properties, hash/ordered/full-text/taxonomy indexes,
embeddings, a value large enough for a blob file, and commits that only the write-ahead log
holds) is copied, one file of the copy is damaged (bits flipped, a range zeroed, the tail cut,
garbage appended, two blocks swapped, the file removed), and a child process opens it and reads
everything. The open may fail with a clear error, and each read may; no read may return data
the database never held, and nothing may kill the child. damage_probe.py runs longer sweeps;
VETCH_DAMAGE_SEEDS=n widens this table to n seeds.
"""
import os
import re
import shutil
from concurrent.futures import ThreadPoolExecutor

import pytest

import damage_probe as probe

SEEDS = list(range(1, 1 + int(os.environ.get("VETCH_DAMAGE_SEEDS", "1"))))


@pytest.fixture(scope="module")
def seeded(tmp_path_factory):
    """{seed: (path, model)} of databases whose last commits must come back from the log."""
    out = {}
    for seed in SEEDS:
        path = str(tmp_path_factory.mktemp("damage") / f"db-{seed}")
        model = probe.build(path, seed, nodes=24, big=140_000, crashed=3, replay=True)
        out[seed] = (path, model)
    return out


def copy_of(path, tmp_path, name):
    copy = str(tmp_path / name)
    shutil.copytree(path, copy)
    return copy


def pick(path, pattern):
    """The first file of the database whose relative path matches `pattern`."""
    found = [f for f in probe.database_files(path) if re.fullmatch(pattern, f)]
    assert found, (pattern, probe.database_files(path))
    return found[0]


FILES = ["vetch.wal", "db", "conf", r"blobs/\d+", r"indexes/metadata\.bin", r"indexes/fulltext_Doc_body/meta\.json",
         r"indexes/fulltext_Doc_body/analyzer\.json", r"indexes/fulltext_Doc_body/\w+\.term",
         r"indexes/fulltext_Doc_body/\w+\.idx", r"indexes/fulltext_Doc_body/\w+\.pos"]


@pytest.mark.parametrize("pattern", FILES)
def test_a_damaged_file_gives_an_error_or_the_data(seeded, tmp_path, pattern):
    cases = [(seed, kind) for seed in SEEDS for kind in probe.DAMAGE_KINDS]

    def one(case):
        path, model = seeded[case[0]]
        return probe.try_case(path, model, pick(path, pattern), case[1], str(tmp_path), timeout=120)[0]

    with ThreadPoolExecutor(max_workers=3) as pool:
        faults = [f for found in pool.map(one, cases) for f in found]
    assert not faults, "\n".join(faults)


@pytest.mark.parametrize("pattern", ["conf", r"blobs/\d+", r"indexes/metadata\.bin", r"indexes/fulltext_Doc_body/meta\.json",
                                     r"indexes/fulltext_Doc_body/\.wendex-writer\.lock",
                                     r"indexes/fulltext_Doc_body/\.wendex-meta\.lock"])
def test_a_file_replaced_by_a_fifo_is_refused_without_blocking(seeded, tmp_path, pattern):
    # Opening a FIFO that nobody reads or writes blocks: the open used to hang for ever.
    path, model = seeded[SEEDS[0]]
    faults, _ = probe.try_case(path, model, pick(path, pattern), "fifo", str(tmp_path), timeout=60)
    assert not faults, "\n".join(faults)


def wal_frames(path):
    """(offset, payload) of each frame of the database's log."""
    data = open(os.path.join(path, "vetch.wal"), "rb").read()
    out, at = [], 0
    while at + 8 <= len(data):
        length = int.from_bytes(data[at:at + 8], "little")
        out.append((at, data[at + 8:at + 8 + length]))
        at += 8 + length
    return out


def rewrite_wal(path, edits):
    """Applies {offset: bytes} to the log in place (same length)."""
    with open(os.path.join(path, "vetch.wal"), "r+b") as f:
        for offset, replacement in edits.items():
            f.seek(offset)
            f.write(replacement)


def late_frame(path, k):
    """The offset of the log frame that inserts the node with k = `k`, and its payload."""
    return next((at, p) for at, p in wal_frames(path) if f'"k":{k}}}'.encode() in p)


def test_two_damaged_frames_before_later_commits_refuse_the_open(seeded, tmp_path):
    # The first damaged frame's own transaction goes on intact after it, then a second damaged
    # frame, then later commits: the open used to take it all for a torn final append and cut the
    # log there, destroying acknowledged commits.
    path, model = seeded[SEEDS[0]]
    copy = copy_of(path, tmp_path, "two")
    frames = wal_frames(copy)
    first = frames.index(late_frame(copy, model["late"][0]["k"]))
    second_begin = frames[frames.index(late_frame(copy, model["late"][1]["k"])) - 1]
    assert second_begin[1].startswith(b'{"Begin"') and frames[first + 1][1].startswith(b'{"Commit"')
    # The insert of one commit, and the Begin of the next: its Commit alone stands between them.
    rewrite_wal(copy, {frames[first][0] + 8: b"X", second_begin[0] + 8: b"X"})
    before = open(os.path.join(copy, "vetch.wal"), "rb").read()
    seen, failure = probe.read_child(copy, model)
    assert failure is None, failure
    assert seen.get("open", "").startswith("RuntimeError: IO error: WAL corrupted at offset "), seen
    assert open(os.path.join(copy, "vetch.wal"), "rb").read() == before


def test_a_changed_transaction_id_refuses_the_open(seeded, tmp_path):
    # The insert of a committed transaction, given the id of an older committed transaction
    # (same number of digits), still decodes; replay used to drop it without a word.
    path, model = seeded[SEEDS[0]]
    copy = copy_of(path, tmp_path, "txid")
    at, payload = late_frame(copy, model["late"][1]["k"])
    tx = re.search(rb'"tx_id":(\d+)', payload)
    older = str(int(tx.group(1)) - 2).encode()
    assert len(older) == len(tx.group(1))
    rewrite_wal(copy, {at + 8 + tx.start(1): older})
    seen, failure = probe.read_child(copy, model)
    assert failure is None, failure
    assert re.match(r"RuntimeError: IO error: WAL corrupted: record \d+ \(InsertNode of transaction \d+\) lies outside "
                    r"its transaction's Begin and Commit", seen.get("open", "")), seen


@pytest.mark.parametrize("replace", [
    pytest.param(lambda data: bytes((i * 37 + 11) % 251 + 1 for i in range(len(data))), id="garbage"),
    pytest.param(lambda data: data[:8], id="cut-to-its-first-length-field"),
    pytest.param(lambda data: b"\0" * len(data), id="zeros"),
])
def test_a_log_unreadable_from_its_start_refuses_the_open(seeded, tmp_path, replace):
    # Commits that only the log holds: the open used to take the whole file for a torn tail, cut
    # it to nothing and open without them. The stores hold commits applied from the log, so its
    # first append had been synced: nothing at its start can be torn by a crash.
    path, model = seeded[SEEDS[0]]
    copy = copy_of(path, tmp_path, "unreadable")
    log = os.path.join(copy, "vetch.wal")
    with open(log, "rb") as f:
        damaged = replace(f.read())
    with open(log, "wb") as f:
        f.write(damaged)
    seen, failure = probe.read_child(copy, model)
    assert failure is None, failure
    assert seen.get("open", "").startswith(f"RuntimeError: IO error: the write-ahead log {log} cannot be read "
                                           "from its start ("), seen
    assert open(log, "rb").read() == damaged
