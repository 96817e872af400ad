// Helpers shared by the log's tests: a scratch directory, raw file access and sample records.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "storage/records/wal_record.hpp"

namespace vetchdb::wal_testing {

// A fresh directory under the test's working directory, removed at the end of the test.
class ScratchDir {
public:
    // Must be constructed while a test is running, since current_test_info() returns null outside
    // one. Two instances alive in the same test share one path, so the second would wipe the
    // first's files.
    ScratchDir() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        path_ = std::filesystem::current_path() /
                (std::string("wal-scratch-") + info->test_suite_name() + "-" + info->name() + "-" +
                 std::to_string(::getpid()));
        // A killed run can leave its directory behind, and process ids are reused, so leftovers go
        // before the test starts.
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~ScratchDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    // A copy's destructor would delete the directory while the original still uses it.
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path file(const char* name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& p) {
    // A file that cannot be opened reads as an empty string, just like an empty file.
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline void append_raw(const std::filesystem::path& p, const std::string& bytes) {
    // Bypasses Wal, so the position held by a log already open on this file does not move.
    std::ofstream out(p, std::ios::binary | std::ios::app);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Least significant byte first: 1000 (0x3e8) becomes e8 03 and six zero bytes.
inline std::string le64(std::uint64_t v) {
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    return out;
}

// An empty payload gives eight zero bytes and nothing else.
inline std::string frame(const std::string& payload) { return le64(payload.size()) + payload; }

inline Node sample_node(int i) {
    Node n;
    // The id is random, so two calls with the same i give different nodes; keep the records
    // written to compare against later.
    n.id = Uuid::new_v4();
    n.label = "Person";
    n.properties.emplace("n", PropertyValue::integer(i));
    n.properties.emplace("name", PropertyValue::string("p" + std::to_string(i)));
    return n;
}

// Begin, one InsertNode per node, Commit: the batch a committed transaction writes.
inline std::vector<WalRecord> committed_tx(std::uint64_t tx, std::uint64_t start_ts, std::uint64_t commit_ts,
                                           int nodes) {
    std::vector<WalRecord> out;
    out.push_back({wal::Begin{tx, start_ts}});
    // Transaction 2 numbers its nodes 200, 201 and so on; numbers stay distinct between
    // transactions up to 100 nodes each.
    for (int i = 0; i < nodes; ++i) out.push_back({wal::InsertNode{tx, sample_node(static_cast<int>(tx) * 100 + i)}});
    out.push_back({wal::Commit{tx, commit_ts}});
    return out;
}

}  // namespace vetchdb::wal_testing
