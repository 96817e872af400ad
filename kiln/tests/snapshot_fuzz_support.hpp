// Mutation fuzzing of the snapshot file reader: snapshot bodies written by the encoder (free and
// present pages, long delta chains, a real database's recovered snapshot), mutated, given their
// length and checksum trailer so that the checksum passes, and read as recovery reads them: the
// body decoded and re-encoded, and the whole start-up recovery run over a copy of a small
// database whose newest snapshot they replace. Each gives page states or an error; nothing may
// crash, hang or overread. Shared by the short run of the fast suite, the long run of the slow
// label and the libFuzzer driver.
#pragma once

#include <gtest/gtest.h>

#include <span>

#include "base/log.hpp"
#include "base/testing/fuzz_rounds.hpp"
#include "recovery_harness.hpp"

namespace kiln::snapshot_fuzz {

using base::testing::FuzzBytes;

inline constexpr std::uint64_t kSegment = 4096;

// A small database written once per process, with its recovered snapshot, copied per input.
struct Fixture {
    testing::ScratchDir scratch;
    std::filesystem::path db = scratch.path() / "db";
    std::filesystem::path work = scratch.path() / "work";
    std::string snapshot_name;
    FuzzBytes snapshot_body;
    Fixture() {
        base::log::CaptureSink quiet;
        testing::write_workload(db, kSegment, 60);
        auto running = *testing::open_dir(db, kSegment);
        const Snapshot snap = *recover_snapshot(running);
        snapshot_name = snapshot_path(*running, snap.stable_lsn).filename().string();
        snapshot_body = serialize_snapshot(snap);
    }
    static Fixture& get() {
        static Fixture f;
        return f;
    }
};

inline std::vector<FuzzBytes> fuzz_seeds() {
    std::vector<FuzzBytes> out{Fixture::get().snapshot_body, serialize_snapshot(Snapshot{})};
    Snapshot s;
    s.stable_lsn = 0xA00014;
    s.active_segment = 4096;
    PageState::Present p;
    p.base = {20, DiskPtr::inline_at(20), 30};
    for (int i = 0; i < 20; ++i) p.frags.push_back({100 + i, DiskPtr::blob_at(100 + i, 100 + i), 8});
    s.pt.push_back(PageState{p});
    s.pt.push_back(PageState{PageState::Free{77, DiskPtr::inline_at(77)}});
    out.push_back(serialize_snapshot(s));
    return out;
}

inline void fuzz_input(std::span<const std::uint8_t> body) {
    base::log::CaptureSink quiet;
    if (auto snap = deserialize_snapshot(body)) {
        const auto again = serialize_snapshot(*snap);
        ASSERT_EQ(deserialize_snapshot(again).value(), *snap);
        (void)recovered_coords(*snap, kSegment);
    } else {
        ASSERT_TRUE(snap.error().is_corruption());
    }
    // Start-up over a copy of the database with this body as its newest snapshot.
    Fixture& f = Fixture::get();
    std::filesystem::remove_all(f.work);
    testing::copy_db(f.db, f.work);
    FuzzBytes file(body.begin(), body.end());
    file.resize(body.size() + 12);
    write_u64_le(body.size(), file.data() + body.size());
    write_u32_le(crc32(body), file.data() + body.size() + 8);
    testing::put_bytes(f.work / f.snapshot_name, 0, file);
    std::filesystem::resize_file(f.work / f.snapshot_name, file.size());
    auto running = testing::open_dir(f.work, kSegment);
    ASSERT_TRUE(running.has_value());
    auto recovered = recover_snapshot(*running);
    if (!recovered) {
        ASSERT_FALSE(recovered.error().to_string().empty());
    }
}

inline void run(std::uint64_t seed, int rounds) {
    base::testing::fuzz_rounds(seed, rounds, fuzz_seeds(), [](const FuzzBytes& input) { fuzz_input(input); });
}

}  // namespace kiln::snapshot_fuzz
