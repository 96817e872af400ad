// "meta.json": the root file of an index directory (settings, committed segments, schema, last
// opstamp, optional payload), its exact written text, its lenient reader, and the operations that
// move it through a Directory.
//
// Written form: two-space pretty JSON followed by one line feed, members in this order:
//   "index_settings": {"docstore_compression": "lz4"|"none",
//                      "docstore_compress_dedicated_thread": false  (only when false),
//                      "docstore_blocksize": N}
//   "segments": [{"segment_id": "<hyphenated uuid>", "max_doc": N,
//                 "deletes": null | {"num_deleted_docs": N, "opstamp": N}}, ...]
//   "schema": the schema array (schema/schema_json.hpp)
//   "opstamp": N
//   "payload": "..."  (left out when there is none)
// Read form: any layout and member order; unknown members skipped at every level; a repeated
// known member refused; every record also accepted as an array of its values in declared order
// (root: segments, index_settings, schema, opstamp, payload); missing settings take defaults.
//
// The operations hold no lock of their own: keeping two saves of one index apart is the
// caller's business; a load may run while a save is under way (atomic_write/atomic_read).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "wendex/common/json.hpp"
#include "wendex/directory/directory.hpp"
#include "wendex/directory/error.hpp"
#include "wendex/index/segment_meta.hpp"
#include "wendex/schema/schema.hpp"

namespace wendex {

enum class Compressor : std::uint8_t { None = 0, Lz4 = 1 };

struct IndexSettings {
    Compressor docstore_compression = Compressor::Lz4;
    bool docstore_compress_dedicated_thread = true;
    std::uint64_t docstore_blocksize = 16384;
    friend bool operator==(const IndexSettings&, const IndexSettings&) = default;
};

struct IndexMeta {
    IndexSettings index_settings;
    std::vector<SegmentMeta> segments;
    Schema schema;
    Opstamp opstamp = 0;
    std::optional<std::string> payload;
};

// The metas as read from the file, before the segments are registered in an inventory.
struct UntrackedIndexMeta {
    std::vector<InnerSegmentMeta> segments;
    IndexSettings index_settings;
    Schema schema;
    Opstamp opstamp = 0;
    std::optional<std::string> payload;
};

// The written text, without the final line feed.
std::string index_meta_to_json(const IndexMeta& metas);
// Reads the text of "meta.json" (refusals carry the reader's message, line and column).
base::Result<UntrackedIndexMeta, json::Error> parse_index_meta(std::string_view text);

// Writes "meta.json" (text + line feed) with the directory's atomic_write, syncing the directory
// before and after it, so a returned success is durable once the directory's sync is. Failures
// are WendexError::IoError; the previous file then stays.
base::Result<void, WendexError> save_metas(const IndexMeta& metas, const Directory& directory);
// Writes the metas of a new index (no segments, opstamp 0, no payload), then syncs again.
base::Result<void, WendexError> save_new_metas(const Schema& schema, const IndexSettings& settings,
                                               const Directory& directory);
// Reads and checks "meta.json" and registers its segments, in file order, in `inventory`.
// Missing/unreadable file: OpenReadError; not UTF-8 or refused by the reader: DataCorruption
// with the path "meta.json".
base::Result<IndexMeta, WendexError> load_metas(const Directory& directory,
                                                SegmentMetaInventory& inventory);

}  // namespace wendex
