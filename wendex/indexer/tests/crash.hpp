// Crash rounds of the index writer: a forked child indexes into an on-disk index (commits of
// 40 documents each, merges planned eagerly) and reports each acknowledged commit through a
// pipe; the parent kills it with SIGKILL at a random moment, reopens the index and checks that
// it holds exactly the documents of the last acknowledged commit or of the one in flight, whole.
// Then a writer's commit collects garbage, after which only living files remain.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <set>

#include "wendex/directory/mmap_directory/mmap_directory.hpp"
#include "wendex/indexer/tests/writer_test_util.hpp"

namespace wendex::testing {

inline constexpr int kDocsPerCommit = 40;

inline WendexIndex open_disk_index(const std::filesystem::path& dir) {
    auto directory = MmapDirectory::open(dir.string());
    EXPECT_TRUE(directory.has_value());
    return writer_index(std::make_unique<MmapDirectory>(std::move(*directory)));
}

[[noreturn]] inline void crash_child(const std::filesystem::path& dir, int start_commit, int pipe_out) {
    auto directory = MmapDirectory::open(dir.string());
    if (!directory) ::_exit(2);
    IndexSettings settings;
    auto index = WendexIndex::open_or_create(std::make_unique<MmapDirectory>(std::move(*directory)), writer_schema(),
                                             settings);
    if (!index) ::_exit(3);
    IndexWriterOptions options;
    options.num_threads = 2;
    auto policy = std::make_shared<LogMergePolicy>();
    policy->min_num_segments = 2;
    options.merge_policy = policy;
    auto writer = IndexWriter::create(*index, options);
    if (!writer) ::_exit(4);
    for (int c = start_commit;; ++c) {
        for (int i = 0; i < kDocsPerCommit; ++i) {
            const std::string id = "c" + std::to_string(c) + "_" + std::to_string(i);
            if (!(*writer)->add_document(writer_doc(id, "body of " + id)).has_value()) ::_exit(5);
        }
        if (c % 3 == 0) {
            // Delete half of an earlier commit's documents.
            for (int i = 0; i < kDocsPerCommit; i += 2) {
                const std::string id = "c" + std::to_string(c / 2) + "_" + std::to_string(i);
                (void)(*writer)->delete_term(Term::from_field_text(WriterFields{}.id, id));
            }
        }
        if (!(*writer)->commit().has_value()) ::_exit(6);
        if (::write(pipe_out, &c, sizeof c) != sizeof c) ::_exit(7);
    }
}

// The ids alive after commits 0..last (the child's deterministic history).
inline std::set<std::string> expected_after(int last) {
    std::set<std::string> ids;
    for (int c = 0; c <= last; ++c) {
        for (int i = 0; i < kDocsPerCommit; ++i) ids.insert("c" + std::to_string(c) + "_" + std::to_string(i));
        if (c % 3 == 0) {
            for (int i = 0; i < kDocsPerCommit; i += 2) ids.erase("c" + std::to_string(c / 2) + "_" + std::to_string(i));
        }
    }
    return ids;
}

inline void run_crash_rounds(int rounds, std::uint64_t seed) {
    const auto dir = std::filesystem::temp_directory_path() / ("wendex-crash-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::mt19937_64 rng(seed);
    int committed = -1;  // last commit known on disk
    for (int round = 0; round < rounds; ++round) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            crash_child(dir, committed + 1, fds[1]);
        }
        ::close(fds[1]);
        int acked = committed;
        // Every other round waits for the child's first acknowledged commit before the random
        // delay, so the rounds make progress however slow the machine is; the others may kill
        // the child anywhere, start-up included.
        if (round % 2 == 0) {
            pollfd ready{fds[0], POLLIN, 0};
            if (::poll(&ready, 1, 120'000) == 1) {
                int c;
                if (::read(fds[0], &c, sizeof c) == sizeof c) acked = c;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 1200));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
        for (int c; ::read(fds[0], &c, sizeof c) == sizeof c;) acked = c;
        ::close(fds[0]);

        WendexIndex index = open_disk_index(dir);
        std::set<std::string> found;
        for (const auto& [id, value] : live_documents(index)) {
            ASSERT_TRUE(found.insert(id).second) << "duplicate " << id;
        }
        if (found == expected_after(acked)) {
            committed = acked;
        } else {
            ASSERT_EQ(found, expected_after(acked + 1)) << "round " << round << " acked " << acked;
            committed = acked + 1;
        }
    }
    ::testing::Test::RecordProperty("last_commit", committed);
    EXPECT_GE(committed, rounds / 3) << "the children committed too little to test anything";
    // A commit collects garbage: only meta.json and the files of listed segments remain.
    {
        WendexIndex index = open_disk_index(dir);
        auto writer = make_writer(index, 1);
        ASSERT_TRUE(writer->commit().has_value());
        std::set<std::string> living{"meta.json"};
        const auto metas = index.load_metas();
        for (const auto& meta : metas->segments) {
            for (const auto& name : meta.list_files()) living.insert(name);
        }
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with(".")) continue;
            EXPECT_TRUE(living.contains(name)) << "left behind: " << name;
        }
        EXPECT_EQ(live_documents(index).size(), expected_after(committed).size());
    }
    std::filesystem::remove_all(dir);
}

}  // namespace wendex::testing
