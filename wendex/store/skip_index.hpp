// Block checkpoints of the document store and the layered skip index over them.
//
// StoreCheckpoint: documents [doc_start, doc_end) and bytes [byte_start, byte_end). In the
// lowest layer the bytes are those of the block in the store body; in a higher layer they are
// the bytes of one checkpoint run inside the layer just below (counted from that layer's start).
//
// A run (CheckpointBlock) of k = 1..8 checkpoints, each following the previous one, encodes as
// VInts: k, first doc_start, first byte_start, then k pairs (doc count, byte count).
// Example: [0,5)/[0,100) then [5,9)/[100,180) -> VInts 2, 0, 0, 5, 100, 4, 80.
//
// The skip index region: VInt L (number of layers, 0 for an empty store), L VInts holding the
// cumulative end of each layer in the layer area, then the layer area with the HIGHEST layer
// first and the lowest (one checkpoint per block) last. Each run of a layer is summarised by one
// checkpoint in the layer above; the highest layer is a single run. B blocks give
// floor(log8 B) + 1 layers.
//
// Reading never trusts the bytes: malformed runs and layer tables are errors (InvalidData),
// never out-of-range reads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "wendex/common/bytes.hpp"
#include "wendex/common/io_error.hpp"
#include "wendex/directory/terminating_write.hpp"

namespace wendex::store {

struct StoreCheckpoint {
    std::uint32_t doc_start = 0;
    std::uint32_t doc_end = 0;
    std::uint64_t byte_start = 0;
    std::uint64_t byte_end = 0;

    // True when `prev` ends exactly where this one starts, in documents and in bytes.
    bool follows(const StoreCheckpoint& prev) const {
        return prev.doc_end == doc_start && prev.byte_end == byte_start;
    }
    std::string debug() const;
    friend bool operator==(const StoreCheckpoint&, const StoreCheckpoint&) = default;
};

inline constexpr std::size_t kCheckpointsPerRun = 8;

// Appends the encoding of a run to `out`. Precondition: 1..8 checkpoints, each following the
// previous one.
void encode_checkpoint_run(std::span<const StoreCheckpoint> run, std::vector<std::uint8_t>& out);

// Builds the layers while blocks are written. Used by one thread.
class SkipIndexBuilder {
public:
    SkipIndexBuilder() = default;
    SkipIndexBuilder(const SkipIndexBuilder&) = delete;
    SkipIndexBuilder& operator=(const SkipIndexBuilder&) = delete;
    SkipIndexBuilder(SkipIndexBuilder&&) noexcept = default;
    SkipIndexBuilder& operator=(SkipIndexBuilder&&) noexcept = default;

    // Adds the checkpoint of the next block. A checkpoint that does not follow the previous one
    // is a program fault ("assertion failed: checkpoint.follows(prev_checkpoint)").
    void add_checkpoint(const StoreCheckpoint& checkpoint);
    // The whole skip index region.
    std::vector<std::uint8_t> finish() &&;

private:
    struct Layer {
        std::vector<StoreCheckpoint> pending;
        std::vector<std::uint8_t> bytes;
    };
    // Closes the layer's pending run: its covering checkpoint, or nothing when it was empty.
    static std::optional<StoreCheckpoint> close_run(Layer& layer);

    std::vector<Layer> layers_;
};

// Walks the checkpoints of one layer from a run start offset to the end of the layer.
class CheckpointCursor {
public:
    CheckpointCursor() = default;
    CheckpointCursor(OwnedBytes layer, std::size_t offset);

    // The next checkpoint; nothing at the end of the layer (or when the next run's first byte
    // offset is cut off by the end of the layer); an error for malformed runs.
    base::Result<std::optional<StoreCheckpoint>, IoError> next();

private:
    base::Result<bool, IoError> decode_run();

    OwnedBytes layer_;
    std::size_t pos_ = 0;
    std::vector<StoreCheckpoint> run_;
    std::size_t next_in_run_ = 0;
    bool ended_ = false;
};

// The opened skip index: immutable, shared by every user of a store reader; thread safe.
class SkipIndex {
public:
    // Reads the layer table; InvalidData for a table that cannot be read or points past the
    // region.
    static base::Result<SkipIndex, IoError> open(OwnedBytes region);

    std::size_t num_layers() const { return layers_.size(); }
    // The checkpoint of the block holding `doc`, or nothing (also for an index without layers).
    base::Result<std::optional<StoreCheckpoint>, IoError> seek(std::uint32_t doc) const;
    // A walk over the lowest layer, first block to last (empty without layers).
    CheckpointCursor checkpoints() const;

private:
    std::vector<OwnedBytes> layers_;  // highest first
};

}  // namespace wendex::store
