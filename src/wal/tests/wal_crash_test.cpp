// Crash safety: a child process appends committed transactions and reports each one the log
// acknowledged; the parent kills it with SIGKILL at an arbitrary point, reopens the log and
// checks that every acknowledged transaction survived whole and in order. Several rounds reuse
// the same file, so each reopen also has to cope with whatever the previous kill left behind.
//
// A kill in the middle of the write can leave part of a batch: whole frames (a Begin and some
// of its inserts), perhaps followed by a torn frame. The open cuts off only the torn frame; the
// unfinished batch stays, later batches follow it, and recovery finds it uncommitted (it was
// never acknowledged). The kernel stops a write between pages only now and then, so the test
// also plants such a leftover itself after the first round.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <span>

#include "wal/recovery_analysis.hpp"
#include "wal/wal.hpp"
#include "wal_test_support.hpp"

namespace vetchdb {
namespace {

using namespace wal_testing;

[[noreturn]] void run_appender(const std::filesystem::path& path, std::uint64_t first_tx, int ack_fd) {
    auto wal = Wal::open(path);
    if (!wal) ::_exit(3);
    for (std::uint64_t tx = first_tx;; ++tx) {
        auto batch = committed_tx(tx, tx * 10, tx * 10 + 1, 1 + static_cast<int>(tx % 5));
        if (!(*wal)->append_batch(batch)) ::_exit(4);
        if (::write(ack_fd, &tx, sizeof tx) != static_cast<ssize_t>(sizeof tx)) ::_exit(5);
    }
}

// The batches a run of appenders left: consecutive transactions from the first one checked,
// each a Begin, its inserts and a Commit, or unfinished: a Begin and some of its inserts, and
// then the next Begin or the end of the log.
struct LoggedBatches {
    std::vector<std::uint64_t> committed;
    std::vector<std::uint64_t> unfinished;
};

LoggedBatches read_batches(std::span<const WalRecord> records, std::uint64_t first_tx) {
    LoggedBatches out;
    std::uint64_t tx = first_tx;
    std::size_t i = 0;
    while (i < records.size()) {
        SCOPED_TRACE("tx " + std::to_string(tx));
        const auto* begin = std::get_if<wal::Begin>(&records[i].v);
        EXPECT_NE(begin, nullptr) << "record " << i;
        if (!begin) return out;
        EXPECT_EQ(begin->tx_id, tx);
        EXPECT_EQ(begin->timestamp, tx * 10);
        ++i;
        int inserts = 0;
        while (i < records.size() && std::holds_alternative<wal::InsertNode>(records[i].v)) {
            EXPECT_EQ(std::get<wal::InsertNode>(records[i].v).tx_id, tx);
            ++inserts;
            ++i;
        }
        const int batch_inserts = 1 + static_cast<int>(tx % 5);
        EXPECT_LE(inserts, batch_inserts);
        if (i == records.size() || std::holds_alternative<wal::Begin>(records[i].v)) {
            out.unfinished.push_back(tx);
        } else {
            EXPECT_EQ(inserts, batch_inserts);
            const auto* commit = std::get_if<wal::Commit>(&records[i].v);
            EXPECT_NE(commit, nullptr) << "record " << i;
            if (!commit) return out;
            EXPECT_EQ(commit->tx_id, tx);
            EXPECT_EQ(commit->timestamp, tx * 10 + 1);
            out.committed.push_back(tx);
            ++i;
        }
        ++tx;
    }
    return out;
}

std::vector<std::uint64_t> sorted(std::vector<std::uint64_t> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
}

// What a kill in the middle of transaction `tx`'s append leaves: its Begin and first insert
// whole, then the first bytes of the next frame.
std::string unfinished_append(std::uint64_t tx) {
    const auto batch = committed_tx(tx, tx * 10, tx * 10 + 1, 1 + static_cast<int>(tx % 5));
    return frame(batch[0].to_json().value()) + frame(batch[1].to_json().value()) +
           frame(batch[2].to_json().value()).substr(0, 11);
}

TEST(WalCrash, AcknowledgedBatchesSurviveSigkill) {
    ScratchDir dir;
    const auto path = dir.file("vetch.wal");
    std::uint64_t next_tx = 1;
    // The log as the previous reopen left it: later rounds only add to it.
    std::string kept;
    std::size_t kept_records = 0;
    std::vector<std::uint64_t> unfinished;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::optional<std::uint64_t> planted;
        if (round == 1) {
            planted = next_tx++;
            append_raw(path, unfinished_append(*planted));
        }
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipe_fds[0]);
            run_appender(path, next_tx, pipe_fds[1]);
        }
        ::close(pipe_fds[1]);

        // Let the child acknowledge a few batches (more on later rounds), then kill it mid-run.
        // Each read waits for the next acknowledgement, or for the child's end, however slowly
        // a loaded machine runs it.
        const int acks_wanted = 5 + 7 * round;
        std::uint64_t last_acked = 0;
        int acks = 0;
        while (acks < acks_wanted) {
            std::uint64_t tx = 0;
            ssize_t got = ::read(pipe_fds[0], &tx, sizeof tx);
            if (got < 0 && errno == EINTR) continue;
            if (got != static_cast<ssize_t>(sizeof tx)) break;
            last_acked = tx;
            ++acks;
        }
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Acknowledgements that were still in the pipe when the child died count too.
        for (std::uint64_t tx = 0; ::read(pipe_fds[0], &tx, sizeof tx) == static_cast<ssize_t>(sizeof tx);) {
            last_acked = tx;
        }
        ::close(pipe_fds[0]);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own with status " << status;
        ASSERT_GE(acks, acks_wanted) << "child stopped acknowledging";

        auto wal = Wal::open(path).value();
        const std::string log = read_file(path);
        EXPECT_EQ(wal->position(), log.size());
        ASSERT_GE(log.size(), kept.size());
        EXPECT_EQ(log.compare(0, kept.size(), kept), 0) << "the reopen changed what earlier rounds left";
        const auto records = wal->read_all().value();
        ASSERT_GE(records.size(), kept_records);
        const std::uint64_t first_tx = planted.value_or(next_tx);
        const LoggedBatches batches = read_batches(std::span(records).subspan(kept_records), first_tx);

        // Every acknowledged transaction is there whole. Unfinished: the planted batch, and the
        // one the kill stopped, which can only be the last (after every acknowledged one).
        ASSERT_FALSE(batches.committed.empty());
        EXPECT_GE(batches.committed.back(), last_acked);
        const std::uint64_t last_tx = first_tx + batches.committed.size() + batches.unfinished.size() - 1;
        for (std::uint64_t tx : batches.unfinished) EXPECT_TRUE(tx == planted || tx == last_tx) << "tx " << tx;
        if (planted) {
            EXPECT_NE(std::find(batches.unfinished.begin(), batches.unfinished.end(), *planted), batches.unfinished.end());
        }
        unfinished.insert(unfinished.end(), batches.unfinished.begin(), batches.unfinished.end());

        // Recovery takes the unfinished batches for uncommitted transactions and every other one
        // for committed; the database's next transaction id comes after all of them.
        const RecoveryInfo info = analyze_records(records);
        EXPECT_EQ(sorted(info.uncommitted), unfinished);
        EXPECT_EQ(info.committed.size() + info.uncommitted.size(), info.max_tx_id);
        EXPECT_EQ(info.max_tx_id, last_tx);
        next_tx = info.max_tx_id + 1;
        kept = log;
        kept_records = records.size();
    }
}

}  // namespace
}  // namespace vetchdb
