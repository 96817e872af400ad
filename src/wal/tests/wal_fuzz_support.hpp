// Mutation fuzzing of the log's reader: logs written frame by frame from real records (several
// transactions, every record kind), mutated (frames cut, lengths set huge, payload bytes
// changed, frames duplicated or spliced), scanned, and the scanned records analysed as recovery
// does. The scan never fails on a file it can read; it stops at a valid length inside the file,
// reports damage exactly when bytes follow it, and reads that prefix again to the same records.
// Shared by the short run of the fast suite, the long run of the slow label and the libFuzzer
// driver.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <span>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/testing/fuzz_rounds.hpp"
#include "wal/recovery_analysis.hpp"
#include "wal/wal.hpp"

namespace vetchdb::wal_fuzz {

using base::testing::FuzzBytes;

inline std::string frame(const WalRecord& record) {
    const std::string payload = record.to_json().value();
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((payload.size() >> (8 * i)) & 0xff);
    return out + payload;
}

inline std::vector<FuzzBytes> fuzz_seeds() {
    const Uuid a = Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8").value();
    const Uuid b = Uuid::parse("00000000-0000-4000-8000-000000000001").value();
    Node n{a, "Person", {}, NodeKind::Individual};
    n.properties.emplace("name", PropertyValue::string("Ann"));
    n.properties.emplace("age", PropertyValue::integer(30));
    Node m = n;
    m.properties.emplace("w", PropertyValue::floating(1.5));
    Edge e{b, a, a, "KNOWS", {}};
    e.properties.emplace("since", PropertyValue::integer(2020));
    const std::vector<std::vector<WalRecord>> logs = {
        {{wal::Begin{1, 10}}, {wal::InsertNode{1, n}}, {wal::InsertEdge{1, e}}, {wal::Commit{1, 11}}},
        {{wal::Begin{2, 12}}, {wal::UpdateNode{2, a, n, m}}, {wal::Begin{3, 13}}, {wal::DeleteEdge{3, b, e}},
         {wal::Commit{2, 14}}, {wal::Abort{3}}, {wal::Checkpoint{15, {4, 5}}}},
        {{wal::Begin{4, 16}}, {wal::DeleteNode{4, a, m}}, {wal::Commit{4, 17}}, {wal::Begin{5, 18}}},
    };
    std::vector<FuzzBytes> out;
    for (const auto& log : logs) {
        std::string bytes;
        for (const auto& r : log) bytes += frame(r);
        out.push_back(base::testing::bytes_of(bytes));
    }
    return out;
}

// A file in memory holding `bytes`, scanned.
inline base::Result<Wal::ScanResult, DbError> scan_bytes(std::span<const std::uint8_t> bytes) {
    const int fd = ::memfd_create("wal-fuzz", MFD_CLOEXEC);
    EXPECT_GE(fd, 0);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        EXPECT_GT(n, 0);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    auto scanned = Wal::scan(fd);
    ::close(fd);
    return scanned;
}

inline void fuzz_input(std::span<const std::uint8_t> bytes) {
    base::log::CaptureSink quiet;
    auto scanned = scan_bytes(bytes);
    ASSERT_TRUE(scanned.has_value()) << scanned.error().to_string();
    ASSERT_LE(scanned->valid_length, bytes.size());
    ASSERT_EQ(scanned->damage.has_value(), scanned->valid_length < bytes.size());
    if (scanned->damage) {
        ASSERT_EQ(scanned->damage->offset, scanned->valid_length);
        ASSERT_FALSE(scanned->damage->reason.empty());
        if (const auto intact = scanned->damage->intact_offset) {
            ASSERT_GT(*intact, scanned->damage->offset);
            ASSERT_LT(*intact, bytes.size());
        }
        auto again = scan_bytes(bytes.first(scanned->valid_length));
        ASSERT_TRUE(again.has_value());
        ASSERT_FALSE(again->damage.has_value());
        ASSERT_EQ(again->records, scanned->records);
    }
    const RecoveryInfo info = analyze_records(scanned->records);
    ASSERT_EQ(info.total_records, scanned->records.size());
    for (const WalRecord& r : scanned->records) ASSERT_LE(record_tx_id(r), info.max_tx_id);
    if (auto brackets = check_transaction_brackets(scanned->records); !brackets) {
        ASSERT_FALSE(brackets.error().to_string().empty());
    }
}

inline void run(std::uint64_t seed, int rounds) {
    base::testing::fuzz_rounds(seed, rounds, fuzz_seeds(), [](const FuzzBytes& input) { fuzz_input(input); });
}

}  // namespace vetchdb::wal_fuzz
