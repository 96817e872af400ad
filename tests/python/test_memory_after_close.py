"""Memory given back: a process that loaded a graph and closed it holds little more than before
it opened it, and open/load/close cycles do not make it grow.

Measured in a child interpreter (resident set from /proc), so that nothing else of the suite is
in the figures.
"""
import json
import sys
import textwrap

import pytest

CHILD = textwrap.dedent("""
    import json, os, sys, time, vetchdb

    def resident_mib():
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * os.sysconf("SC_PAGESIZE") / 2**20

    def load(path, nodes, edges):
        graph = vetchdb.Graph.open(path)
        loader = graph.bulk_loader(10000)
        ids = [loader.add_node("Item", {"key": i, "grp": f"g{i % 100}"}) for i in range(nodes)]
        for i in range(edges):
            loader.add_edge(ids[i * 7919 % nodes], ids[i * 104729 % nodes], "LINK")
        loader.finish()
        return graph

    root, nodes, edges, cycles, bound = ROOT, 40000, 80000, 3, BOUND
    before = resident_mib()
    loaded, closed = [], []
    for cycle in range(cycles):
        graph = load(os.path.join(root, str(cycle)), nodes, edges)
        loaded.append(resident_mib())
        graph.close()
        del graph
        # The memory goes back within a few seconds of the close; the wait ends when it has, and
        # its two minutes only stop a hang.
        deadline = time.monotonic() + 120
        while resident_mib() > before + bound and time.monotonic() < deadline:
            time.sleep(0.1)
        closed.append(resident_mib())
    print(json.dumps({"before": before, "loaded": loaded, "closed": closed}))
""")


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
@pytest.mark.not_under_address_sanitizer("the sanitizer's allocator keeps freed memory")
@pytest.mark.not_under_thread_sanitizer("the sanitizer's shadow memory is in the figures")
def test_a_closed_graph_gives_its_memory_back(tmp_path, python_child):
    bound = 50.0  # MiB the process may keep after a close (allocator reserves, caches)
    code = f"ROOT, BOUND = {str(tmp_path)!r}, {bound}\n" + CHILD
    figures = json.loads(python_child(code).stdout)
    before, loaded, closed = figures["before"], figures["loaded"], figures["closed"]
    assert min(loaded) - before > 2 * bound, figures  # the load itself took far more
    assert max(closed) <= before + bound, figures
