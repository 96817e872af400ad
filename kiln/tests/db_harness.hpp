// Shared helpers of the tree, batch, iteration and database tests: opening a database in a
// scratch directory, a std::map model of a tree, and full-tree comparisons.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "kiln/db.hpp"
#include "test_util.hpp"

namespace kiln::testing {

using KvModel = std::map<std::string, std::string>;

inline Config db_config(const std::filesystem::path& dir, std::uint64_t segment_size = 4096,
                        std::optional<std::uint64_t> flush_ms = std::nullopt) {
    Config config;
    config.path(dir).segment_size(segment_size).flush_every_ms(flush_ms).cache_capacity(64 << 20);
    return config;
}

inline Db open_db(const Config& config) {
    auto db = Db::open(config);
    EXPECT_TRUE(db.has_value()) << db.error().to_string();
    if (!db) std::abort();
    return std::move(*db);
}

// Opens a database whose previous handle stopped on an engine-wide error: background jobs that
// were in flight when it failed may hold the engine (and so the directory's lock) a little
// longer, so a lock refusal is retried until they let go. The two minutes only stop a hang: the
// loop ends at the first open that succeeds, so a slow machine waits longer and still passes.
inline Db open_db_after_failure(const Config& config) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    auto db = Db::open(config);
    while (!db && db.error().is_io() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        db = Db::open(config);
    }
    EXPECT_TRUE(db.has_value()) << db.error().to_string();
    if (!db) std::abort();
    return std::move(*db);
}

inline std::string str(const IVec& v) { return std::string(v.view()); }

// Every pair of the tree, by full iteration.
inline KvModel contents(const Tree& tree) {
    KvModel out;
    std::string last;
    bool first = true;
    auto it = tree.iter_all();
    while (auto item = it.next()) {
        EXPECT_TRUE(item->has_value()) << item->error().to_string();
        if (!*item) break;
        std::string k = str((*item)->first);
        EXPECT_TRUE(first || last < k) << "keys not ascending: " << last << " then " << k;
        first = false;
        last = k;
        out[k] = str((*item)->second);
    }
    return out;
}

// Makes every new blob file fail to be created, so the next write of a large value (or of a page too
// large for the log) fails with an IO error while small writes go on; restored on destruction.
class BrokenBlobs {
public:
    explicit BrokenBlobs(std::filesystem::path dir) : dir_(std::move(dir)) {
        std::filesystem::rename(dir_ / "blobs", dir_ / "blobs.saved");
        std::ofstream(dir_ / "blobs") << "not a directory";
    }
    ~BrokenBlobs() {
        std::filesystem::remove(dir_ / "blobs");
        std::filesystem::rename(dir_ / "blobs.saved", dir_ / "blobs");
    }

private:
    std::filesystem::path dir_;
};

}  // namespace kiln::testing
