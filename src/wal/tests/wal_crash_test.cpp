// Crash safety: a child process appends committed transactions and reports each one the log
// acknowledged; the parent kills it with SIGKILL at an arbitrary point, reopens the log and
// checks that every acknowledged transaction survived whole and that the log holds only whole
// batches, in order. Several rounds reuse the same file, so each reopen also has to cope with
// whatever the previous kill left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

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

// Checks that `records` are whole batches of consecutive transactions from 1 and returns the
// last transaction id.
std::uint64_t check_whole_batches(const std::vector<WalRecord>& records) {
    std::uint64_t expected_tx = 1;
    std::size_t i = 0;
    while (i < records.size()) {
        const auto* begin = std::get_if<wal::Begin>(&records[i].v);
        EXPECT_NE(begin, nullptr) << "record " << i;
        if (!begin) return 0;
        EXPECT_EQ(begin->tx_id, expected_tx);
        EXPECT_EQ(begin->timestamp, expected_tx * 10);
        ++i;
        int inserts = 0;
        while (i < records.size() && std::holds_alternative<wal::InsertNode>(records[i].v)) {
            EXPECT_EQ(std::get<wal::InsertNode>(records[i].v).tx_id, expected_tx);
            ++inserts;
            ++i;
        }
        EXPECT_EQ(inserts, 1 + static_cast<int>(expected_tx % 5));
        EXPECT_LT(i, records.size()) << "batch of tx" << expected_tx << " has no Commit";
        if (i >= records.size()) return 0;
        const auto* commit = std::get_if<wal::Commit>(&records[i].v);
        EXPECT_NE(commit, nullptr);
        if (!commit) return 0;
        EXPECT_EQ(commit->tx_id, expected_tx);
        ++i;
        ++expected_tx;
    }
    return expected_tx - 1;
}

TEST(WalCrash, AcknowledgedBatchesSurviveSigkill) {
    ScratchDir dir;
    const auto path = dir.file("vetch.wal");
    std::uint64_t next_tx = 1;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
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
        const int acks_wanted = 5 + 7 * round;
        std::uint64_t last_acked = 0;
        int acks = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (acks < acks_wanted && std::chrono::steady_clock::now() < deadline) {
            std::uint64_t tx = 0;
            ssize_t got = ::read(pipe_fds[0], &tx, sizeof tx);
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
        ASSERT_GE(acks, acks_wanted) << "child acknowledged too little before the deadline";

        auto wal = Wal::open(path).value();
        const auto records = wal->read_all().value();
        const std::uint64_t last_logged = check_whole_batches(records);
        EXPECT_GE(last_logged, last_acked);
        EXPECT_EQ(wal->position(), std::filesystem::file_size(path));
        next_tx = last_logged + 1;
    }
}

}  // namespace
}  // namespace vetchdb
