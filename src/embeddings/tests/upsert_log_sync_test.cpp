// The log's syncs of upserts, counted by wrapping the system calls: an upsert that changes
// nothing writes its Abort record and syncs nothing (the Abort stands behind no record of its
// transaction, so its loss at a crash is harmless); one that changes the node syncs once.
#include <gtest/gtest.h>

#include "embeddings/tests/embeddings_test_support.hpp"
#include "embeddings/upsert.hpp"
#include "transaction/transaction.hpp"
#include "wal/tests/log_syscall_hooks.hpp"

namespace vetchdb {
namespace {

using namespace embeddings_testing;
using PV = PropertyValue;

std::size_t aborts_in(const Graph& graph) {
    std::size_t count = 0;
    // Held here: a range over `read_all().value()` would outlive the Result it came from.
    const std::vector<WalRecord> records = graph->wal->read_all().value();
    for (const WalRecord& record : records) count += std::holds_alternative<wal::Abort>(record.v);
    return count;
}

TEST(UpsertLogSync, AHundredUnchangedUpsertsWriteTheirAbortsWithoutASync) {
    const Graph graph = memory_graph();
    const PropertyMap props{{"email", PV::string("a@x")}, {"name", PV::string("Ann")}};
    ASSERT_EQ(graph.upsert("Person", "email", props, std::nullopt, {}).value().first, UpsertOutcome::Created);
    const std::size_t aborts_before = aborts_in(graph);
    log_hooks::watch(graph->wal->path());
    log_hooks::Unwatch unwatch;

    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(graph.upsert("Person", "email", props, std::nullopt, {}).value().first, UpsertOutcome::Unchanged);
    }
    EXPECT_EQ(log_hooks::syncs.load(), 0);
    EXPECT_EQ(log_hooks::writes.load(), 100);
    EXPECT_EQ(aborts_in(graph), aborts_before + 100);

    // A rollback of buffered writes writes its Abort unsynced too; a change commits with one sync.
    auto tx = graph.begin_transaction();
    ASSERT_TRUE(tx->add_node(Node{Uuid::new_v4(), "Person", {{"email", PV::string("b@x")}}, NodeKind::Individual}));
    ASSERT_TRUE(tx->rollback_async());
    EXPECT_EQ(log_hooks::syncs.load(), 0);
    EXPECT_EQ(aborts_in(graph), aborts_before + 101);
    const PropertyMap changed{{"email", PV::string("a@x")}, {"name", PV::string("Ann B")}};
    ASSERT_EQ(graph.upsert("Person", "email", changed, std::nullopt, {}).value().first, UpsertOutcome::Updated);
    EXPECT_EQ(log_hooks::syncs.load(), 1);
}

}  // namespace
}  // namespace vetchdb
