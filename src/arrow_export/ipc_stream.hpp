// The Arrow IPC streaming format writer: one record batch becomes one stream of bytes that any
// standard Arrow IPC stream reader opens (pyarrow.ipc.open_stream, arrow::ipc::RecordBatchStreamReader).
//
// Stream layout (all integers little-endian):
//   message*  end-of-stream
//   message        = 0xFFFFFFFF  int32 metadata_size  metadata  body
//   metadata       = a FlatBuffer whose root is a `Message` table, zero-padded so that
//                    8 + metadata_size is a multiple of 8
//   body           = the batch's buffers, each starting at a multiple of 8 and zero-padded to
//                    one (bodyLength counts the padding)
//   end-of-stream  = 0xFFFFFFFF 0x00000000
// The stream holds the Schema message, then one RecordBatch message. The FlatBuffer tables,
// their field slots and union codes are listed in ipc_format.hpp.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "arrow_export/record_batch.hpp"

namespace vetchdb::arrow_export {

using StreamBytes = std::vector<std::uint8_t>;

// The whole stream of `batch`: schema, the batch, end-of-stream.
StreamBytes write_ipc_stream(const RecordBatch& batch);

}  // namespace vetchdb::arrow_export
