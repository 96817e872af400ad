"""A host process opens and closes graphs for as long as it lives: after many cycles with writes,
indexes of every kind, embeddings and searches, it holds no more descriptors or threads than after
the first ones, and an in-memory graph's memory levels off."""
import pytest

CHILD = """
import os, sys, time, vetchdb

def counts():
    rss = 0
    with open('/proc/self/status') as status:
        for line in status:
            if line.startswith('VmRSS'):
                rss = int(line.split()[1]) // 1024
    return len(os.listdir('/proc/self/fd')), len(os.listdir('/proc/self/task')), rss

def cycle(i, fresh):
    g = vetchdb.Graph.open({path!r}) if {on_disk!r} else vetchdb.Graph.in_memory()
    g.execute_vtql("ADD (a:Doc {{name: 'a%d', n: %d, body: 'quick brown fox %d'}})-[:LINK]->(b:Doc {{name: 'b'}})" % (i, i, i))
    if fresh:
        g.create_index('Doc', 'name')
        g.create_index('Doc', 'n', 'btree')
        g.create_index('Doc', 'body', 'fulltext')
    g.upsert('Item', 'key', {{'key': i % 3}}, [0.5, 0.25, float(i % 5) + 1.0], 'm')
    assert g.knn_nodes([0.5, 0.5, 0.5], 2, 'm')
    assert g.search_hybrid(text='fox', vector=[0.5, 0.5, 0.5], model='m', k=3)
    assert list(g.execute_vtql("FIND n.n FROM (n:Doc) WHERE n.name = 'a%d'" % i))
    g.close()

for i in range(3):  # the process-wide pools start here
    cycle(i, i == 0 or not {on_disk!r})
base = counts()
rss = []
for i in range(3, 33):
    cycle(i, not {on_disk!r})
    rss.append(counts()[2])
# A closed full-text index's watcher ends at its next poll; the runtime's blocking threads end
# after ten idle seconds and the storage engine's write helpers after two, so the threads at
# `base` may include some of those and the count may fall below it.
# The loop ends when they have; its two minutes only stop a hang.
deadline = time.monotonic() + 120
while any(now > then for now, then in zip(counts()[:2], base[:2])) and time.monotonic() < deadline:
    time.sleep(0.1)
fds_after, threads_after, rss_after = counts()
# Between cycles the resident size steps up and down by about 14 MiB, for up to a dozen cycles, as
# the allocator keeps or hands back a closed graph's blocks; the least over ten neighbouring
# cycles is its level.
print(*base[:2], min(rss[5:15]), fds_after, threads_after, min(rss[-10:] + [rss_after]))
"""


@pytest.mark.not_under_address_sanitizer("the sanitizer's own memory and threads")
@pytest.mark.parametrize("on_disk", [True, False], ids=["directory", "in_memory"])
def test_open_close_cycles_leave_no_descriptor_thread_or_memory_behind(python_child, tmp_path, on_disk):
    out = python_child(CHILD.format(path=str(tmp_path / "db"), on_disk=on_disk)).stdout.split()
    fds, threads, rss_middle, fds_after, threads_after, rss_after = map(int, out)
    assert fds_after <= fds and threads_after <= threads, out
    if not on_disk:
        # Twenty cycles after the tenth: a few MiB of allocator noise, not a graph's worth each.
        assert rss_after - rss_middle < 24, out
