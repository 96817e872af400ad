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
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "grouped_writes_harness.hpp"

namespace kiln {
namespace {

using namespace kiln::testing;
using namespace kiln::testing::grouped;

class GroupedWritesModel : public ::testing::TestWithParam<ModelCase> {};

TEST_P(GroupedWritesModel, UnitsMatchTheModelAndKeepTheTreeWhole) { run_model_case(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Shapes, GroupedWritesModel,
                         ::testing::Values(ModelCase{Shape::Short, false, 1, 90}, ModelCase{Shape::Short, true, 2, 60},
                                           ModelCase{Shape::LongPrefix, false, 3, 90},
                                           ModelCase{Shape::HugePrefix, false, 4, 60},
                                           ModelCase{Shape::Bytes, false, 5, 90}, ModelCase{Shape::Bytes, true, 6, 50},
                                           ModelCase{Shape::Short, true, 7, 40, 64 << 10}));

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
    for (int unit = 1; unit <= 40; ++unit) {
        // Halfway, the writer waits for a finished scan, so that scans overlap the later units
        // even where a loaded machine leaves the scanner no time during the first ones.
        if (unit == 21) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (scans.load() == 0 && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        apply_unit(t, unit_of(unit, wrng), unit % 3);
    }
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


// One unit of more writes than a leaf's group takes at once (1024), all into the one root leaf
// of an empty tree, then into a middle leaf of the tree it built: the root is hoisted over many
// cut leaves, later groups continue in the last of them, and leaves cut by bytes (every
// fortieth value beyond a large leaf's size) as well as by count.
TEST(GroupedWritesTest, UnitsLargerThanAGroupIntoOneLeaf) {
    for (Shape shape : {Shape::Short, Shape::HugePrefix}) {
        for (bool large : {false, true}) {
            SCOPED_TRACE(fmt::format("shape {} large {}", static_cast<int>(shape), large));
            ScratchDir dir;
            Db db = open_db(db_config(dir.path(), 1 << 16));
            Tree t = *db.open_tree("big");
            KvModel model;
            std::vector<Write> first, second;
            for (int i = 0; i < 1300; ++i) {
                const std::size_t len = large && i % 40 == 0 ? 17 * 1024 : 10;
                first.emplace_back(key_of(shape, i + 1000), std::string(len, static_cast<char>('a' + i % 26)));
            }
            // The second lands between two neighbouring keys of the first, in one leaf.
            for (int i = 0; i < 1100; ++i) second.emplace_back(key_of(shape, 2000) + fmt::format("-{:04}", i), "m");
            for (const auto* unit : {&first, &second}) {
                apply_unit(t, *unit, 0);
                apply_to_model(*unit, model);
                ASSERT_EQ(contents(t), model);
                ASSERT_EQ(shape_fault(t), "");
                for (const auto& [k, v] : *unit) ASSERT_EQ(str(**t.get(k)), *v);
            }
        }
    }
}

// A unit that fails part way inside a leaf rewritten and cut into several (the piece holding a
// large value cannot be written) after other leaves were rewritten: none of it stays, in
// memory or after a reopen, and the engine goes on. The large value sits in the first, a
// middle or the last leaf the unit touches.
TEST(GroupedWritesTest, UnitFailingInsideACutLeafLeavesNothing) {
    for (const char* big_key : {"r005-big", "r025-big", "r100-big", "r199-big"}) {
        SCOPED_TRACE(big_key);
        ScratchDir dir;
        auto config = db_config(dir.path());
        KvModel before;
        {
            Db db = open_db(config);
            const Tree& t = db.default_tree();
            for (int i = 0; i < 60; ++i) {
                ASSERT_TRUE(t.insert(fmt::format("r{:03}", i), "old").has_value());
                before[fmt::format("r{:03}", i)] = "old";
            }
            std::vector<Write> unit;
            for (int i = 10; i < 20; ++i) unit.emplace_back(fmt::format("r{:03}", i), std::nullopt);
            for (int i = 20; i < 200; ++i) unit.emplace_back(fmt::format("r{:03}", i), fmt::format("new{}", i));
            unit.emplace_back(big_key, std::string(3000, 'B'));
            Batch b;
            for (const auto& [k, v] : unit) {
                if (v) b.insert(k, *v);
                else b.remove(k);
            }
            {
                BrokenBlobs broken(dir.path());
                auto r = t.apply_batch(b);
                ASSERT_FALSE(r.has_value());
                EXPECT_TRUE(r.error().is_io()) << r.error().to_string();
                EXPECT_EQ(contents(t), before);
                EXPECT_EQ(shape_fault(t), "");
            }
            ASSERT_TRUE(t.insert("z-after", "1").has_value());
            before["z-after"] = "1";
            ASSERT_TRUE(db.flush().has_value());
        }
        Db db = open_db(config);
        EXPECT_EQ(contents(db.default_tree()), before);
        EXPECT_EQ(shape_fault(db.default_tree()), "");
    }
}

// Runs only as the child of the test below (a fresh process, so that its engine has its own
// threads): applies units until it is killed.
TEST(GroupedWritesTest, CrashChildProcess) {
    const char* dir = std::getenv("KILN_GROUPED_CHILD_DIR");
    if (!dir) GTEST_SKIP() << "runs only as the child of KilledWhileApplyingUnitsKeepsThemWhole";
    crash_child(dir, std::stoull(std::getenv("KILN_GROUPED_CHILD_SEED")));
}

TEST(GroupedWritesTest, KilledWhileApplyingUnitsKeepsThemWhole) {
    run_crash_cycles("GroupedWritesTest.CrashChildProcess", 500, 4);
}

}  // namespace
}  // namespace kiln
