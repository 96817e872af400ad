// Units (batches and prepared transactions) whose writes are grouped by leaf, against a std::map
// model: keys of several shapes (short, sharing a long prefix, sharing a prefix longer than a
// node's prefix length can record, raw bytes with the empty key), values from empty to beyond
// a large leaf's size, units that grow one leaf past several splits, empty leaves, split and
// merge in one unit, writes at the exact bounds of leaves. After every unit the leaf chain, the
// index levels (each separator names the child whose lower bound it is), point reads and seeks
// agree with the model; readers running beside the units see each unit whole; the log cut at
// every point inside a unit recovers to the state before or after it, never a part.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include "db_harness.hpp"
#include "tree.hpp"

namespace kiln {
namespace {

using namespace kiln::testing;

using Write = std::pair<std::string, std::optional<std::string>>;

// Key shapes: each maps an ordinal (0 .. kSpace) to a key, in ascending order.
constexpr int kSpace = 4000;
enum class Shape { Short, LongPrefix, HugePrefix, Bytes };

std::string key_of(Shape shape, int i) {
    switch (shape) {
        case Shape::Short:
            return fmt::format("k{:05}", i);
        case Shape::LongPrefix:
            return std::string(40, 'p') + fmt::format("{:05}", i);
        case Shape::HugePrefix:
            // Longer than the 255 bytes a node's prefix length holds.
            return std::string(300, 'h') + fmt::format("{:05}", i);
        case Shape::Bytes: {
            // Big-endian ordinal with its trailing zero bytes dropped: 0 is the empty key, and
            // keys differ in bytes 0x00 and 0xff and in length only.
            std::string k;
            const unsigned v = static_cast<unsigned>(i) * 16411u;
            for (int shift = 24; shift >= 0; shift -= 8) k.push_back(static_cast<char>((v >> shift) & 0xff));
            while (!k.empty() && k.back() == '\0') k.pop_back();
            return k;
        }
    }
    return {};
}

// Mostly small values; with `large`, one in 16 is between a quarter and 1.3 times a large
// leaf's 16 KiB, and one in 16 empty.
std::string value_of(std::mt19937_64& rng, int unit, bool large) {
    const auto dice = rng() % 16;
    std::size_t len = rng() % 24;
    if (large && dice == 0) len = 4096 + rng() % 17000;
    if (dice == 1) return std::string();
    std::string v = fmt::format("u{}:", unit);
    v.resize(std::max(len, v.size()), static_cast<char>('a' + unit % 26));
    return v;
}

// One unit of writes in the order the caller hands them over (repeats of a key included).
std::vector<Write> make_unit(std::mt19937_64& rng, Shape shape, int unit, bool large, const KvModel& model) {
    std::vector<Write> out;
    auto key = [&](int i) { return key_of(shape, std::clamp(i, 0, kSpace - 1)); };
    const int at = static_cast<int>(rng() % kSpace);
    switch (rng() % 6) {
        case 0:  // a dense run into one region: one leaf grows past several splits at once
            for (int i = 0, n = 20 + static_cast<int>(rng() % 180); i < n; ++i)
                out.emplace_back(key(at + i), value_of(rng, unit, large));
            break;
        case 1: {  // every stored key of a region removed (empty leaves), a few written after
            auto it = model.lower_bound(key(at));
            for (int n = 10 + static_cast<int>(rng() % 80); it != model.end() && n > 0; ++it, --n)
                out.emplace_back(it->first, std::nullopt);
            for (int i = 0; i < 3; ++i) out.emplace_back(key(at + static_cast<int>(rng() % 40)), value_of(rng, unit, large));
            break;
        }
        case 2:  // a few changes in one leaf (single deltas), a removal of an absent key
            for (int i = 0, n = 1 + static_cast<int>(rng() % 6); i < n; ++i)
                out.emplace_back(key(at + static_cast<int>(rng() % 8)),
                                 rng() % 3 ? std::optional(value_of(rng, unit, large)) : std::nullopt);
            break;
        case 3: {  // a split in one region and a merge in another in the same unit
            for (int i = 0; i < 60; ++i) out.emplace_back(key(at + i), value_of(rng, unit, large));
            auto it = model.lower_bound(key(at + kSpace / 2 - kSpace));
            if (at < kSpace / 2) it = model.lower_bound(key(at + kSpace / 2));
            for (int n = 40; it != model.end() && n > 0; ++it, --n) out.emplace_back(it->first, std::nullopt);
            break;
        }
        case 4:  // scattered over the whole space, stored values written again, repeats
            for (int i = 0, n = 1 + static_cast<int>(rng() % 120); i < n; ++i) {
                const std::string k = key(static_cast<int>(rng() % kSpace));
                const auto dice = rng() % 8;
                if (dice == 0 && model.count(k)) out.emplace_back(k, model.at(k));
                else if (dice < 3) out.emplace_back(k, std::nullopt);
                else out.emplace_back(k, value_of(rng, unit, large));
            }
            break;
        default:  // the same keys written twice in one unit, the second write winning
            for (int i = 0; i < 30; ++i) out.emplace_back(key(at + i), value_of(rng, unit, large));
            for (int i = 0; i < 30; i += 2)
                out.emplace_back(key(at + i), rng() % 2 ? std::optional(value_of(rng, unit, large)) : std::nullopt);
            break;
    }
    return out;
}

void apply_to_model(const std::vector<Write>& unit, KvModel& model) {
    for (const auto& [k, v] : unit) {
        if (v) model[k] = *v;
        else model.erase(k);
    }
}

// Applies `unit` in one of three ways: a Batch, prepared writes, or a transaction.
void apply_unit(const Tree& t, const std::vector<Write>& unit, int how) {
    if (how == 0) {
        Batch b;
        for (const auto& [k, v] : unit) {
            if (v) b.insert(k, *v);
            else b.remove(k);
        }
        auto r = t.apply_batch(b);
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
    } else if (how == 1) {
        std::vector<WriteView> views;
        for (const auto& [k, v] : unit) {
            std::optional<std::span<const std::uint8_t>> bytes;
            if (v) bytes = ByteView(*v).bytes;
            views.push_back({ByteView(k).bytes, bytes});
        }
        auto r = TxTreeSet::apply_writes({t}, {views});
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
    } else {
        auto r = TxTreeSet::transaction({t}, [&](std::vector<TxTree>& tx) -> base::Result<int, TransactionError<int>> {
            for (const auto& [k, v] : unit) {
                if (v) TRY(tx[0].insert(k, *v));
                else TRY(tx[0].remove(k));
            }
            return 0;
        });
        ASSERT_TRUE(r.has_value());
    }
}

std::string full_key(const TreeNode& node, const IVec& stored) {
    std::string k(reinterpret_cast<const char*>(node.lo.bytes().data()), node.prefix_len);
    k.append(stored.view());
    return k;
}

std::string lo_of(const TreeNode& n) { return std::string(n.lo.view()); }

// The tree's shape: every node's own invariants, each separator of an index naming the child
// whose lower bound it is (the first names the index's own), the leaf chain covering the key
// space from the empty key with each leaf's upper bound the next one's lower bound, no leaf
// beyond 17 keys (one more than a split leaves). Returns the first fault found, or "".
std::string shape_fault(const Tree& t) {
    EpochGuard guard;
    TreeRecord& rec = *t.record();
    auto node_at = [&](PageId pid) -> std::optional<View> {
        auto v = rec.view_for_pid(pid, guard);
        if (!v || !*v) return std::nullopt;
        return **v;
    };
    std::optional<PageId> level = rec.root();
    while (level) {
        std::optional<PageId> first_child;
        for (std::optional<PageId> cursor = level; cursor;) {
            auto v = node_at(*cursor);
            if (!v) return fmt::format("page {} unreadable", *cursor);
            const TreeNode& n = v->node();
            if (auto bad = n.invariant_violation()) return fmt::format("page {}: {}", *cursor, *bad);
            if (n.is_leaf()) {
                if (n.key_count() > 17) return fmt::format("leaf {} holds {} keys", *cursor, n.key_count());
            } else {
                const Index& idx = n.index();
                if (!first_child) first_child = idx.pointers.front();
                for (std::size_t i = 0; i < idx.keys.size(); ++i) {
                    auto child = node_at(idx.pointers[i]);
                    if (!child) return fmt::format("child {} of {} unreadable", idx.pointers[i], *cursor);
                    const std::string sep = i == 0 ? lo_of(n) : full_key(n, idx.keys[i]);
                    if (lo_of(child->node()) != sep)
                        return fmt::format("separator {} of page {} names page {} whose lo is {}", i, *cursor,
                                           idx.pointers[i], child->node().lo.debug());
                }
            }
            // Along a level, bounds meet.
            if (n.next) {
                auto right = node_at(*n.next);
                if (!right) return fmt::format("right sibling {} of {} unreadable", *n.next, *cursor);
                if (lo_of(right->node()) != std::string(n.hi.view()))
                    return fmt::format("page {} ends at {} but its sibling {} starts at {}", *cursor, n.hi.debug(),
                                       *n.next, right->node().lo.debug());
            } else if (!n.hi.empty()) {
                return fmt::format("page {} ends at {} with no right sibling", *cursor, n.hi.debug());
            }
            cursor = n.next;
        }
        level = first_child;
    }
    return "";
}

// Reads that walk from the root: every key the unit wrote, and seeks from some of them.
void expect_reads(const Tree& t, const KvModel& model, const std::vector<Write>& unit, std::mt19937_64& rng) {
    for (const auto& [k, v] : unit) {
        auto got = t.get(k);
        ASSERT_TRUE(got.has_value());
        auto it = model.find(k);
        if (it == model.end()) ASSERT_FALSE(got->has_value()) << "removed key still read";
        else ASSERT_TRUE(got->has_value() && str(**got) == it->second) << "key of " << k.size() << " bytes";
    }
    for (int s = 0; s < 4 && !unit.empty(); ++s) {
        const std::string& from = unit[rng() % unit.size()].first;
        auto iter = t.iter_from(from);
        auto want = model.lower_bound(from);
        for (int step = 0; step < 20; ++step, ++want) {
            auto item = iter.next();
            if (want == model.end()) {
                ASSERT_FALSE(item.has_value());
                break;
            }
            ASSERT_TRUE(item && item->has_value());
            ASSERT_EQ(str((**item).first), want->first);
            ASSERT_EQ(str((**item).second), want->second);
        }
    }
}

std::vector<std::pair<std::string, std::string>> leaf_bounds(const Tree& t);

struct ModelCase {
    Shape shape;
    bool large;
    std::uint64_t seed;
    int units;
};

class GroupedWritesModel : public ::testing::TestWithParam<ModelCase> {};

TEST_P(GroupedWritesModel, UnitsMatchTheModelAndKeepTheTreeWhole) {
    const ModelCase c = GetParam();
    ScratchDir dir;
    auto config = db_config(dir.path(), 1 << 16);
    KvModel model;
    std::mt19937_64 rng(c.seed);
    {
        Db db = open_db(config);
        Tree t = *db.open_tree("g");
        for (int unit = 0; unit < c.units; ++unit) {
            const auto writes = make_unit(rng, c.shape, unit, c.large, model);
            apply_unit(t, writes, unit % 3);
            apply_to_model(writes, model);
            ASSERT_EQ(contents(t), model) << "seed " << c.seed << " unit " << unit;
            const std::string fault = shape_fault(t);
            ASSERT_EQ(fault, "") << "seed " << c.seed << " unit " << unit << "\n" << t.dump();
            expect_reads(t, model, writes, rng);
            if (::testing::Test::HasFatalFailure()) FAIL() << "seed " << c.seed << " unit " << unit;
        }
        for (const auto& [k, v] : model) ASSERT_EQ(str(**t.get(k)), v);
        ASSERT_TRUE(db.flush().has_value());
    }
    Db db = open_db(config);
    Tree t = *db.open_tree("g");
    EXPECT_EQ(contents(t), model);
    EXPECT_EQ(shape_fault(t), "");
    // The units built a tree of many leaves (the index levels above were checked).
    EXPECT_GT(leaf_bounds(t).size(), 20u);
}

INSTANTIATE_TEST_SUITE_P(Shapes, GroupedWritesModel,
                         ::testing::Values(ModelCase{Shape::Short, false, 1, 90}, ModelCase{Shape::Short, true, 2, 60},
                                           ModelCase{Shape::LongPrefix, false, 3, 90},
                                           ModelCase{Shape::HugePrefix, false, 4, 60},
                                           ModelCase{Shape::Bytes, false, 5, 90}, ModelCase{Shape::Bytes, true, 6, 50}));

// The leaves' bounds as they stand, left to right.
std::vector<std::pair<std::string, std::string>> leaf_bounds(const Tree& t) {
    EpochGuard guard;
    std::vector<std::pair<std::string, std::string>> out;
    auto first = t.record()->view_for_key(std::span<const std::uint8_t>(), guard);
    EXPECT_TRUE(first.has_value());
    std::optional<PageId> next = first->pid;
    while (next) {
        auto v = t.record()->view_for_pid(*next, guard);
        if (!v || !*v) break;
        out.emplace_back(lo_of((*v)->node()), std::string((*v)->node().hi.view()));
        next = (*v)->node().next;
    }
    return out;
}

// Writes at the exact bounds of the leaves: a unit's run in one leaf ends right before the
// next leaf's lower bound, which belongs to the next leaf; keys just below a bound (the bound
// with its last byte lowered and 0xff appended) and just above (a zero byte appended).
TEST(GroupedWritesTest, WritesAtLeafBoundsLandInTheirLeaves) {
    ScratchDir dir;
    Db db = open_db(db_config(dir.path(), 1 << 16));
    Tree t = *db.open_tree("bounds");
    KvModel model;
    for (Shape shape : {Shape::Short, Shape::Bytes}) {
        std::vector<Write> fill;
        for (int i = 0; i < 600; ++i) fill.emplace_back(key_of(shape, i * 5), "f");
        apply_unit(t, fill, 0);
        apply_to_model(fill, model);
    }
    std::mt19937_64 rng(17);
    for (int round = 0; round < 6; ++round) {
        std::vector<Write> unit;
        for (const auto& [lo, hi] : leaf_bounds(t)) {
            if (lo.empty()) continue;
            std::string below = lo;
            if (below.back() != '\0') {
                below.back() = static_cast<char>(below.back() - 1);
                below.push_back('\xff');
                unit.emplace_back(below, fmt::format("below{}", round));
            }
            unit.emplace_back(lo, round % 2 ? std::optional<std::string>() : fmt::format("at{}", round));
            unit.emplace_back(lo + std::string(1, '\0'), fmt::format("above{}", round));
        }
        std::shuffle(unit.begin(), unit.end(), rng);
        apply_unit(t, unit, round % 3);
        apply_to_model(unit, model);
        ASSERT_EQ(contents(t), model) << "round " << round;
        ASSERT_EQ(shape_fault(t), "") << "round " << round;
        expect_reads(t, model, unit, rng);
    }
}

// Readers beside units: each unit rewrites every "stable" key with the unit's number and
// toggles the "flip" keys the number decides. Scans never miss a stable key, never see a key
// twice or out of order, and (units being whole) read numbers that never fall along a scan
// and a set of flip keys that matches the number of the stable keys around them; point reads
// of two keys in order never see the second older than the first.
TEST(GroupedWritesTest, ReadersSeeEachUnitWhole) {
    ScratchDir dir;
    Db db = open_db(db_config(dir.path(), 1 << 16));
    Tree t = *db.open_tree("readers");
    constexpr int kKeys = 400;
    auto stable = [](int i) { return fmt::format("s{:04}", i); };
    auto flip = [](int i) { return fmt::format("s{:04}f", i); };
    auto flip_on = [](int i, int unit) { return (i * 7 + unit) % 3 != 0; };
    auto unit_of = [&](int unit, std::mt19937_64& rng) {
        std::vector<Write> w;
        // Varied value sizes so that the leaves are cut at different places every unit.
        for (int i = 0; i < kKeys; ++i) {
            w.emplace_back(stable(i), fmt::format("{:06}", unit) + std::string(rng() % 200, 'v'));
            w.emplace_back(flip(i), flip_on(i, unit) ? std::optional<std::string>(fmt::format("{:06}", unit))
                                                     : std::nullopt);
        }
        return w;
    };
    std::mt19937_64 wrng(3);
    apply_unit(t, unit_of(0, wrng), 0);
    std::atomic<bool> done{false};
    std::atomic<int> faults{0}, scans{0};
    std::string first_fault;
    std::mutex fault_mu;
    auto fault = [&](std::string what) {
        std::lock_guard lock(fault_mu);
        if (faults++ == 0) first_fault = std::move(what);
    };
    auto gen = [](const IVec& v) { return std::stoi(std::string(v.view().substr(0, 6))); };
    auto scanner = [&] {
        while (!done.load()) {
            auto it = t.iter_all();
            int i = 0, last = -1;
            std::string prev;
            while (auto item = it.next()) {
                if (!item->has_value()) {
                    fault("scan error");
                    break;
                }
                const std::string k = str((**item).first);
                const int g = gen((**item).second);
                if (!prev.empty() && !(prev < k)) fault("keys out of order: " + prev + " then " + k);
                prev = k;
                if (g < last) fault(fmt::format("unit {} read after unit {} at {}", g, last, k));
                last = std::max(last, g);
                if (k.back() == 'f') continue;
                if (k != stable(i)) fault(fmt::format("scan expected {} got {}", stable(i), k));
                ++i;
            }
            if (i != kKeys) fault(fmt::format("scan saw {} stable keys", i));
            ++scans;
        }
    };
    auto pointer = [&] {
        std::mt19937_64 rng(9);
        while (!done.load()) {
            const int a = static_cast<int>(rng() % kKeys), b = a + static_cast<int>(rng() % (kKeys - a));
            auto va = t.get(stable(a));
            auto fa = t.get(flip(a));
            auto vb = t.get(stable(b));
            if (!va || !*va || !vb || !*vb || !fa) {
                fault("point read failed or missed a stable key");
                continue;
            }
            if (gen(**vb) < gen(**va)) fault(fmt::format("{} older than {}", stable(b), stable(a)));
            // Read between the two: its presence follows a unit no older than a's, no newer than b's.
            if (fa->has_value()) {
                const int g = gen(**fa);
                if (g < gen(**va) || g > gen(**vb)) fault("flip key from a unit outside its neighbours'");
            }
        }
    };
    std::vector<std::thread> readers;
    readers.emplace_back(scanner);
    readers.emplace_back(pointer);
    for (int unit = 1; unit <= 40; ++unit) apply_unit(t, unit_of(unit, wrng), unit % 3);
    done = true;
    for (auto& r : readers) r.join();
    EXPECT_EQ(faults.load(), 0) << first_fault;
    EXPECT_GT(scans.load(), 0);
    KvModel model;
    apply_to_model(unit_of(40, wrng), model);
    EXPECT_EQ(contents(t).size(), model.size());
    EXPECT_EQ(shape_fault(t), "");
}

// The log cut inside the messages of a unit: a copy of the directory after each acknowledged
// (flushed) unit, then the last unit's log bytes cut at many points; every cut recovers to the
// state before that unit or after it (only once the whole unit is there), nothing else.
TEST(GroupedWritesTest, LogCutInsideAUnitRecoversBeforeOrAfterIt) {
    ScratchDir dir, copies;
    auto config = db_config(dir.path(), 1 << 20);
    std::vector<KvModel> states;
    std::vector<std::uintmax_t> ends;  // the data file's size once each unit was flushed
    std::mt19937_64 rng(21);
    {
        Db db = open_db(config);
        Tree t = db.default_tree();
        KvModel model;
        for (int unit = 0; unit < 4; ++unit) {
            std::vector<Write> w;
            // One leaf grown into several, a leaf emptied, values across the blob threshold.
            for (int i = 0; i < 150; ++i) w.emplace_back(key_of(Shape::Short, 1000 + unit * 7 + i), value_of(rng, unit, true));
            if (unit > 0)
                for (int i = 0; i < 40; ++i) w.emplace_back(key_of(Shape::Short, 1000 + (unit - 1) * 7 + i), std::nullopt);
            apply_unit(t, w, unit % 2);
            apply_to_model(w, model);
            ASSERT_TRUE(db.flush().has_value());
            states.push_back(model);
            ends.push_back(std::filesystem::file_size(dir.path() / "db"));
        }
        std::filesystem::copy(dir.path(), copies.path() / "image", std::filesystem::copy_options::recursive);
    }
    ASSERT_LT(ends[2], ends[3]) << "the last unit wrote nothing to the data file";
    const std::uintmax_t from = ends[2], to = ends[3];
    std::vector<std::uintmax_t> cuts;
    for (int i = 0; i <= 24; ++i) cuts.push_back(from + (to - from) * static_cast<std::uintmax_t>(i) / 24);
    for (std::uintmax_t d = 1; d < 64 && d < to - from; d *= 2) {
        cuts.push_back(to - d);
        cuts.push_back(from + d);
    }
    int whole_after = 0, whole_before = 0;
    for (std::uintmax_t cut : cuts) {
        SCOPED_TRACE(fmt::format("cut at {} of {}..{}", cut, from, to));
        const auto image = copies.path() / fmt::format("cut{}", cut);
        std::filesystem::copy(copies.path() / "image", image, std::filesystem::copy_options::recursive);
        std::filesystem::resize_file(image / "db", cut);
        auto reopened = Db::open(db_config(image, 1 << 20));
        ASSERT_TRUE(reopened.has_value()) << reopened.error().to_string();
        const KvModel got = contents(reopened->default_tree());
        if (got == states[3]) ++whole_after;
        else if (got == states[2]) ++whole_before;
        else EXPECT_TRUE(got == states[2]) << "recovered " << got.size() << " keys: neither the state before the unit ("
                                           << states[2].size() << ") nor after it (" << states[3].size() << ")";
        EXPECT_EQ(shape_fault(reopened->default_tree()), "");
    }
    // The uncut end holds the whole unit; cuts well inside it hold none of it.
    EXPECT_GE(whole_after, 1);
    EXPECT_GE(whole_before, 10);
}

}  // namespace
}  // namespace kiln
