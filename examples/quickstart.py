"""A first vetchdb session: create a database directory, open it again, and use an in-memory one."""
import os
import tempfile

import vetchdb

print(f"vetchdb {vetchdb.__version__}")

with tempfile.TemporaryDirectory() as folder:
    path = os.path.join(folder, "people.db")

    # Opening a directory creates the database there; `with` closes it at the end of the block.
    with vetchdb.Graph.open(path) as graph:
        print("opened:", graph)
    print("after the block:", graph)
    print("files:", ", ".join(sorted(os.listdir(path))))

    # The lock on the directory went with the close, so it opens again at once.
    with vetchdb.Graph.open_with_profile(path, "server") as graph:
        print("reopened:", graph)

# An in-memory database lives as long as its handle and leaves nothing behind.
scratch = vetchdb.Graph.in_memory()
print("in memory:", scratch)
scratch.close()
print("closed:", scratch)
