// Checkpoint runs, the skip index builder, cursors and seeks.
#include "wendex/store/skip_index.hpp"

#include <fmt/format.h>

#include "wendex/common/fault.hpp"
#include "wendex/common/vint.hpp"

namespace wendex::store {

namespace {

IoError corrupted(std::string what) {
    return IoError::custom(IoErrorKind::InvalidData, "Corrupted doc store skip index: " + std::move(what));
}

}  // namespace

std::string StoreCheckpoint::debug() const {
    return fmt::format("(doc=[{}..{}), bytes=[{}..{}))", doc_start, doc_end, byte_start, byte_end);
}

// Only the first starts are written, because each checkpoint begins where the one before it ends
// and the decoder can rebuild the rest by adding up the lengths. The run must not be empty, since
// its front is read.
void encode_checkpoint_run(std::span<const StoreCheckpoint> run, std::vector<std::uint8_t>& out) {
    vint::serialize_to_writer(run.size(), out);
    vint::serialize_to_writer(run.front().doc_start, out);
    vint::serialize_to_writer(run.front().byte_start, out);
    for (const auto& c : run) {
        vint::serialize_to_writer(c.doc_end - c.doc_start, out);
        vint::serialize_to_writer(c.byte_end - c.byte_start, out);
    }
}

// The covering checkpoint spans the run's documents, but its byte range is the place of the
// encoded run inside this layer, so the size is taken before and after encoding. Seek later uses
// that start as an offset.
std::optional<StoreCheckpoint> SkipIndexBuilder::close_run(Layer& layer) {
    if (layer.pending.empty()) return std::nullopt;
    const std::uint64_t start = layer.bytes.size();
    encode_checkpoint_run(layer.pending, layer.bytes);
    StoreCheckpoint covering{layer.pending.front().doc_start, layer.pending.back().doc_end, start,
                             layer.bytes.size()};
    layer.pending.clear();
    return covering;
}

void SkipIndexBuilder::add_checkpoint(const StoreCheckpoint& checkpoint) {
    StoreCheckpoint value = checkpoint;
    // Works like a carry in base 8: the eighth checkpoint closes a run, whose covering checkpoint
    // is then added one level up, where it may close a run in turn. After 8 blocks, level 0 has no
    // pending checkpoints and level 1 has one.
    for (std::size_t level = 0;; ++level) {
        if (level == layers_.size()) layers_.emplace_back();
        Layer& layer = layers_[level];
        if (!layer.pending.empty() && !value.follows(layer.pending.back())) {
            fault("assertion failed: checkpoint.follows(prev_checkpoint)");
        }
        layer.pending.push_back(value);
        if (layer.pending.size() < kCheckpointsPerRun) return;
        value = *close_run(layer);
    }
}

std::vector<std::uint8_t> SkipIndexBuilder::finish() && {
    std::optional<StoreCheckpoint> carry;
    // Goes from the lowest layer up, so a partial run's covering checkpoint joins the layer above
    // before that layer is closed. With 9 blocks, the ninth forms a second run in layer 0, and
    // layer 1 then closes with two checkpoints. The carry left after the highest layer is dropped,
    // as nothing lies above it.
    for (Layer& layer : layers_) {
        if (carry) {
            if (!layer.pending.empty() && !carry->follows(layer.pending.back())) {
                fault("assertion failed: checkpoint.follows(prev_checkpoint)");
            }
            layer.pending.push_back(*carry);
        }
        carry = close_run(layer);
    }
    std::vector<std::uint8_t> out;
    vint::serialize_to_writer(layers_.size(), out);
    std::uint64_t end = 0;
    // The ends are cumulative in reading order, highest layer first: layers of 8 and 30 bytes give
    // 8 and 38.
    for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
        end += it->bytes.size();
        vint::serialize_to_writer(end, out);
    }
    for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
        out.insert(out.end(), it->bytes.begin(), it->bytes.end());
    }
    return out;
}

CheckpointCursor::CheckpointCursor(OwnedBytes layer, std::size_t offset)
    : layer_(std::move(layer)), pos_(offset) {
    run_.reserve(16);
    // Clamping keeps the later subspan in range; a cursor placed at the end yields nothing.
    if (pos_ > layer_.len()) pos_ = layer_.len();
}

