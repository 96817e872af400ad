// The damage corpus, short form: 30 damaged copies of one database, every kind of damage at
// least three times (the long form is damage_slow_test.cpp); a lost conf met with every other
// segment size, with and without a snapshot, and with a slot taken again; a damaged META or
// counter page refused before the open repairs anything; and segments whose header and first
// block (or every byte) were destroyed, refused where anything in the file shows they held
// acknowledged writes, while free slots and a torn tail still open; and a leaf whose bounds
// disagree with its neighbours, refused at the get or scan that meets it.
#include <functional>

#include "damage_harness.hpp"
#include "message_builder.hpp"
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

// A copy of the database in `from` (segment size S) whose log, past its tail, took a slot again
// for a new segment, wrote that header and closed before any message landed: the slot still
// holds the messages of the segment that filled it earlier (a canceled write, then the cap
// ending a segment of S bytes), whose number `former` gives from the new segment's lsn. That
// lsn is the first multiple of 2S past the tail, and the slot the first at an offset of a
// multiple of 2S past the end of the file.
void take_slot_again(const std::filesystem::path& from, const std::filesystem::path& to, std::uint64_t S,
                    const std::function<SegmentNumber(Lsn)>& former) {
    std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
    std::vector<std::uint8_t> bytes = read_file(to / "db");
    Lsn tail = -1, stable = -1;
    for (std::uint64_t off = 0; off + SEG_HEADER_LEN <= bytes.size(); off += S) {
        const SegmentHeader h =
            decode_segment_header(std::span<const std::uint8_t, SEG_HEADER_LEN>(&bytes[off], SEG_HEADER_LEN));
        if (!h.ok) continue;
        tail = std::max(tail, h.lsn);
        stable = std::max(stable, h.max_stable_lsn);
    }
    const auto twice = static_cast<Lsn>(2 * S);
    const Lsn lsn = (tail / twice + 1) * twice;
    const std::uint64_t lid = (bytes.size() + 2 * S - 1) / (2 * S) * (2 * S);
    EXPECT_LE(lid, static_cast<std::uint64_t>(lsn));  // no lsn lies below its offset
    bytes.resize(lid + S, 0);
    encode_segment_header(lsn, stable, &bytes[lid]);
    const SegmentNumber named = former(lsn);
    using kiln::testing::build_message;
    const auto canceled = build_message(MessageKind::Canceled, named, 0, std::vector<std::uint8_t>(100));
    std::uint64_t at = lid + SEG_HEADER_LEN;
    std::copy(canceled.begin(), canceled.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    at += canceled.size();
    const auto cap = build_message(MessageKind::Cap, named, 0, std::vector<std::uint8_t>(lid + S - MAX_MSG_HEADER_LEN - at));
    std::copy(cap.begin(), cap.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    write_file(to / "db", bytes);
}

// A database whose conf is gone is refused at any other segment size, before anything is
// written, and opens as before with its own, also when its newest segment's slot was taken
// again and still holds the former segment's messages.
TEST_F(DamageCorpusTest, LostConfWithAnotherSegmentSizeIsRefusedBeforeAnyWrite) {
    const Base& with_snapshot = *base;
    // One session only: no snapshot, the log alone.
    constexpr std::uint64_t S = 1024;
    kiln::testing::ScratchDir scratch;
    const auto log_only = scratch.path() / "db";
    {
        auto db = Db::open(config_for(log_only, S));
        ASSERT_TRUE(db.has_value());
        for (int i = 0; i < 300; ++i)
            ASSERT_TRUE(db->default_tree().insert(fmt::format("key{:05}", i), std::string(40, 'v')).has_value());
    }
    // The former segment of the slot taken again: one whose number makes the new segment's lsn
    // under no larger size, and one whose number makes it under twice the size, which only the
    // former segment's cap (ending a segment of S bytes) tells from a larger segment's first
    // message.
    const auto reused = scratch.path() / "reused";
    const auto reused_fitting = scratch.path() / "reused-fitting";
    take_slot_again(log_only, reused, S, [S](Lsn lsn) { return static_cast<SegmentNumber>(lsn) / S - 1; });
    take_slot_again(log_only, reused_fitting, S,
                    [S](Lsn lsn) { return static_cast<SegmentNumber>(lsn) / (2 * S); });

    struct Source {
        std::filesystem::path dir;
        std::uint64_t size;
    };
    for (const Source& src : {Source{with_snapshot.dir(), Base::S}, Source{log_only, S}, Source{reused, S},
                              Source{reused_fitting, S}}) {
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

        // Undamaged, the same copy opens, reads back whole and zeroes or cuts the stale segment
        // (it is cut only when another slot at the end of the file is free too, and a zeroed
        // slot may be taken again by the log).
        write_file(dir / "db", bytes);
        {
            auto db = Db::open(config_for(dir, Base::S));
            ASSERT_TRUE(db.has_value()) << db.error().to_string();
            auto state = read_back(*db, base->final_state());
            ASSERT_TRUE(state.has_value()) << state.error().to_string();
            EXPECT_EQ(*state, base->final_state());
        }
        const auto after = read_file(dir / "db");
        const std::size_t stale = bytes.size() - Base::S;
        EXPECT_FALSE(after.size() >= bytes.size() &&
                     std::all_of(after.begin() + static_cast<std::ptrdiff_t>(stale),
                                 after.begin() + static_cast<std::ptrdiff_t>(bytes.size()),
                                 [](std::uint8_t b) { return b == 0x5a; }))
            << "the stale segment is still there";
    }
}

// ---- bounds that disagree with the neighbours ----------------------------------------------

// A leaf whose checksum holds and which keeps every rule of its own, but whose lo or hi bound
// disagrees with its neighbours (the separator that names it, its siblings' bounds), as in a
// crafted copy: a get that passes through it and a scan over it fail with Corruption, and no
// get returns a wrong answer.
TEST(DisagreeingBoundsTest, ALeafWhoseBoundDisagreesWithItsNeighboursIsCorruption) {
    // Keys key000, key002, ..., key198 inserted in ascending order: full leaves split 9 | 8, so
    // the leaves are ["", key018), [key018, key036), ... and the victim is [key054, key072),
    // named by the root (the root takes the separators of the first eight splits at once).
    kiln::testing::ScratchDir scratch;
    const auto built = scratch.path() / "built";
    State model;
    {
        auto db = Db::open(config_for(built, Base::S));
        ASSERT_TRUE(db.has_value()) << db.error().to_string();
        Tree tree = *db->open_tree("a");
        for (int i = 0; i < 200; i += 2) {
            const std::string key = fmt::format("key{:03}", i);
            ASSERT_TRUE(tree.insert(key, "v" + key).has_value());
            model[{0, key}] = "v" + key;
        }
        ASSERT_TRUE(db->flush().has_value());
    }
    struct Case {
        const char* name;
        bool lo;             // which bound is changed
        int last_byte_step;  // added to its last byte
        const char* get;     // a get through the leaf that meets the disagreement
    };
    const Case cases[] = {
        {"lo below its separator and its left sibling's hi", true, -1, "key060"},
        {"hi below its right sibling's lo", false, -1, "key071"},
        {"hi above its separator's successor and its right sibling's lo", false, +4, "key060"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto dir = scratch.path() / "copy";
        std::filesystem::remove_all(dir);
        std::filesystem::copy(built, dir, std::filesystem::copy_options::recursive);
        auto bytes = read_file(dir / "db");
        int crafted = 0;
        for (const Found& f : intact_messages(bytes, Base::S)) {
            if (f.kind != MessageKind::InlineNode) continue;
            Reader in(std::span<const std::uint8_t>(bytes).subspan(f.offset + f.header_len, f.len));
            auto node = decode_tree_node(in);
            ASSERT_TRUE(node.has_value());
            if (!node->is_leaf() || node->lo != kiln::testing::iv("key054") || node->hi != kiln::testing::iv("key072")) continue;
            std::string bound(c.lo ? "key054" : "key072");
            bound.back() = static_cast<char>(bound.back() + c.last_byte_step);
            (c.lo ? node->lo : node->hi) = kiln::testing::iv(bound);
            ASSERT_EQ(encoded_size(*node), f.len);
            ASSERT_EQ(node->invariant_violation(), std::nullopt) << "the leaf breaks no rule of its own";
            std::uint8_t* p = bytes.data() + f.offset + f.header_len;
            encode(*node, p);
            seal_message_checksum(bytes.data() + f.offset, f.header_len, f.len);
            ++crafted;
        }
        ASSERT_GT(crafted, 0) << "no message holds the leaf [key054, key072)";
        write_file(dir / "db", bytes);

        auto db = Db::open(config_for(dir, Base::S));
        ASSERT_TRUE(db.has_value()) << db.error().to_string();
        Tree tree = *db->open_tree("a");
        auto got = tree.get(std::string(c.get));
        EXPECT_FALSE(got.has_value()) << "get " << c.get << " answered";
        if (!got) {
            EXPECT_EQ(got.error().kind(), Error::Kind::Corruption) << got.error().to_string();
        }
        for (const auto& [key, value] : model) {
            auto one = tree.get(key.second);
            if (!one) {
                EXPECT_EQ(one.error().kind(), Error::Kind::Corruption) << key.second;
                continue;
            }
            ASSERT_TRUE(one->has_value()) << key.second << " is hidden";
            EXPECT_EQ(std::string((*one)->view()), value) << key.second;
        }
        std::optional<Error> scan_error;
        std::size_t scanned = 0;
        auto it = tree.iter_all();
        while (auto item = it.next()) {
            if (!*item) {
                scan_error = item->error();
                break;
            }
            ++scanned;
        }
        EXPECT_TRUE(scan_error.has_value()) << "the scan read " << scanned << " pairs without an error";
        if (scan_error) {
            EXPECT_EQ(scan_error->kind(), Error::Kind::Corruption) << scan_error->to_string();
        }
    }
}

// ---- destroyed segment headers -------------------------------------------------------------

// The segment headers of a data file, slot by slot.
std::vector<std::pair<std::uint64_t, SegmentHeader>> slot_headers(const std::vector<std::uint8_t>& bytes,
                                                                 std::uint64_t S) {
    std::vector<std::pair<std::uint64_t, SegmentHeader>> out;
    for (std::uint64_t off = 0; off + SEG_HEADER_LEN <= bytes.size(); off += S)
        out.emplace_back(off, decode_segment_header(std::span<const std::uint8_t, SEG_HEADER_LEN>(bytes.data() + off,
                                                                                                   SEG_HEADER_LEN)));
    return out;
}

// The stable lsn the newest snapshot file names (its file name holds it), -1 without one.
Lsn snapshot_stable_lsn(const std::filesystem::path& dir) {
    Lsn stable = -1;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("snap.", 0) == 0 && name.find(".generating") == std::string::npos)
            stable = std::max<Lsn>(stable, static_cast<Lsn>(std::stoull(name.substr(5), nullptr, 16)));
    }
    return stable;
}

// Copies a database directory while it is open, as a crash would leave it: files that vanish
// meanwhile (blobs removed by the running database) are left out.
void copy_as_a_crash_leaves_it(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::filesystem::create_directories(to);
    for (const auto& e : std::filesystem::recursive_directory_iterator(from)) {
        std::error_code ec;
        const auto target = to / std::filesystem::relative(e.path(), from);
        if (e.is_directory(ec)) std::filesystem::create_directories(target);
        else std::filesystem::copy_file(e.path(), target, ec);
    }
}

// Keys "s<session>-<i>" with values of 100 to 400 bytes, and every tenth an overwrite of an
// earlier key of the session, flushed every 100 writes: each write is acknowledged by the flush
// after it.
void write_session(const Db& db, int session, int writes, State& model, std::mt19937_64& rng) {
    Tree tree = *db.open_tree("a");
    for (int i = 0; i < writes; ++i) {
        const int k = i % 10 == 9 ? static_cast<int>(rng() % static_cast<std::uint64_t>(i)) : i;
        const std::string key = fmt::format("s{}-{:06}", session, k);
        const std::string value = fmt::format("{}:{}", i, std::string(100 + rng() % 300, 'v'));
        ASSERT_TRUE(tree.insert(key, value).has_value());
        model[{0, key}] = value;
        if (i % 100 == 99) {
            ASSERT_TRUE(db.flush().has_value());
        }
    }
    ASSERT_TRUE(db.flush().has_value());
}

// A segment that held acknowledged writes and whose header and first 4 KiB (or every byte) were
// destroyed, zeroed or overwritten with garbage, is refused at open, naming its offset, before
// anything is written. Such a slot reads like free space; what gives it away is that a segment
// lsn below the recorded stable lsn is missing, and the messages after the damage, or a segment
// the log wrote after that slot was taken, which lies above it in the file.
TEST(DestroyedSegmentTest, HeaderAndFirstBlockDestroyedBelowTheStableLsnIsRefused) {
    constexpr std::uint64_t S = 16384;
    kiln::testing::ScratchDir scratch;
    const auto dir = scratch.path() / "db";
    State model;
    std::mt19937_64 rng(44);
    // Two sessions: the second's start writes a snapshot, and the segments written after it are
    // the ones the open replays.
    for (int session = 0; session < 2; ++session) {
        auto db = Db::open(config_for(dir, S));
        ASSERT_TRUE(db.has_value()) << db.error().to_string();
        write_session(*db, session, 1500, model, rng);
    }
    const auto bytes = read_file(dir / "db");
    const Lsn snapshot_stable = snapshot_stable_lsn(dir);
    ASSERT_GT(snapshot_stable, 0);
    const Lsn min_lsn = snapshot_stable - snapshot_stable % static_cast<Lsn>(S);
    Lsn recorded_stable = -1;
    for (const auto& [off, h] : slot_headers(bytes, S))
        if (h.ok && h.lsn >= min_lsn) recorded_stable = std::max(recorded_stable, h.max_stable_lsn);
    const auto headers = slot_headers(bytes, S);
    const auto messages = intact_messages(bytes, S);
    // The slots that held pages of the snapshot when the second session began.
    std::set<std::uint64_t> snapshot_slots;
    {
        auto config = open_running_config(config_for(dir, S));
        ASSERT_TRUE(config.has_value()) << config.error().to_string();
        auto snapshot = read_snapshot(**config);
        ASSERT_TRUE(snapshot.has_value()) << snapshot.error().to_string();
        for (const auto& st : snapshot->pt) {
            if (const auto* p = std::get_if<PageState::Present>(&st.v)) {
                snapshot_slots.insert(p->base.pointer.offset - p->base.pointer.offset % S);
                for (const auto& f : p->frags) snapshot_slots.insert(f.pointer.offset - f.pointer.offset % S);
            } else if (const auto* f = std::get_if<PageState::Free>(&st.v)) {
                snapshot_slots.insert(f->pointer.offset - f->pointer.offset % S);
            }
        }
        if (snapshot->active_segment) snapshot_slots.insert(*snapshot->active_segment);
    }

    struct Damage {
        const char* name;
        std::uint64_t length;  // from the slot's start
        bool garbage;
    };
    const Damage damages[] = {
        {"header and first 4 KiB zeroed", SEG_HEADER_LEN + 4096, false},
        {"header and first 4 KiB garbage", SEG_HEADER_LEN + 4096, true},
        {"whole segment zeroed", S, false},
        {"whole segment garbage", S, true},
    };
    int replayed = 0, found_behind = 0, lost_whole = 0;
    for (const auto& [victim, h] : headers) {
        // Segments replayed at the open whose messages lie at or below the recorded stable lsn.
        if (!h.ok || h.lsn < min_lsn || h.lsn > recorded_stable) continue;
        ++replayed;
        // A segment lost whole (or whose messages all lay in its first 4 KiB) leaves no message
        // behind. What still shows it: the stable lsn the other headers record reaching into the
        // tail from its segment on, a segment the session wrote below that lsn into a higher
        // slot, after this slot was taken, or the snapshot's pages in the slot when the session
        // began. (The newest segment lost whole in a slot that was free reads as a crash before
        // its header was written, which leaves the same bytes.)
        Lsn other_mark = min_lsn;
        for (const auto& [off, o] : headers)
            if (off != victim && o.ok && o.lsn >= min_lsn) other_mark = std::max(other_mark, o.max_stable_lsn);
        const Lsn other_tip = other_mark - other_mark % static_cast<Lsn>(S);
        const bool in_tail = h.lsn >= other_tip && h.lsn <= other_mark;
        const bool below_a_later_segment = std::any_of(headers.begin(), headers.end(), [&](const auto& o) {
            return o.second.ok && o.first > victim && o.second.lsn >= min_lsn + static_cast<Lsn>(S) &&
                   o.second.lsn <= other_mark;
        });
        const bool held_snapshot_pages = snapshot_slots.contains(victim);
        for (const Damage& d : damages) {
            const bool survivor = std::any_of(messages.begin(), messages.end(), [&](const Found& f) {
                return f.offset >= victim + d.length && f.offset < victim + S;
            });
            if (survivor) {
                ++found_behind;
            } else {
                if (!in_tail && !below_a_later_segment && !held_snapshot_pages) continue;
                ++lost_whole;
            }
            SCOPED_TRACE(fmt::format("segment lsn {} at offset {} (stable lsn {}, snapshot {}): {}", h.lsn, victim,
                                     recorded_stable, snapshot_stable, d.name));
            kiln::testing::ScratchDir copy;
            const auto copy_dir = copy.path() / "db";
            std::filesystem::copy(dir, copy_dir, std::filesystem::copy_options::recursive);
            auto damaged = bytes;
            std::mt19937_64 noise(victim);
            for (std::uint64_t i = victim; i < std::min<std::uint64_t>(victim + d.length, bytes.size()); ++i)
                damaged[i] = d.garbage ? static_cast<std::uint8_t>(noise()) : 0;
            write_file(copy_dir / "db", damaged);

            auto db = Db::open(config_for(copy_dir, S));
            if (db) {
                auto state = read_back(*db, model);
                ADD_FAILURE() << "opened: "
                              << (state ? difference(*state, model) : "read failed: " + state.error().to_string());
                continue;
            }
            EXPECT_EQ(db.error().kind(), Error::Kind::Corruption) << db.error().to_string();
            // The slot is named, except for a segment lost whole that only the tail's stable lsn
            // shows missing.
            if (survivor || below_a_later_segment || held_snapshot_pages) {
                EXPECT_EQ(db.error().corruption_at(), std::optional<DiskPtr>(DiskPtr::inline_at(victim)))
                    << db.error().to_string();
            }
            EXPECT_EQ(read_file(copy_dir / "db"), damaged) << "a failed open changed the data file";
        }
    }
    EXPECT_GE(replayed, 10);
    EXPECT_GE(found_behind, 20);
    EXPECT_GE(lost_whole, 4);
}

// What must still open as before: a slot freed by cleaning, which the next start leaves as it
// was (a stale segment below the recorded stable lsn), in the middle of a file whose later
// segments were written into lower free slots; a slot at the end
// of the file that a crash left before its header was written; and a torn last message above
// the recorded stable lsn (the open keeps the writes before it).
TEST(DestroyedSegmentTest, FreeSlotsAndATornTailStillRecover) {
    constexpr std::uint64_t S = 4096;
    // What a start of the copy looks at: free slots below a segment (zeros, or a stale segment
    // whose lsn lies below the snapshot's), and segment lsns below the recorded stable lsn that
    // no header carries (segments the session wrote and freed).
    struct Shape {
        std::size_t free_slots_below_a_segment = 0;
        std::size_t missing = 0;
        bool both() const { return free_slots_below_a_segment > 0 && missing > 0; }
    };
    auto shape_of = [&](const std::filesystem::path& copy) {
        const auto bytes = read_file(copy / "db");
        const auto headers = slot_headers(bytes, S);
        const Lsn snapshot_stable = snapshot_stable_lsn(copy);
        const Lsn min_lsn = snapshot_stable - snapshot_stable % static_cast<Lsn>(S);
        Shape shape;
        for (const auto& [off, h] : headers) {
            const auto from = bytes.begin() + static_cast<std::ptrdiff_t>(off);
            const auto to = bytes.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(off + S, bytes.size()));
            const bool zero = std::all_of(from, to, [](std::uint8_t b) { return b == 0; });
            const bool stale = h.ok && h.lsn < min_lsn;
            shape.free_slots_below_a_segment +=
                (zero || stale) && std::any_of(headers.begin(), headers.end(), [&](const auto& o) {
                    return o.second.ok && o.second.lsn >= min_lsn && o.first > off;
                });
        }
        Lsn recorded_stable = -1;
        std::set<Lsn> present;
        for (const auto& [off, h] : headers)
            if (h.ok && h.lsn >= min_lsn) recorded_stable = std::max(recorded_stable, h.max_stable_lsn), present.insert(h.lsn);
        for (Lsn l = min_lsn; l <= recorded_stable; l += static_cast<Lsn>(S)) shape.missing += !present.contains(l);
        return shape;
    };
    // The first session's overwrites make cleaning free segments all over the file. After the
    // next start the second session writes into the lowest of them, frees and reuses them
    // (overwrites of five keys), and the files are copied as a crash after its last flush leaves
    // them, once both shapes are there. Thread timing decides where segments go, so a database
    // that shows neither is built again.
    kiln::testing::ScratchDir scratch, crash;
    const auto crashed = crash.path() / "db";
    State model;
    std::mt19937_64 rng(45);
    Shape shape;
    for (int build = 0; build < 5 && !shape.both(); ++build) {
        const auto dir = scratch.path() / fmt::format("db{}", build);
        model.clear();
        {
            auto db = Db::open(config_for(dir, S));
            ASSERT_TRUE(db.has_value()) << db.error().to_string();
            for (int round = 0; round < 4; ++round) write_session(*db, 0, 400, model, rng);
        }
        auto db = Db::open(config_for(dir, S));
        ASSERT_TRUE(db.has_value()) << db.error().to_string();
        for (int attempt = 0; attempt < 10 && !shape.both(); ++attempt) {
            for (int round = 0; round < 10; ++round) write_session(*db, 1, 5, model, rng);
            std::filesystem::remove_all(crashed);
            copy_as_a_crash_leaves_it(dir, crashed);
            shape = shape_of(crashed);
            if (!shape.free_slots_below_a_segment) break;
        }
    }
    ASSERT_GE(shape.free_slots_below_a_segment, 1u) << "the workload left no free slot in the middle of the file";
    ASSERT_GE(shape.missing, 1u) << "no segment below the recorded stable lsn is missing";
    const auto bytes = read_file(crashed / "db");
    const auto headers = slot_headers(bytes, S);

    auto opens_with = [&](const std::vector<std::uint8_t>& db_bytes, const std::function<void(const State&)>& check) {
        kiln::testing::ScratchDir copy;
        const auto copy_dir = copy.path() / "db";
        std::filesystem::copy(crashed, copy_dir, std::filesystem::copy_options::recursive);
        write_file(copy_dir / "db", db_bytes);
        auto db = Db::open(config_for(copy_dir, S));
        ASSERT_TRUE(db.has_value()) << db.error().to_string();
        auto state = read_back(*db, model);
        ASSERT_TRUE(state.has_value()) << state.error().to_string();
        check(*state);
    };
    {
        SCOPED_TRACE("free slots");
        opens_with(bytes, [&](const State& s) { EXPECT_EQ(s, model) << difference(s, model); });
    }
    {
        SCOPED_TRACE("a slot at the end of the file without its header");
        auto grown = bytes;
        grown.resize((bytes.size() + S - 1) / S * S + S, 0);
        opens_with(grown, [&](const State& s) { EXPECT_EQ(s, model) << difference(s, model); });
    }
    {
        SCOPED_TRACE("the last message torn");
        std::optional<Found> last;
        std::optional<Lsn> last_lsn;
        Lsn recorded_stable = -1;
        for (const auto& [off, h] : headers) {
            if (!h.ok) continue;
            recorded_stable = std::max(recorded_stable, h.max_stable_lsn);
        }
        for (const Found& f : intact_messages(bytes, S)) {
            const auto& h = headers[f.offset / S].second;
            if (f.kind == MessageKind::Cap || !h.ok) continue;
            const Lsn lsn = h.lsn + static_cast<Lsn>(f.offset % S);
            if (!last_lsn || lsn > *last_lsn) last = f, last_lsn = lsn;
        }
        ASSERT_TRUE(last.has_value());
        ASSERT_GT(*last_lsn, recorded_stable) << "the last message lies below the recorded stable lsn";
        auto torn = bytes;
        const std::uint64_t end = last->offset + last->header_len + last->len;
        for (std::uint64_t i = last->offset + (end - last->offset) / 2; i < end; ++i) torn[i] ^= 0xa5;
        opens_with(torn, [&](const State& s) {
            // Only the session's last writes may be missing or older: everything else reads back.
            std::size_t differ = 0;
            for (const auto& [k, v] : model) {
                auto it = s.find(k);
                if (it == s.end() || it->second != v) {
                    ++differ;
                    EXPECT_EQ(k.second.rfind("s1-", 0), 0u) << k.second;
                }
            }
            EXPECT_LE(differ, 5u) << difference(s, model);
        });
    }
}

}  // namespace
}  // namespace kiln
