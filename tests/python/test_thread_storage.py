"""A Python thread's first call into the module, with no memory left for the module's per-thread
storage: the call raises MemoryError and the interpreter goes on (the C library would otherwise
end the process with "cannot allocate memory for thread-local data").

The child interpreter's thread takes every block malloc can give under a cap on the address
space, then makes its first call.
"""
import textwrap

import pytest

CHILD = textwrap.dedent("""
    import ctypes, os, resource, threading, vetchdb

    g = vetchdb.Graph.in_memory()
    g.execute_vtql("ADD (n:N {k: 1})")
    malloc = ctypes.CDLL(None).malloc
    malloc.restype, malloc.argtypes = ctypes.c_void_p, [ctypes.c_size_t]
    seen = [None]

    def exhaust_memory():
        with open("/proc/self/statm") as statm:
            mapped = int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
        resource.setrlimit(resource.RLIMIT_AS, (mapped + (256 << 20), resource.RLIM_INFINITY))
        held, size = 0, 1 << 20
        while size >= 256:
            block = malloc(size)
            if block:
                ctypes.c_void_p.from_address(block).value = held
                held = block
            else:
                size //= 2

    def first_call():
        exhaust_memory()  # on this thread: its own malloc arena runs dry too
        try:
            g.node_count()
            seen[0] = "answered"
        except MemoryError:
            seen[0] = "MemoryError"

    thread = threading.Thread(target=first_call)
    thread.start()
    thread.join()
    os._exit({"MemoryError": 0, "answered": 3}.get(seen[0], 4))
""")


@pytest.mark.not_under_address_sanitizer("an address-space cap leaves the sanitizer no room")
def test_a_threads_first_call_without_memory_for_its_storage_raises(python_child):
    child = python_child(CHILD, check=False)
    assert "cannot allocate memory for thread-local data" not in child.stderr
    assert child.returncode == 0, f"child ended with {child.returncode} (3: answered, 4: other error):\n{child.stderr}"