// Decodes the run at pos_ into run_ and moves pos_ past it only on success. False means a quiet
// end of the walk.
base::Result<bool, IoError> CheckpointCursor::decode_run() {
    run_.clear();
    next_in_run_ = 0;
    const auto bytes = layer_.as_slice().subspan(pos_);
    std::size_t at = 0;
    const auto read32 = [&]() -> base::Result<std::uint32_t, IoError> {
        const auto r = TRY(vint::read_u32(bytes.subspan(at)));
        at += r.second;
        return r.first;
    };
    const std::uint32_t count = TRY(read32());
    const std::uint32_t first_doc = TRY(read32());
    ByteReader reader(bytes.subspan(at));
    const auto first_byte = vint::read_u64(reader);
    if (!first_byte) {
        // A first byte offset cut off by the end of the layer ends the walk quietly.
        if (first_byte.error().message() == "Reach end of buffer while reading VInt") return false;
        return base::fail(first_byte.error());
    }
    at = bytes.size() - reader.remaining();
    // An empty run would leave next() indexing into an empty vector.
    if (count == 0) return base::fail(corrupted("a checkpoint run of 0 checkpoints"));
    // Each pair takes at least two bytes: a count beyond that cannot be honest.
    if (count > (bytes.size() - at) / 2) return base::fail(corrupted("fewer checkpoints than the run announces"));
    std::uint32_t doc = first_doc;
    std::uint64_t byte = *first_byte;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t docs = TRY(read32());
        const std::uint32_t len = TRY(read32());
        // Compares with the room left, so the check itself cannot wrap: at document 4294967290, a
        // count of 5 fits and 6 is rejected.
        if (docs > UINT32_MAX - doc || len > UINT64_MAX - byte) {
            return base::fail(corrupted("a checkpoint range overflows"));
        }
        run_.push_back(StoreCheckpoint{doc, doc + docs, byte, byte + len});
        doc += docs;
        byte += len;
    }
    pos_ += at;
    return true;
}

base::Result<std::optional<StoreCheckpoint>, IoError> CheckpointCursor::next() {
    if (ended_) return std::optional<StoreCheckpoint>();
    if (next_in_run_ >= run_.size()) {
        if (pos_ >= layer_.len()) {
            ended_ = true;
            return std::optional<StoreCheckpoint>();
        }
        auto decoded = decode_run();
        if (!decoded) {
            // Ending here also keeps checkpoints decoded before the error from being handed out by
            // a later call.
            ended_ = true;
            return base::fail(decoded.error());
        }
        if (!*decoded) {
            ended_ = true;
            return std::optional<StoreCheckpoint>();
        }
    }
    return std::optional<StoreCheckpoint>(run_[next_in_run_++]);
}

base::Result<SkipIndex, IoError> SkipIndex::open(OwnedBytes region) {
    ByteReader reader(region.as_slice());
    const std::uint64_t num_layers = TRY(vint::read_u64(reader));
    // Every layer end takes at least one byte.
    if (num_layers > reader.remaining()) return base::fail(corrupted("layer count beyond the region"));
    std::vector<std::uint64_t> ends;
    ends.reserve(static_cast<std::size_t>(num_layers));
    for (std::uint64_t i = 0; i < num_layers; ++i) ends.push_back(TRY(vint::read_u64(reader)));
    const std::size_t area_start = region.len() - reader.remaining();
    const std::size_t area_len = reader.remaining();
    SkipIndex index;
    std::uint64_t prev = 0;
    for (const std::uint64_t end : ends) {
        // Ends must not decrease, so each slice is a valid range from the previous end to its own.
        if (end < prev || end > area_len) return base::fail(corrupted("layer end beyond the region"));
        index.layers_.push_back(region.slice(area_start + static_cast<std::size_t>(prev),
                                             area_start + static_cast<std::size_t>(end)));
        prev = end;
    }
    return index;
}

// Descends from the highest layer, taking in each the first checkpoint that ends after `doc`; its
// byte_start tells where to begin in the layer below. With 9 blocks of 10 documents, document 85
// picks [80,90) in the top layer, then starts at the second run below and finds the block [80,90).
// Document 90 finds nothing.
base::Result<std::optional<StoreCheckpoint>, IoError> SkipIndex::seek(std::uint32_t doc) const {
    std::optional<StoreCheckpoint> answer;
    std::uint64_t offset = 0;
    for (const OwnedBytes& layer : layers_) {
        // Checked before the cursor is built, because its clamping would turn a bad offset into a
        // plain "not found".
        if (offset > layer.len()) return base::fail(corrupted("a run offset beyond its layer"));
        CheckpointCursor cursor(layer, static_cast<std::size_t>(offset));
        answer.reset();
        while (true) {
            auto c = TRY(cursor.next());
            if (!c) return std::optional<StoreCheckpoint>();
            if (c->doc_end > doc) {
                answer = *c;
                break;
            }
        }
        offset = answer->byte_start;
    }
    return answer;
}

CheckpointCursor SkipIndex::checkpoints() const {
    if (layers_.empty()) return CheckpointCursor();
    return CheckpointCursor(layers_.back(), 0);
}

}  // namespace wendex::store
