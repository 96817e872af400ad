#include "storage/kv/kv.hpp"

#include <fmt/format.h>

namespace vetchdb::storage {

std::optional<Bytes> prefix_upper_bound(ByteView prefix) {
    Bytes bound(prefix.begin(), prefix.end());
    while (!bound.empty() && bound.back() == 0xFF) bound.pop_back();
    if (bound.empty()) return std::nullopt;
    ++bound.back();
    return bound;
}

std::uint64_t read_be_prefix_u64(ByteView value) {
    std::uint64_t n = 0;
    std::size_t len = value.size() < 8 ? value.size() : 8;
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
    lent_ = std::move(**item);
    return DbResult<KvPairView>(KvPairView{lent_.first, lent_.second});
}

DbResult<std::vector<KvPair>> collect(KvIter& iter) {
    std::vector<KvPair> out;
    while (auto item = iter.next()) {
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

}  // namespace vetchdb::storage
