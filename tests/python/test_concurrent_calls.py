"""Python threads making every kind of public call on one Graph at once, the graph closed under
them: each reads back what it wrote, the fixed part reads as before, and after reopening every
acknowledged write is there. The workload and its checks live in concurrent_calls.py."""
import pytest

pytest.importorskip("pyarrow")

import concurrent_calls  # noqa: E402


# (seed, when the graph is closed: a share of a whole run's calls, or 1.0 for after all of them)
CASES = [(1, 0.3), (2, 0.8), (3, 1.0)]


@pytest.mark.parametrize("seed, close_after", CASES)
def test_threads_on_one_graph_match_their_models(tmp_path, seed, close_after):
    run = concurrent_calls.main(seed, 8, str(tmp_path / "db"), close_after)
    assert not run.failures, "\n".join(run.failures)
    assert run.acknowledged.get("S") and run.acknowledged.get("B")
