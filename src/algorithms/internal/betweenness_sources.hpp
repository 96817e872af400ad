// Betweenness over a chosen subset of source nodes (raw sums, no normalisation). Used by the
// benchmark to compare engines on the same sample of sources; the query functions always use
// every node as a source.
#pragma once

#include <span>

#include "algorithms/types.hpp"
#include "base/result.hpp"

namespace vetchdb::algorithms::internal {

// Fails like the full computation on an edge with one end outside `nodes`, and when a source is
// not among `nodes`.
base::Result<ScoreMap, AlgorithmFailure> betweenness_from_sources(std::span<const Uuid> nodes,
                                                                  std::span<const EdgeEnds> edges,
                                                                  std::span<const Uuid> sources);

}  // namespace vetchdb::algorithms::internal
