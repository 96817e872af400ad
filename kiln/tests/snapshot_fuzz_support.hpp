// Mutation fuzzing of the snapshot file reader: snapshot bodies written by the encoder (free and
// present pages, long delta chains, a real database's recovered snapshot), mutated, given their
// length and checksum trailer so that the checksum passes, and read as recovery reads them: the
// body decoded and re-encoded, and a copy of a small database whose newest snapshot they replace
// opened and read whole. Each gives page states, a database or an error; nothing may crash, hang
// or overread. Shared by the short run of the fast suite, the long run of the slow
// label and the libFuzzer driver.
#pragma once

#include <gtest/gtest.h>

#include <span>

#include "base/log.hpp"
#include "base/testing/fuzz_rounds.hpp"
#include "damage_harness.hpp"
#include "recovery_harness.hpp"

namespace kiln::snapshot_fuzz {

using base::testing::FuzzBytes;

inline constexpr std::uint64_t kSegment = testing::damage::Base::S;

// A database of two trees written once per process, with its newest snapshot, copied per input.
struct Fixture {
    testing::damage::Base base;
    testing::ScratchDir scratch;
    std::filesystem::path work = scratch.path() / "work";
    std::string snapshot_name;
    FuzzBytes snapshot_body;
    Fixture() {
        for (const auto& e : std::filesystem::directory_iterator(base.dir())) {
            const std::string name = e.path().filename().string();
            if (name.rfind("snap.", 0) == 0 && name > snapshot_name) snapshot_name = name;
        }
        snapshot_body = testing::damage::read_file(base.dir() / snapshot_name);
        snapshot_body.resize(snapshot_body.size() - 12);  // the length and checksum trailer
    }
    static Fixture& get() {
        static Fixture f;
        return f;
    }
};

inline std::vector<FuzzBytes> fuzz_seeds() {
    return {Fixture::get().snapshot_body, serialize_snapshot(Snapshot{}),
            serialize_snapshot(testing::sample_snapshot(20))};
}

// Returns whether the database opened and read back whole.
inline bool fuzz_input(std::span<const std::uint8_t> body) {
    base::log::CaptureSink quiet;
    if (auto snap = deserialize_snapshot(body)) {
        const auto again = serialize_snapshot(*snap);
        EXPECT_EQ(deserialize_snapshot(again).value(), *snap);
        (void)recovered_coords(*snap, kSegment);
    } else {
        EXPECT_TRUE(snap.error().is_corruption());
    }
    // The database opened over a copy whose newest snapshot is this body, and read whole.
    Fixture& f = Fixture::get();
    std::filesystem::remove_all(f.work);
    testing::copy_db(f.base.dir(), f.work);
    FuzzBytes file(body.begin(), body.end());
    file.resize(body.size() + 12);
    write_u64_le(body.size(), file.data() + body.size());
    write_u32_le(crc32(body), file.data() + body.size() + 8);
    testing::damage::write_file(f.work / f.snapshot_name, file);
    auto db = Db::open(testing::damage::config_for(f.work, kSegment));
    if (!db) {
        EXPECT_FALSE(db.error().to_string().empty());
        return false;
    }
    auto state = testing::damage::read_back(*db, f.base.final_state());
    if (!state) {
        EXPECT_FALSE(state.error().to_string().empty());
    }
    return state.has_value();
}

inline void run(std::uint64_t seed, int rounds) {
    base::testing::fuzz_rounds(seed, rounds, fuzz_seeds(), [](const FuzzBytes& input) { fuzz_input(input); });
}

}  // namespace kiln::snapshot_fuzz
