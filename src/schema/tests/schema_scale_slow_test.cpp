// Schema statistics at scale: many labels, many edge types or many property names under one
// label cost the summary and the statistics linear time (timed, so under the slow label).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "base/cpu_time.hpp"
#include "base/testing/time_budget.hpp"
#include "schema/tests/schema_fixture.hpp"

namespace vetchdb {
namespace {

// Thread CPU time in seconds: the rebuild and the statistics run on the calling thread.
const auto thread_seconds = base::thread_cpu_seconds;

// Many labels, many edge types or many property names under one label: the summary and the
// statistics grow with them, but the time spent per record does not (it once grew with the number
// of labels, types or names met so far, which made tens of thousands of them take minutes).
TEST_F(Schema, ManyLabelsTypesOrNamesCostLinearTime) {
    struct Case {
        const char* what;
        std::function<void(int)> add;  // the i-th record
        int records;
        std::size_t kinds;  // labels and edge types the records bring
    };
    const Case cases[] = {
        {"a label per node", [this](int i) { node("L" + std::to_string(i), {{"p", PropertyValue::integer(i)}}); },
         10000, 10000},
        {"a name per node under one label",
         [this](int i) { node("P", {{"p" + std::to_string(i), PropertyValue::integer(i)}}); }, 100000, 1},
        {"a type per edge",
         [this](int i) { edge(Uuid::new_v4(), Uuid::new_v4(), "T" + std::to_string(i)); }, 30000, 30000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        GraphSchema schema;
        for (int i = 0; i < c.records; ++i) c.add(i);
        const double start = thread_seconds();
        auto data = schema.snapshot(*storage_).value();
        auto stats = schema.stats(*storage_).value();
        auto names = schema.label_properties(*storage_, "P").value();
        const double spent = thread_seconds() - start;
        EXPECT_EQ(data.total_nodes + data.total_edges, static_cast<std::uint64_t>(c.records));
        EXPECT_EQ(data.node_labels.size() + data.edge_types.size(), c.kinds);
        EXPECT_EQ(stats.index_estimates.size(), data.total_nodes);  // each node brings a label or a name of its own
        EXPECT_EQ(names.size(), data.node_properties.count("P") ? data.node_properties.at("P").size() : 0u);
        EXPECT_LT(spent, base::testing::time_budget(std::chrono::duration<double>(5.0)).count()) << "summary and statistics took " << spent << " s of CPU";
    }
}

}  // namespace
}  // namespace vetchdb
