// Blob files: one file per page update too large to live inside a log message.
//
// Layout of blobs/<lsn> (lsn in decimal): u32 CRC-32 (stored plain, little-endian) over the
// rest of the file, then the MessageKind byte of the pointing message, then the serialized
// update exactly as it would be stored inline.
//
// Durability: a blob file and the blobs/ directory are synced before write_blob returns
// (except for temporary databases), so a message that points at a blob is never reported
// durable while the blob could still be lost.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "kiln/config.hpp"
#include "serialization.hpp"

namespace kiln {

Result<void> write_blob(const ConfigInner& config, Lsn lsn, MessageKind kind,
                        std::span<const std::uint8_t> update);
Result<std::pair<MessageKind, std::vector<std::uint8_t>>> read_blob(const ConfigInner& config, Lsn lsn);
// Never fails: a failed removal is only logged.
void remove_blob_file(const ConfigInner& config, Lsn lsn);
// Removes every blob whose lsn is at or above `stable_lsn` (recovery).
Result<void> gc_blobs(const ConfigInner& config, Lsn stable_lsn);

}  // namespace kiln
