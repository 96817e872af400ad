// FstMap: opening and point lookup.
#include "wendex/fst/raw/fst.hpp"

#include <cstring>

#include "wendex/fst/raw/format.hpp"

namespace wendex::fst {

namespace {
// Opens a serialized map and looks up single keys in it. open checks the length, version and root
// address, then takes over the bytes without decoding a node. get decodes one node per key byte
// from the root down, so a malformed node is noticed only when a lookup reaches it, and then reads
// as an absent key.
std::uint64_t load_u64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
}  // namespace

base::Result<FstMap, Error> FstMap::open(OwnedBytes bytes) {
    const std::size_t n = bytes.len();
    if (n < raw::kMinFstLen) return base::fail(Error(FstError::format()));
    const std::uint64_t version = load_u64(bytes.data());
    if (version != 1 && version != 2) {
        return base::fail(Error(FstError::version_mismatch(raw::kVersion, version)));
    }
    const std::uint64_t root_addr = load_u64(bytes.data() + n - 8);
    // A root at the empty address has no stored bytes, so only header and trailer may be present.
    if (root_addr == raw::kEmptyAddress && n != raw::kMinFstLen) {
        return base::fail(Error(FstError::format()));
    }
    FstMap map;
    map.version_ = version;
    map.fst_type_ = load_u64(bytes.data() + 8);
    map.len_ = load_u64(bytes.data() + n - 16);
    map.root_addr_ = root_addr;
    map.bytes_ = std::move(bytes);
    return map;
}

std::optional<std::uint64_t> FstMap::get(std::span<const std::uint8_t> key) const {
    const auto fst = bytes_.as_slice();
    auto node = raw::Node::decode(fst, version_, root_addr_);
    if (!node) return std::nullopt;
    std::uint64_t sum = 0;
    for (std::uint8_t b : key) {
        const auto i = node->find_input(b);
        if (!i) return std::nullopt;
        const auto tr = node->transition(*i);
        if (!tr) return std::nullopt;
        // Values are spread along the path: for ab=5 and ac=3 the builder leaves 3 on a and 2 on
        // b, so ab sums to 5.
        sum += tr->output;
        node = raw::Node::decode(fst, version_, tr->target);
        if (!node) return std::nullopt;
    }
    if (!node->is_final()) return std::nullopt;
    return sum + node->final_output();
}

}  // namespace wendex::fst
