// Opening a file of a database to read it, without blocking on something that is not a file.
#pragma once

namespace base {

// Opens `path` read-only and close-on-exec, as open(2) would, except that a FIFO, a socket or a
// device is refused with ESPIPE: a FIFO that no process writes blocks its reader for ever, and a
// device may never end, so a damaged directory could otherwise hang or exhaust the process that
// opens it. Directories open as before (reading them fails with EISDIR). Returns the descriptor
// (blocking, as open(2) returns it), or -1 with errno set. Safe from any thread.
int open_for_reading(const char* path);

}  // namespace base
