// Schema statistics at scale: many labels, many edge types or many property names under one
// label: the summary and the statistics come out whole (large, so under the slow label; their
// speed is bench/'s to measure).
#include <gtest/gtest.h>

#include <functional>

#include "schema/tests/schema_fixture.hpp"

namespace vetchdb {
namespace {

// Many labels, many edge types or many property names under one label: the summary and the
// statistics grow with them and account for every one.
TEST_F(Schema, ManyLabelsTypesOrNamesAreAllCounted) {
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
        auto data = schema.snapshot(*storage_).value();
        auto stats = schema.stats(*storage_).value();
        auto names = schema.label_properties(*storage_, "P").value();
        EXPECT_EQ(data.total_nodes + data.total_edges, static_cast<std::uint64_t>(c.records));
        EXPECT_EQ(data.node_labels.size() + data.edge_types.size(), c.kinds);
        EXPECT_EQ(stats.index_estimates.size(), data.total_nodes);  // each node brings a label or a name of its own
        EXPECT_EQ(names.size(), data.node_properties.count("P") ? data.node_properties.at("P").size() : 0u);
    }
}

}  // namespace
}  // namespace vetchdb
