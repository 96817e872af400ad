// The Leiden refinement step, exposed for the tests that drive it on a given partition.
#pragma once

#include <cstdint>
#include <vector>

#include "algorithms/internal/id_index.hpp"

namespace vetchdb::algorithms::internal {

// A partition of nodes 0..n-1 (dense indices in ascending id order).
struct LeidenPartition {
    std::vector<std::uint64_t> communities;      // label per node
    std::vector<std::uint64_t> community_sizes;  // nodes per label, indexed by label
    std::uint64_t next_label = 0;                // first label a refinement may hand out; above
                                                 // every label a node holds
};

// Splits every community of `partition` into well-connected sub-communities (in place) and
// returns whether any community was rewritten. `adjacency` is the undirected simple adjacency
// (sorted lists; a self-loop is skipped by every sum). Advances next_label past every label it
// could hand out.
bool refine_partition(const Csr& adjacency, std::uint32_t n, double gamma, LeidenPartition& partition);

}  // namespace vetchdb::algorithms::internal
