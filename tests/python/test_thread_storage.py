"""A Python thread's first call into the module, with no memory left for the module's per-thread
storage: the call fails (MemoryError, or the C interface's failure value) and the interpreter goes
on (the C library would otherwise end the process with "cannot allocate memory for thread-local
data").

The child interpreter's thread takes every block malloc can give under a cap on the address
space, then makes its first call.
"""
import subprocess
import textwrap

import pytest

import vetchdb

ON_A_THREAD_WITHOUT_MEMORY = textwrap.dedent("""
    import ctypes, os, resource, threading, vetchdb

    malloc = ctypes.CDLL(None).malloc
    malloc.restype, malloc.argtypes = ctypes.c_void_p, [ctypes.c_size_t]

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

    def exit_with_the_first_call_on_a_thread_without_memory(first_call):
        seen = [4]

        def run():
            exhaust_memory()  # on this thread: its own malloc arena runs dry too
            seen[0] = first_call()

        thread = threading.Thread(target=run)
        thread.start()
        thread.join()
        os._exit(seen[0])
""")

# Each child exits 0 when the call failed as it should, 3 when it was answered.
FIRST_CALLS = {
    "python_api": """
        g = vetchdb.Graph.in_memory()
        g.execute_vtql("ADD (n:N {k: 1})")

        def first_call():
            try:
                g.node_count()
                return 3
            except MemoryError:
                return 0
    """,
    "c_interface": """
        lib = ctypes.CDLL(vetchdb.__file__)
        lib.init_hnsw_f32.restype = ctypes.c_void_p
        lib.init_hnsw_f32.argtypes = [ctypes.c_uint64, ctypes.c_uint64, ctypes.c_uint64, ctypes.c_char_p]
        lib.insert_f32.argtypes = [ctypes.c_void_p, ctypes.c_uint64, ctypes.c_void_p, ctypes.c_uint64]
        search = lib.search_neighbours_f32
        search.restype = ctypes.c_void_p
        search.argtypes = [ctypes.c_void_p, ctypes.c_uint64, ctypes.c_void_p, ctypes.c_uint64, ctypes.c_uint64]
        h = lib.init_hnsw_f32(16, 100, 6, b"DistL2")
        vector = (ctypes.c_float * 4)(1, 2, 3, 4)
        lib.insert_f32(h, 4, vector, 1)
        assert search(h, 4, vector, 1, 16)

        def first_call():
            return 0 if search(h, 4, vector, 1, 16) is None else 3
    """,
}


@pytest.mark.not_under_address_sanitizer("an address-space cap leaves the sanitizer no room")
@pytest.mark.not_under_thread_sanitizer("an address-space cap leaves the sanitizer no room")
@pytest.mark.parametrize("entry", sorted(FIRST_CALLS))
def test_a_threads_first_call_without_memory_for_its_storage_fails(python_child, entry, tmp_path):
    code = (ON_A_THREAD_WITHOUT_MEMORY + textwrap.dedent(FIRST_CALLS[entry]) +
            "\nexit_with_the_first_call_on_a_thread_without_memory(first_call)\n")
    # The child ends by os._exit with its graph open: that graph's files go to the test's folder.
    child = python_child(code, env={"TMPDIR": str(tmp_path)}, check=False)
    assert "cannot allocate memory for thread-local data" not in child.stderr
    assert child.returncode == 0, f"child ended with {child.returncode} (3: answered, 4: other error):\n{child.stderr}"


def test_the_module_registers_no_thread_local_destructor():
    # A thread's first use of a thread_local object with a destructor registers the destructor
    # with the C library, which ends the process when it finds no memory for that.
    try:
        symbols = subprocess.run(["nm", "-D", "--undefined-only", vetchdb.__file__],
                                 capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError) as e:
        pytest.skip(f"no symbol table reader: {e}")
    assert "__cxa_thread_atexit" not in symbols
