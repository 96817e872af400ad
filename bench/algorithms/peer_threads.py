"""The thread count every side of an algorithm benchmark runs with.

igraph and leidenalg run their C cores under OpenMP, which reads OMP_NUM_THREADS once, when the
library is loaded: pin_threads must run before the first `import igraph` (or leidenalg,
networkit) of the process, and refuses to run after one. networkit is pinned through its own
call as well, since it sizes its pool from the machine otherwise. Each vetchdb routine runs on
one thread, so one thread for every peer is the comparison of like with like.
"""

import os
import sys

PEER_MODULES = ("igraph", "leidenalg", "networkit")


def pin_threads(threads):
    """Sets OMP_NUM_THREADS (and the usual BLAS pools) to `threads` for this process and its
    children; returns a one-line description to print beside the figures."""
    loaded = [name for name in PEER_MODULES if name in sys.modules]
    if loaded:
        raise RuntimeError(f"pin_threads after {', '.join(loaded)} was imported: its OpenMP pool is already sized")
    for name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ[name] = str(threads)
    return f"threads: {threads} for every peer (OMP_NUM_THREADS={threads}), vetchdb routines on 1"


def pin_networkit(nk, threads):
    """networkit's own pool, to the same count; returns the count networkit reports."""
    nk.engineering.setNumberOfThreads(threads)
    return nk.engineering.getMaxNumberOfThreads()
