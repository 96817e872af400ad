// The damage corpus, short form: 30 damaged copies of one database, every kind of damage at
// least three times (the long form is damage_slow_test.cpp); a lost conf met with every other
// segment size, with and without a snapshot; and a damaged META or counter page refused before
// the open repairs anything.
#include "damage_harness.hpp"
#include "pagecache/snapshot.hpp"

namespace kiln {
namespace {

using namespace kiln::testing::damage;

struct DamageCorpusTest : ::testing::Test {
    static inline std::unique_ptr<Base> base;
    static void SetUpTestSuite() { base = std::make_unique<Base>(); }
    static void TearDownTestSuite() { base.reset(); }
};

TEST_F(DamageCorpusTest, ThirtyCopiesFailCleanlyOrReadBackAConfirmedState) {
    for (std::uint64_t seed = 0; seed < 30; ++seed) check_copy(*base, seed);
}

// A database whose conf is gone is refused at any other segment size, before anything is
// written, and opens as before with its own.
TEST_F(DamageCorpusTest, LostConfWithAnotherSegmentSizeIsRefusedBeforeAnyWrite) {
    const Base& with_snapshot = *base;
    // One session only: no snapshot, the log alone.
    kiln::testing::ScratchDir scratch;
    const auto log_only = scratch.path() / "db";
    {
        auto db = Db::open(config_for(log_only, 1024));
        ASSERT_TRUE(db.has_value());
        for (int i = 0; i < 300; ++i)
            ASSERT_TRUE(db->default_tree().insert(fmt::format("key{:05}", i), std::string(40, 'v')).has_value());
    }
    struct Source {
        std::filesystem::path dir;
        std::uint64_t size;
    };
    for (const Source& src : {Source{with_snapshot.dir(), Base::S}, Source{log_only, 1024}}) {
        for (bool emptied : {false, true}) {
            for (std::uint64_t other : {256ull, 512ull, 2048ull, 8192ull, 1ull << 16, 1ull << 20}) {
                if (other == src.size) continue;
                SCOPED_TRACE(fmt::format("{} with segment size {}, conf {}", src.dir.string(), other,
                                         emptied ? "emptied" : "removed"));
                kiln::testing::ScratchDir copy_dir;
                const auto dir = copy_dir.path() / "db";
                std::filesystem::copy(src.dir, dir, std::filesystem::copy_options::recursive);
                if (emptied) std::filesystem::resize_file(dir / "conf", 0);
                else std::filesystem::remove(dir / "conf");
                const auto before = read_file(dir / "db");
                auto db = Db::open(config_for(dir, other));
                ASSERT_FALSE(db.has_value());
                EXPECT_EQ(db.error().kind(), Error::Kind::Unsupported) << db.error().to_string();
                EXPECT_EQ(read_file(dir / "db"), before);
                EXPECT_EQ(std::filesystem::exists(dir / "conf") ? std::filesystem::file_size(dir / "conf") : 0u, 0u);
                auto right = Db::open(config_for(dir, src.size));
                ASSERT_TRUE(right.has_value()) << right.error().to_string();
                if (src.dir == with_snapshot.dir()) {
                    auto state = read_back(*right, with_snapshot.final_state());
                    ASSERT_TRUE(state.has_value());
                    EXPECT_EQ(*state, with_snapshot.final_state());
                } else {
                    EXPECT_EQ(right->default_tree().iter_all().next().has_value(), true);
                    std::size_t n = 0;
                    for (auto it = right->default_tree().iter_all(); auto item = it.next();) n += item->has_value();
                    EXPECT_EQ(n, 300u);
                }
            }
        }
    }
}

// The same refusal when the segment the check walks has lost its messages (only its header
// reads) and the headers at its power-of-two offsets say nothing (slots zeroed as free): the
// segments in the slots between them still give the smaller size away.
TEST_F(DamageCorpusTest, LostConfIsRefusedWhenTheWalkedSegmentHoldsNoMessage) {
    constexpr std::uint64_t S = 1024;
    kiln::testing::ScratchDir scratch;
    const auto dir = scratch.path() / "db";
    {
        auto db = Db::open(config_for(dir, S));
        ASSERT_TRUE(db.has_value());
        for (int i = 0; i < 300; ++i)
            ASSERT_TRUE(db->default_tree().insert(fmt::format("key{:05}", i), std::string(40, 'v')).has_value());
    }
    std::vector<std::uint8_t> bytes = read_file(dir / "db");
    ASSERT_GE(bytes.size(), 10 * S);
    auto header_at = [&](std::size_t slot) {
        return decode_segment_header(std::span<const std::uint8_t, SEG_HEADER_LEN>(&bytes[slot], SEG_HEADER_LEN));
    };
    // Into slot 0: the segment whose lsn is a multiple of the largest power of two, so that its
    // header alone fits the larger sizes tried.
    std::size_t chosen = 0;
    std::uint64_t fits = 0;
    for (std::size_t slot = 0; slot + S <= bytes.size(); slot += S) {
        const SegmentHeader h = header_at(slot);
        if (!h.ok || h.lsn <= 0) continue;
        const std::uint64_t lowest = static_cast<std::uint64_t>(h.lsn) & -static_cast<std::uint64_t>(h.lsn);
        if (lowest > fits) chosen = slot, fits = lowest;
    }
    ASSERT_GE(fits, 2 * S);
    if (chosen != 0)
        std::swap_ranges(bytes.begin(), bytes.begin() + S, bytes.begin() + static_cast<std::ptrdiff_t>(chosen));
    std::fill(bytes.begin() + SEG_HEADER_LEN, bytes.begin() + S, 0);
    for (std::size_t slot = S; slot <= 8 * S; slot *= 2) std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(slot), S, 0);
    {
        std::ofstream out(dir / "db", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    std::filesystem::remove(dir / "conf");
    for (std::uint64_t other = 2 * S; other <= fits; other *= 2) {
        SCOPED_TRACE(fmt::format("segment size {}", other));
        auto db = Db::open(config_for(dir, other));
        ASSERT_FALSE(db.has_value());
        EXPECT_EQ(db.error().kind(), Error::Kind::Unsupported) << db.error().to_string();
        EXPECT_EQ(read_file(dir / "db"), bytes);
    }
}

// The start-up reads META and the counter whole. When either is damaged the open must fail
// before recovery or the accountant write anything: here a stale segment of garbage past the
// tip, which an open that goes ahead zeroes and cuts away.
TEST_F(DamageCorpusTest, DamagedMetaOrCounterPageIsRefusedBeforeAnyRepair) {
    for (PageId pid : {META_PID, COUNTER_PID}) {
        SCOPED_TRACE(fmt::format("page {}", pid));
        kiln::testing::ScratchDir scratch;
        const auto dir = scratch.path() / "db";
        std::filesystem::copy(base->dir(), dir, std::filesystem::copy_options::recursive);
        // One open first: its recovery writes a snapshot covering the whole log, so the page's
        // newest fragment lies below it and only the start-up's read of the page meets it.
        ASSERT_TRUE(Db::open(config_for(dir, Base::S)).has_value());
        SnapshotFragment fragment;
        {
            auto config = open_running_config(config_for(dir, Base::S));
            ASSERT_TRUE(config.has_value()) << config.error().to_string();
            auto snapshot = read_snapshot(**config);
            ASSERT_TRUE(snapshot.has_value()) << snapshot.error().to_string();
            ASSERT_LT(pid, snapshot->pt.size());
            fragment = std::get<PageState::Present>(snapshot->pt[pid].v).base;
        }
        ASSERT_TRUE(fragment.pointer.is_inline());
        auto bytes = read_file(dir / "db");
        bytes.resize(bytes.size() + Base::S, 0x5a);
        auto damaged = bytes;
        damaged[fragment.pointer.offset + fragment.size - 1] ^= 0xff;  // the last payload byte
        write_file(dir / "db", damaged);

        auto refused = Db::open(config_for(dir, Base::S));
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind(), Error::Kind::Corruption) << refused.error().to_string();
        EXPECT_EQ(read_file(dir / "db"), damaged) << "a failed open changed the data file";

        // Undamaged, the same copy opens, reads back whole and cuts the stale segment.
        write_file(dir / "db", bytes);
        {
            auto db = Db::open(config_for(dir, Base::S));
            ASSERT_TRUE(db.has_value()) << db.error().to_string();
            auto state = read_back(*db, base->final_state());
            ASSERT_TRUE(state.has_value()) << state.error().to_string();
            EXPECT_EQ(*state, base->final_state());
        }
        EXPECT_LT(read_file(dir / "db").size(), bytes.size());
    }
}

}  // namespace
}  // namespace kiln
