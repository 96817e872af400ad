// IndexMetadata and the index catalogue file "metadata.bin": one record per registered index,
// its codec and its durable save.
//
// File layout (all integers little-endian; no header, version or checksum):
//   u64 count N, then N entries of
//     u64 name length, name bytes (UTF-8)
//     u64 label length, label bytes
//     u64 property length, property bytes
//     u32 index_type (0 Hash, 1 BTree, 2 FullText, 3 Taxonomy)
//     i64 created_at (whole seconds since 1970-01-01T00:00:00 UTC)
//     u64 size
// Bytes after the N-th entry are ignored. One entry with the texts "Person_age", "Person", "age"
// takes 8 + (8+10) + (8+6) + (8+3) + 4 + 8 + 8 = 71 bytes with its count.
//
// Thread safety: plain functions on values; the caller serialises writers of one directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "query/vtql/parser/index_type.hpp"
#include "types/db_error.hpp"

namespace vetchdb {

struct IndexMetadata {
    std::string name;
    std::string label;
    // For a taxonomy index: the edge type whose edges form the hierarchy.
    std::string property;
    IndexType index_type = IndexType::Hash;
    // Seconds since the Unix epoch, UTC.
    std::int64_t created_at = 0;
    std::uint64_t size = 0;
    friend bool operator==(const IndexMetadata&, const IndexMetadata&) = default;
};

// The record with its six fields by name (log lines).
std::string debug_string(const IndexMetadata& entry);

namespace index {

inline constexpr const char* kMetadataFileName = "metadata.bin";
// Inclusive range of `created_at` a reader accepts (years -262144 to 262143).
inline constexpr std::int64_t kMinTimestamp = -8334632937600;
inline constexpr std::int64_t kMaxTimestamp = 8210298412799;

std::vector<std::uint8_t> encode_metadata(std::span<const IndexMetadata> entries);
// Strict decode: every length is checked against the bytes left. The error is the decoder's
// message (what is wrong and at which byte offset).
base::Result<std::vector<IndexMetadata>, std::string> decode_metadata(std::span<const std::uint8_t> bytes);

// Writes the catalogue to "<dir>/metadata.bin" durably: a temporary file in `dir` is written
// and fsynced, renamed over the old file, then the directory is fsynced; a crash leaves either
// the old or the new file whole. No directory: nothing is written. Errors: Other "Failed to
// write metadata: {}" with the operating-system error.
base::Result<void, DbError> save_metadata(const std::optional<std::filesystem::path>& dir,
                                          std::span<const IndexMetadata> entries);

// What reading the catalogue found.
struct MetadataRead {
    enum class Outcome : std::uint8_t { Absent, Loaded, Damaged };
    Outcome outcome = Outcome::Absent;
    std::vector<IndexMetadata> entries;  // Loaded only
    // Damaged: the error display text ("Failed to read metadata: ..." or "Serialization error:
    // Failed to deserialize metadata: ...") and where the file was moved (empty if it stayed).
    std::string error;
    std::filesystem::path moved_to;
};

// Reads and decodes "<dir>/metadata.bin". Only a missing file (ENOENT) counts as absent. A file
// that cannot be read or decoded is renamed to "metadata.bin.damaged-<nanoseconds>" beside it so
// that the next save cannot overwrite it; the caller logs the outcome. Never fails.
MetadataRead read_metadata(const std::filesystem::path& dir);

// Renames `path` to "<path>.damaged-<nanoseconds>" beside it, so that nothing written under the
// old name later can overwrite what was there. Returns the new path, or the errno of the rename.
base::Result<std::filesystem::path, int> move_aside(const std::filesystem::path& path);

}  // namespace index
}  // namespace vetchdb
