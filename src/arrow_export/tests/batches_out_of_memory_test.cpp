// The node and edge batches running out of memory at any allocation: the conversion throws
// std::bad_alloc and its builder, column-name table included, is destroyed without harm; the
// same conversion succeeds once memory is back. Replaces the global allocator to make the n-th
// allocation fail (so it lives in its own test program).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "arrow_export/batches.hpp"
#include "base/testing/replaced_allocator.hpp"

namespace vetchdb::arrow_export {
namespace {

using V = PropertyValue;

// Longer than a text kept inside its own object: each new column name allocates.
std::string name(int i) { return "a property whose name is longer than a short text " + std::to_string(i); }

std::vector<std::string> field_names(const RecordBatch& batch) {
    std::vector<std::string> out;
    for (const Field& field : batch.fields) out.push_back(field.name);
    return out;
}

TEST(BatchesOutOfMemory, AConversionThatRunsOutOfMemoryThrowsAndLeavesNothingBroken) {
    // Enough names for the column-name tables to grow several times.
    std::vector<Node> nodes;
    std::vector<Edge> edges;
    for (int i = 0; i < 120; ++i) {
        nodes.push_back(Node{Uuid::new_v4(), "L", {{name(i), V::integer(i)}, {name(i / 2 + 200), V::string("t")}},
                             NodeKind::Individual});
        edges.push_back(Edge{Uuid::new_v4(), nodes.back().id, nodes.front().id, "R", {{name(i), V::integer(i)}}});
    }
    const std::vector<std::pair<const char*, std::function<RecordBatch()>>> conversions = {
        {"nodes", [&] { return *nodes_to_record_batch(nodes, std::nullopt); }},
        {"edges", [&] { return *edges_to_record_batch(edges); }},
    };
    for (const auto& [what, convert] : conversions) {
        const RecordBatch expected = convert();
        long long allowed = 0;
        while (base::testing::runs_out_of_memory(allowed, convert)) ++allowed;
        EXPECT_GT(allowed, 500) << what;  // many points at which memory ran out
        const RecordBatch batch = convert();
        EXPECT_EQ(field_names(batch), field_names(expected)) << what;
        EXPECT_EQ(batch.num_rows, expected.num_rows) << what;
    }
}

}  // namespace
}  // namespace vetchdb::arrow_export
