// Composite file: one sub-file per (field, idx) stored back to back, then a table. Used by the
// ".term", ".idx", ".pos" and ".fieldnorm" components. This describes the body left once the
// file footer is stripped.
//
// Body layout (S = start of the table, T = table length, n = S + T + 4):
//   0 .. S        the sub-files, in the order they were started
//   S .. S+T      VInt count k, then k entries in start order:
//                   VInt  offset delta (start minus the previous start; the first minus 0)
//                   u32le field
//                   VInt  idx
//   n-4 .. n      T, u32 little-endian
// Sub-file i runs from its start to the next start; the last one ends at S. The empty composite
// file is 80 01 00 00 00. The engine writes and looks up only idx 0.
//
// CompositeFile is immutable after open and may be shared and read by any number of threads.
// CompositeWrite belongs to the one thread writing the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "wendex/common/bytes.hpp"
#include "wendex/directory/error.hpp"
#include "wendex/directory/terminating_write.hpp"

namespace wendex {

struct FileAddr {
    std::uint32_t field = 0;
    std::size_t idx = 0;
    friend bool operator==(const FileAddr&, const FileAddr&) = default;
};

struct FileAddrHash {
    std::size_t operator()(const FileAddr& addr) const noexcept {
        return std::hash<std::uint64_t>()((static_cast<std::uint64_t>(addr.field) << 32) ^
                                          static_cast<std::uint64_t>(addr.idx));
    }
};

class CompositeFile {
public:
    // Reads the trailing length and the table; nothing of the sub-files is read. A damaged
    // table (cut short, a table length beyond the body, ranges reaching past the table) is an
    // I/O error, never a fault.
    static base::Result<CompositeFile, IoError> open(const FileSlice& body);
    static CompositeFile empty() { return CompositeFile(); }

    // The sub-file of (field, 0) as a slice of data(), or nothing. Reads nothing.
    std::optional<FileSlice> open_read(std::uint32_t field) const {
        return open_read_with_idx(field, 0);
    }
    std::optional<FileSlice> open_read_with_idx(std::uint32_t field, std::size_t idx) const;
    // The whole sub-file of (field, 0) read into memory (a view for mapped files), or nothing.
    // A read failure is WendexError::IoError.
    base::Result<std::optional<OwnedBytes>, WendexError> read_field(std::uint32_t field) const;

    const FileSlice& data() const { return data_; }
    std::size_t num_entries() const { return offsets_index_.size(); }

private:
    FileSlice data_;
    std::unordered_map<FileAddr, std::pair<std::size_t, std::size_t>, FileAddrHash> offsets_index_;
};

// Writes a composite file into `writer` (normally a footer-adding WriteHandle).
class CompositeWrite {
public:
    explicit CompositeWrite(std::unique_ptr<TerminatingWrite> writer);
    ~CompositeWrite();
    CompositeWrite(const CompositeWrite&) = delete;
    CompositeWrite& operator=(const CompositeWrite&) = delete;

    // Starts the sub-file of (field, idx) at the current position and returns the writer to
    // write its bytes into (valid until the next call on this object). Starting the same address
    // twice is a program fault.
    TerminatingWrite& for_field(std::uint32_t field) { return for_field_with_idx(field, 0); }
    TerminatingWrite& for_field_with_idx(std::uint32_t field, std::size_t idx);
    // Writes the table and its length, flushes and terminates the underlying writer.
    base::Result<void, IoError> close();

private:
    class CountingWriter;
    std::unique_ptr<CountingWriter> writer_;
    std::vector<std::pair<FileAddr, std::uint64_t>> offsets_;
};

}  // namespace wendex
