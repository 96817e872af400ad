// The analysis pass of recovery over logs built for each rule: committed, uncommitted,
// withdrawn by a later Abort, reopened by a second Begin, and the largest timestamp and id.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/log.hpp"
#include "wal/recovery_analysis.hpp"
#include "wal/wal.hpp"
#include "wal_test_support.hpp"

namespace vetchdb {
namespace {

using namespace wal_testing;
using base::log::CaptureSink;
using base::log::Level;
using Ids = std::vector<std::uint64_t>;

// Takes its vector by value, so the ids inside the RecoveryInfo stay as they were. The expected
// lists below are written in ascending order, and sorting first keeps the tests from depending on
// the order in which the analysis hands ids back.
Ids sorted(Ids v) {
    std::sort(v.begin(), v.end());
    return v;
}

// The node is derived from the transaction id, so the narrowing to int holds only for small ids
// such as the ones used here.
WalRecord insert(std::uint64_t tx) { return {wal::InsertNode{tx, sample_node(static_cast<int>(tx))}}; }
// The edge id goes in twice, on its own and inside the edge. The ids are random because these
// tests look only at the transaction id.
WalRecord delete_edge(std::uint64_t tx) {
    Edge e{Uuid::new_v4(), Uuid::new_v4(), Uuid::new_v4(), "knows", {}};
    return {wal::DeleteEdge{tx, e.id, e}};
}

TEST(RecoveryAnalysis, Table) {
    struct Case {
        const char* name;
        std::vector<WalRecord> records;
        Ids committed;
        Ids uncommitted;
        // Both maxima run over all the records, not just the committed ones: in the first case the
        // open transaction 7, begun at 12, sets both, although the last commit was at 11.
        std::uint64_t max_timestamp;
        std::uint64_t max_tx_id;
    };
    // In the second case transaction 5 has a Commit at 2, but the Abort at the end takes it out of
    // the committed list without making it uncommitted, so only 6 is left. Its records still count
    // towards the maxima and the total.
    const std::vector<Case> cases = {
        {"one committed, then a tail of tx 7 without Commit",
         {{wal::Begin{3, 10}}, insert(3), {wal::Commit{3, 11}}, {wal::Begin{7, 12}}, insert(7), delete_edge(7)},
         {3}, {7}, 12, 7},
        {"Commit later withdrawn by Abort counts as neither",
         {{wal::Begin{5, 1}}, insert(5), {wal::Commit{5, 2}}, {wal::Begin{6, 3}}, {wal::Commit{6, 4}}, {wal::Abort{5}}},
         {6}, {}, 4, 6},
        {"asynchronous rollback: Begin then Abort",
         {{wal::Begin{2, 8}}, insert(2), {wal::Abort{2}}},
         {}, {}, 8, 2},
        {"operations outside a transaction still raise the id",
         {insert(40), {wal::Begin{1, 2}}, {wal::Commit{1, 3}}},
         {1}, {}, 3, 40},
        {"Checkpoint raises the timestamp only",
         {{wal::Begin{1, 2}}, {wal::Commit{1, 3}}, {wal::Checkpoint{99, {500}}}},
         {1}, {}, 99, 1},
        {"Abort of an unknown id raises the id",
         {{wal::Abort{77}}},
         {}, {}, 0, 77},
        {"interleaved transactions",
         {{wal::Begin{1, 1}}, {wal::Begin{2, 2}}, insert(1), insert(2), {wal::Commit{2, 5}}, {wal::Begin{4, 6}},
          {wal::Commit{1, 7}}},
         {1, 2}, {4}, 7, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RecoveryInfo info = analyze_records(c.records);
        EXPECT_EQ(sorted(info.committed), c.committed);
        EXPECT_EQ(sorted(info.uncommitted), c.uncommitted);
        // Records outside a transaction, such as a Checkpoint or a lone Abort, count here too.
        EXPECT_EQ(info.total_records, c.records.size());
        EXPECT_EQ(info.max_timestamp, c.max_timestamp);
        EXPECT_EQ(info.max_tx_id, c.max_tx_id);
    }
}

// Damage that still decodes: a changed transaction id puts a record outside its transaction,
// which replay would otherwise drop or give to another transaction without a word.
TEST(RecoveryAnalysis, RecordsOutsideTheirTransactionAreCorruption) {
    // These three records take indexes 0 to 2, so a case's tail starts at index 3. Record numbers
    // in the messages count from zero: "record 4" is the second record of the tail.
    const std::vector<WalRecord> two = {{wal::Begin{2, 3}}, insert(2), {wal::Commit{2, 4}}};
    // Copies the sound prefix for each case, which also leaves transaction 2 already committed
    // when the tail begins.
    auto with = [&](std::vector<WalRecord> tail) {
        std::vector<WalRecord> out = two;
        out.insert(out.end(), tail.begin(), tail.end());
        return out;
    };
    struct Case {
        const char* name;
        std::vector<WalRecord> records;
        const char* refused;  // the start of the message, or nullptr when the log is sound
    };
    // In the last case the Begin says 4 while the insert and the Commit say 6. The insert at index
    // 4 comes before the Commit at index 5, so the message names the insert: the first misplaced
    // record is the one reported.
    const std::vector<Case> cases = {
        {"transactions one after the other", with({{wal::Begin{6, 5}}, insert(6), {wal::Commit{6, 7}}}), nullptr},
        {"interleaved transactions", with({{wal::Begin{6, 5}}, {wal::Begin{7, 5}}, insert(7), insert(6),
                                          {wal::Commit{6, 7}}, {wal::Commit{7, 8}}}), nullptr},
        {"a lone Abort and a Checkpoint", with({{wal::Abort{5}}, {wal::Checkpoint{9, {}}}}), nullptr},
        {"a transaction without Commit at the end", with({{wal::Begin{6, 5}}, insert(6)}), nullptr},
        {"an operation given the id of a committed transaction",
         with({{wal::Begin{6, 5}}, insert(2), {wal::Commit{6, 7}}}),
         "WAL corrupted: record 4 (InsertNode of transaction 2) lies outside its transaction's Begin and Commit"},
        {"an operation given an id never begun", with({{wal::Begin{6, 5}}, delete_edge(9), {wal::Commit{6, 7}}}),
         "WAL corrupted: record 4 (DeleteEdge of transaction 9) lies outside"},
        {"a Commit given the id of a committed transaction",
         with({{wal::Begin{6, 5}}, insert(6), {wal::Commit{2, 7}}}),
         "WAL corrupted: record 5 (Commit of transaction 2) commits a transaction that is not open"},
        {"a Begin given another id", with({{wal::Begin{4, 5}}, insert(6), {wal::Commit{6, 7}}}),
         "WAL corrupted: record 4 (InsertNode of transaction 6) lies outside"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto checked = check_transaction_brackets(c.records);
        if (c.refused == nullptr) {
            // The streamed message is evaluated only if the expectation fails, so error() is not
            // called on a result that holds a value.
            EXPECT_TRUE(checked.has_value()) << checked.error().to_string();
        } else {
            // This has to be an ASSERT, since the next line reads error(), which requires a failed
            // result.
            ASSERT_FALSE(checked.has_value());
            // Searches for the text instead of comparing the whole string, because several cases
            // give only part of the message.
            EXPECT_NE(checked.error().to_string().find(c.refused), std::string::npos) << checked.error().to_string();
        }
    }
}

TEST(RecoveryAnalysis, ReadsTheLogAndLogsItsFindings) {
    ScratchDir dir;
    const auto path = dir.file("vetch.wal");
    auto wal = Wal::open(path).value();
    {
        // The inner block ends this capture before the second one is made, so the messages of the
        // empty run cannot satisfy the checks on the later run.
        CaptureSink capture(Level::Debug);
        // An empty log is a success with empty lists, not an error.
        const RecoveryInfo empty = analyze_wal(*wal).value();
        EXPECT_TRUE(empty.committed.empty() && empty.uncommitted.empty());
        EXPECT_EQ(empty.total_records, 0u);
        EXPECT_TRUE(capture.contains(Level::Info, "Starting WAL recovery..."));
        EXPECT_TRUE(capture.contains(Level::Info, "WAL is empty, nothing to recover"));
    }
    // A Begin, two inserts and a Commit make 4 records; the next batch has one insert and so 3.
    // With the 4 of the tail that gives the 11 in the summary message.
    ASSERT_TRUE(wal->append_batch(committed_tx(1, 1, 2, 2)).has_value());
    ASSERT_TRUE(wal->append_batch(committed_tx(2, 3, 4, 1)).has_value());
    // Transaction 7 stays uncommitted even though the Checkpoint names it. The Checkpoint's 6
    // exceeds the Begin's 5 and becomes the largest timestamp.
    const std::vector<WalRecord> tail{{wal::Begin{7, 5}}, insert(7), insert(7), {wal::Checkpoint{6, {7}}}};
    ASSERT_TRUE(wal->append_batch(tail).has_value());

    CaptureSink capture(Level::Debug);
    const RecoveryInfo info = analyze_wal(*wal).value();
    EXPECT_EQ(sorted(info.committed), (Ids{1, 2}));
    EXPECT_EQ(info.uncommitted, Ids{7});
    EXPECT_EQ(info.max_timestamp, 6u);
    EXPECT_EQ(info.max_tx_id, 7u);
    EXPECT_TRUE(capture.contains(Level::Debug, "Found checkpoint in WAL"));
    EXPECT_TRUE(capture.contains(Level::Info, "Recovery analysis: 11 total records, 2 committed txs, 1 uncommitted txs"));
}

}  // namespace
}  // namespace vetchdb
