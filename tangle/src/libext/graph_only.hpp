// The graph-only index: the graph of a dump (layers, points with their data ids and PointIds,
// neighbour lists with their distances, entry point) without its vectors, as the index of the
// pair (NoData, NoDist). It reloads a dump of any element type and distance, dumps itself again
// (element type "tangle::hnsw::NoData", distance "yardage::dist::distances::NoDist", data
// records of length 0) and is dropped. Searching or inserting needs a distance that NoDist does
// not have: both fail with "cannot call distance with NoDist" and change nothing.
//
// Thread safety: that of HnswApi (tangle/api.hpp).
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "tangle/api.hpp"

namespace tangle::graph_only {

// The element type name a graph-only dump records.
inline constexpr std::string_view kTypeName = "tangle::hnsw::NoData";

// Rebuilds the graph of `<dir>/<basename>.hnsw.graph`, checking it against the data file
// `<dir>/<basename>.hnsw.data` record by record (the vectors themselves are skipped). Fails when
// either file is missing, damaged or inconsistent with the other, or holds no entry point.
base::Result<std::unique_ptr<HnswApi<yardage::NoData>>, HnswError> load(
    const std::filesystem::path& dir, std::string_view basename);

}  // namespace tangle::graph_only
