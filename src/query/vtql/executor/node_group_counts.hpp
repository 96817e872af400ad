// Stored nodes counted per group of their values, for an aggregation road whose every call is
// a count over a plain scan: `FIND n.city, count(n) FROM (n:Person) GROUP BY n.city`.
//
// No node is built: a record of the writer's usual form is read for the grouped values straight
// from its bytes (with one grouped property, most records are placed in their group by the bytes
// of its value, which are decoded once per distinct form); any other record is decoded as the
// node scan would decode it (with its selection and label), failing as it would. The tree is
// read in ranges of the first id byte, taken one after another by threads of the runtime's
// blocking pool and the caller's. Reads are not a snapshot, as for every read of a statement.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "graph/graph.hpp"
#include "storage/records/node_edge.hpp"
#include "storage/storage.hpp"

namespace vetchdb::query::vtql::executor {

// One group of nodes: the encoded key of its values (encode_group_key of their texts, each
// written by append_group_key_value, a missing value as none), the id of its first node in key
// order, and its number of nodes.
struct NodeGroupCount {
    std::string key;
    Uuid first;
    std::uint64_t nodes = 0;
};

// The nodes of `label` (every node without one) grouped by their values of `names` (distinct
// stored property names; none: one group of every node), the groups in the order of their first
// nodes in key order. On `parts` threads (1 to 16; more than one: the tree in several ranges of
// the first id byte per thread), all but one of them blocking-pool tasks. Errors: the first
// failing range's storage or decoding error in key order among the ranges read (no range is
// taken after a failure); a failed task "node group count join error: {}".
DbResult<std::vector<NodeGroupCount>> count_nodes_by_values(const storage::Storage& store,
                                                            const std::optional<std::string>& label,
                                                            const PropertySelection& selection,
                                                            std::span<const std::string> names, unsigned parts);

// The parts a tree of `nodes` stored nodes is read in.
unsigned node_group_count_parts(std::uint64_t nodes);

}  // namespace vetchdb::query::vtql::executor
