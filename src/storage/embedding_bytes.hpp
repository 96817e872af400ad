// A node embedding's id and vector read straight from its stored bytes, for the readers that
// want only those (a model scan, a search over a few nodes' stored vectors).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/uuid.hpp"

namespace vetchdb::storage {

// The id and vector of a node embedding record in the layout Embedding::to_msgpack writes (a
// 4-array: the id as bin 16, the vector as an array of float 32 items, the model text, the
// version), read straight from its bytes: one decoded item per component is most of the cost of
// Embedding::from_msgpack. The model text and the version after the vector are read by the
// record readers, so a record this accepts is one Embedding::from_msgpack accepts, with the same
// id and vector (a signalling NaN comes back quiet, as through the reader's widening to 64
// bits). Nothing for any other layout, or any fault: decode those with Embedding::from_msgpack.
std::optional<std::pair<base::Uuid, std::vector<float>>> read_usual_embedding(std::span<const std::uint8_t> bytes);

}  // namespace vetchdb::storage
