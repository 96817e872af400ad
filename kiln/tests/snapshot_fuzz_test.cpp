// Short mutation fuzz run of the snapshot file reader and the database opened over it.
#include <functional>
#include <limits>

#include "snapshot_fuzz_support.hpp"

namespace kiln {
namespace {

TEST(SnapshotFuzz, TheDatabasesOwnSnapshotOpensIt) {
    EXPECT_TRUE(snapshot_fuzz::fuzz_input(snapshot_fuzz::Fixture::get().snapshot_body));
}

TEST(SnapshotFuzz, MutatedSnapshotsOpenOrFailCleanly) { snapshot_fuzz::run(13, 200); }

// A snapshot whose stable lsn or active segment no log can have reached (a negative lsn, or one
// so near the top of the range that the segment after it lies past it) is refused as damage,
// not taken as where the log goes on: the database's own snapshot, each field replaced.
TEST(SnapshotFuzz, LsnsAndOffsetsNoLogReachesAreRefused) {
    const auto own = deserialize_snapshot(snapshot_fuzz::Fixture::get().snapshot_body);
    ASSERT_TRUE(own.has_value());
    ASSERT_TRUE(own->stable_lsn.has_value());
    const std::vector<std::function<void(Snapshot&)>> edits = {
        [](Snapshot& s) { s.stable_lsn = std::numeric_limits<Lsn>::min(); },
        [](Snapshot& s) { s.stable_lsn = -2; },
        [](Snapshot& s) { s.stable_lsn = std::numeric_limits<Lsn>::max() - 1; },
        [](Snapshot& s) { s.active_segment = std::uint64_t{1} << 63; },
    };
    for (std::size_t i = 0; i < edits.size(); ++i) {
        SCOPED_TRACE(i);
        Snapshot snap = *own;
        edits[i](snap);
        const auto body = serialize_snapshot(snap);
        const auto decoded = deserialize_snapshot(body);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_TRUE(decoded.error().is_corruption());
        EXPECT_FALSE(snapshot_fuzz::fuzz_input(body));
    }
}

}  // namespace
}  // namespace kiln
