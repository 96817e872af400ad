/*
 * Supplies the engine-independent parts of the key-value layer: the compact list of pending
 * writes, number and prefix helpers, and the default iterator steps. A write's key and value are
 * copied into chunks, and its entry keeps only pointers and lengths, which indexing turns back
 * into views; rearranging entries therefore leaves the bytes alone. The iterator defaults build on
 * each other: runs step next_view, value lists step next_value and then next_view, and next_view
 * steps next. What they lend sits in members of the iterator, so a further step overwrites it.
 */
#include "storage/kv/kv.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace vetchdb::storage {

namespace {

// Chunks start small (most lists hold a few writes) and double up to kLargestChunk; bytes of
// more than a quarter of the next chunk get a block of their own, so a chunk left for a new one
// wastes at most that quarter.
constexpr std::size_t kFirstChunk = 512;
constexpr std::size_t kLargestChunk = std::size_t{1} << 20;
// Its address stands for bytes that are present but empty, because a null value pointer in an
// entry means removal.
const std::uint8_t kNoBytes = 0;

}  // namespace

const std::uint8_t* ByteChunks::copy(ByteView bytes) {
    const std::size_t n = bytes.size();
    if (n == 0) return &kNoBytes;
    if (n > left_) {
        if (next_ == 0) next_ = kFirstChunk;
        // With the first chunk still to come, 129 bytes get their own block, while 128 start a
        // 512-byte chunk and leave 384 free. A block of its own leaves free_ and left_ alone, so
        // the current chunk goes on filling.
        if (n > next_ / 4) {
            auto block = std::make_unique_for_overwrite<std::uint8_t[]>(n);
            std::memcpy(block.get(), bytes.data(), n);
            blocks_.push_back(std::move(block));
            return blocks_.back().get();
        }
        blocks_.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(next_));
        free_ = blocks_.back().get();
        left_ = next_;
        next_ = std::min(2 * next_, kLargestChunk);
    }
    std::uint8_t* at = free_;
    std::memcpy(at, bytes.data(), n);
    free_ += n;
    left_ -= n;
    return at;
}

KvWrites::KvWrites(std::initializer_list<KvWrite> writes) {
    entries_.reserve(writes.size());
    for (const KvWrite& w : writes) add(w.key, w.value ? std::optional<ByteView>(*w.value) : std::nullopt);
}

KvWrites::Part KvWrites::store(ByteView bytes) {
    // A length equal to kLong must take the framed form too, since that number is the marker
    // view_of looks for.
    if (bytes.size() < kLong) return {bytes_.copy(bytes), static_cast<std::uint32_t>(bytes.size())};
    // The length goes in front of the bytes, in a block of their own.
    const std::uint64_t length = bytes.size();
    Bytes framed(sizeof length + bytes.size());
    std::memcpy(framed.data(), &length, sizeof length);
    std::memcpy(framed.data() + sizeof length, bytes.data(), bytes.size());
    return {bytes_.copy(framed) + sizeof length, kLong};
}

ByteView KvWrites::view_of(const std::uint8_t* data, std::uint32_t length) {
    if (length != kLong) return {data, length};
    std::uint64_t long_length;
    std::memcpy(&long_length, data - sizeof long_length, sizeof long_length);
    return {data, static_cast<std::size_t>(long_length)};
}

void KvWrites::add(ByteView key, std::optional<ByteView> value) {
    const Part k = store(key);
    // Part{} has a null pointer and so marks a removal; storing an empty value yields a non-null
    // pointer and stays a put.
    const Part v = value ? store(*value) : Part{};
    entries_.push_back({k.data, v.data, k.length, v.length});
}

void KvWrites::set_value(std::size_t i, std::optional<ByteView> value) {
    const Part v = value ? store(*value) : Part{};
    entries_[i].value = v.data;
    entries_[i].value_length = v.length;
}

KvWriteView KvWrites::operator[](std::size_t i) const {
    const Entry& e = entries_[i];
    KvWriteView out{view_of(e.key, e.key_length), std::nullopt};
    if (e.value) out.value = view_of(e.value, e.value_length);
    return out;
}

