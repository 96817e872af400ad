// IndexType: the four kinds of secondary index on node properties. Shared by the syntax tree
// (CREATE INDEX), the planner and the index registry.
#pragma once

#include <cstdint>
#include <string_view>

namespace vetchdb {

enum class IndexType : std::uint8_t { Hash, BTree, FullText, Taxonomy };

// The variant name as debugging and plan texts print it: "Hash", "BTree", "FullText",
// "Taxonomy".
constexpr std::string_view index_type_name(IndexType type) noexcept {
    switch (type) {
        case IndexType::Hash: return "Hash";
        case IndexType::BTree: return "BTree";
        case IndexType::FullText: return "FullText";
        case IndexType::Taxonomy: return "Taxonomy";
    }
    return "Hash";
}

}  // namespace vetchdb
