// Inputs and results shared by every graph algorithm of this library.
//
// The computations work on a compact copy of the graph: the node ids (in the order the read view
// returned them) and, per edge, its two end points. Edge ids, types and properties never play a
// part: every edge weighs one. Results are hash maps keyed by node id whose iteration order is
// unspecified; callers look values up by id.
//
// Node ids are assumed unique within one node list (storage keys are). Should an id appear twice,
// only its first occurrence counts, and n is the number of distinct ids.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "base/uuid.hpp"

namespace vetchdb::algorithms {

using base::Uuid;

// The two end points of one edge, directed from `source` to `target`.
struct EdgeEnds {
    Uuid source;
    Uuid target;
};

// PageRank, degree, clustering and betweenness scores.
using ScoreMap = std::unordered_map<Uuid, double>;
// Community numbers 0, 1, 2, ... of Louvain-style and Leiden detection.
using CommunityMap = std::unordered_map<Uuid, std::uint64_t>;

// Why a computation produced no result (for instance an edge naming an end point that the
// algorithm must find among the nodes). The run frame reports it like a failed task.
struct AlgorithmFailure {
    std::string message;
};

}  // namespace vetchdb::algorithms