void KvWrites::reorder(std::span<const std::uint32_t> order) {
    std::vector<Entry> placed;
    placed.reserve(entries_.size());
    // An order of 2, 0, 1 puts the old third write first. Entries go to a separate vector because
    // a later position may still need an old one.
    for (std::uint32_t from : order) placed.push_back(entries_[from]);
    entries_ = std::move(placed);
}

std::optional<Bytes> prefix_upper_bound(ByteView prefix) {
    Bytes bound(prefix.begin(), prefix.end());
    while (!bound.empty() && bound.back() == 0xFF) bound.pop_back();
    // Bytes 61 FF give the bound 62. FF FF, or an empty prefix, leaves nothing to increment, so
    // the range has no upper end.
    if (bound.empty()) return std::nullopt;
    ++bound.back();
    return bound;
}

std::uint64_t read_be_prefix_u64(ByteView value) {
    std::uint64_t n = 0;
    std::size_t len = value.size() < 8 ? value.size() : 8;
    // Bytes 01 02 read as 258, no bytes as 0, and bytes after the eighth are ignored.
    for (std::size_t i = 0; i < len; ++i) n = (n << 8) | value[i];
    return n;
}

Bytes encode_be_u64(std::uint64_t value) {
    Bytes out(8);
    for (int i = 7; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value);
        value >>= 8;
    }
    return out;
}

UpdateFn keep_max_u64(std::uint64_t v) {
    // Depends only on `v` and the current value, so calling it again for the same update is
    // harmless. An absent key counts as 0.
    return [v](const std::optional<Bytes>& current) -> std::optional<Bytes> {
        std::uint64_t stored = current ? read_be_prefix_u64(*current) : 0;
        return encode_be_u64(stored > v ? stored : v);
    };
}

std::string hex_byte_list(ByteView bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) out += fmt::format("{}{:02x}", i ? ", " : "", bytes[i]);
    return out + "]";
}

std::optional<DbResult<KvPairView>> KvIter::next_view() {
    auto item = next();
    if (!item) return std::nullopt;
    if (!*item) return DbResult<KvPairView>(base::fail(std::move(item->error())));
    // Kept in the iterator because the views returned next point into it; the following step
    // replaces it.
    lent_ = std::move(**item);
    return DbResult<KvPairView>(KvPairView{lent_.first, lent_.second});
}

DbResult<std::vector<KvPair>> collect(KvIter& iter) {
    std::vector<KvPair> out;
    while (auto item = iter.next()) {
        // The first error discards the entries gathered so far.
        if (!*item) return base::fail(std::move(item->error()));
        out.push_back(std::move(**item));
    }
    return out;
}

std::optional<DbResult<ByteView>> KvIter::next_value() {
    auto item = next_view();
    if (!item) return std::nullopt;
    if (!*item) return DbResult<ByteView>(base::fail(std::move(*item).error()));
    return DbResult<ByteView>((*item)->second);
}

std::optional<DbResult<KvRun>> KvIter::next_run() {
    auto item = next_view();
    if (!item) return std::nullopt;
    if (!*item) return DbResult<KvRun>(base::fail(std::move(*item).error()));
    // The run's spans need view objects that outlive this call, hence the members. The prefix is
    // empty, so the single key is complete.
    lent_key_ = (*item)->first;
    lent_value_ = (*item)->second;
    return DbResult<KvRun>(KvRun{ByteView(), std::span<const ByteView>(&lent_key_, 1), std::span<const ByteView>(&lent_value_, 1)});
}

std::optional<DbResult<std::span<const ByteView>>> KvIter::next_values() {
    auto item = next_value();
    if (!item) return std::nullopt;
    if (!*item) return DbResult<std::span<const ByteView>>(base::fail(std::move(*item).error()));
    lent_value_ = **item;
    return DbResult<std::span<const ByteView>>(std::span<const ByteView>(&lent_value_, 1));
}

}  // namespace vetchdb::storage
