// Short mutation fuzz run of the log's reader and recovery's analysis of what it reads.
#include "wal_fuzz_support.hpp"

namespace vetchdb {
namespace {

TEST(WalFuzz, SeedLogsScanWhole) {
    for (const auto& seed : wal_fuzz::fuzz_seeds()) {
        auto scanned = wal_fuzz::scan_bytes(seed);
        ASSERT_TRUE(scanned.has_value());
        EXPECT_EQ(scanned->valid_length, seed.size());
        EXPECT_GE(scanned->records.size(), 4u);
    }
}

TEST(WalFuzz, MutatedLogsScanToAValidLengthAndAnalyse) { wal_fuzz::run(17, 20000); }

}  // namespace
}  // namespace vetchdb
