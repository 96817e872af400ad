// FstMap: an immutable map from byte-string keys (unsigned byte order) to u64 outputs, read in
// place from its FST bytes (format in raw/format.hpp).
//
// Opening checks only the length, the version and the root address; nodes are decoded on demand
// with bounds checks, so damaged node bytes make lookups report "absent" and streams end early
// (they flag it) but never read outside the bytes.
//
// Cheap to copy (the bytes are a shared view); immutable and safe to share between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/result.hpp"
#include "wendex/common/bytes.hpp"
#include "wendex/fst/error.hpp"
#include "wendex/fst/raw/node.hpp"

namespace wendex::fst {

class FstMap {
public:
    // Checks, in order: length >= 32 (else Format); version 1 or 2 (else VersionMismatch with
    // expected 2); root address 0 only for the 32-byte FST (else Format).
    static base::Result<FstMap, Error> open(OwnedBytes bytes);

    std::optional<std::uint64_t> get(std::span<const std::uint8_t> key) const;
    std::optional<std::uint64_t> get(std::string_view key) const {
        return get(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
    }
    bool contains(std::span<const std::uint8_t> key) const { return get(key).has_value(); }

    std::uint64_t len() const { return len_; }
    std::uint64_t root_addr() const { return root_addr_; }
    std::uint64_t version() const { return version_; }
    std::uint64_t fst_type() const { return fst_type_; }
    const OwnedBytes& as_bytes() const { return bytes_; }

    // The node at `addr`, or nothing when the bytes there are damaged.
    std::optional<raw::Node> node(std::uint64_t addr) const {
        return raw::Node::decode(bytes_.as_slice(), version_, addr);
    }
    std::optional<raw::Node> root() const { return node(root_addr_); }

private:
    FstMap() = default;

    OwnedBytes bytes_;
    std::uint64_t version_ = 0;
    std::uint64_t fst_type_ = 0;
    std::uint64_t root_addr_ = 0;
    std::uint64_t len_ = 0;
};

}  // namespace wendex::fst
