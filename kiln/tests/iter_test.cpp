// Range iteration: empty trees, bounds, prefixes at 0xFF boundaries, ends that stay ends, keys
// inserted behind and ahead of the iterator, Tree::clear, and iteration while other threads
// split the leaves under it, or merge and split them across many indexes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "db_harness.hpp"
#include "epoch.hpp"
#include "pagecache/page_cache.hpp"
#include "tree.hpp"

namespace kiln {
namespace {

using namespace kiln::testing;

// Runs deferred reclamation `rounds` times, a millisecond apart.
void collect_rounds(int rounds) {
    for (int i = 0; i < rounds; ++i) {
        epoch::collect();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Runs deferred reclamation until the shared count of `value`'s buffer is `want` (at most 2000
// rounds); the count it ended at.
std::uint64_t settle_count_to(const IVec& value, std::uint64_t want) {
    for (int i = 0; i < 2000 && value.use_count() != want; ++i) collect_rounds(1);
    return value.use_count();
}

// How a test steps its iterators: owned pairs (`next`), views (`next_view`), the two in turn
// (each kind of step must continue where the other left off), or runs of one pair (`next_run`).
enum class Steps { Owned, Views, Alternating, Runs };

struct StepName {
    std::string operator()(const ::testing::TestParamInfo<Steps>& info) const {
        switch (info.param) {
            case Steps::Owned: return "Owned";
            case Steps::Views: return "Views";
            case Steps::Alternating: return "Alternating";
            case Steps::Runs: return "Runs";
        }
        return "?";
    }
};

// One step of `it` as owned (key, value) texts; `count` is the number of steps taken so far.
std::optional<Result<std::pair<std::string, std::string>>> step(TreeIter& it, Steps steps, std::size_t count) {
    using Out = std::optional<Result<std::pair<std::string, std::string>>>;
    if (steps == Steps::Owned || (steps == Steps::Alternating && count % 2 == 0)) {
        auto item = it.next();
        if (!item) return std::nullopt;
        if (!*item) return Out{base::fail(item->error())};
        return Out{std::pair{str((*item)->first), str((*item)->second)}};
    }
    auto text = [](std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); };
    if (steps == Steps::Runs) {
        auto run = it.next_run(1);
        if (!run) return std::nullopt;
        if (!*run) return Out{base::fail(run->error())};
        EXPECT_EQ((*run)->keys.size(), 1u);
        EXPECT_EQ((*run)->values.size(), 1u);
        return Out{std::pair{text((*run)->prefix) + str((*run)->keys[0]), str((*run)->values[0])}};
    }
    auto item = it.next_view();
    if (!item) return std::nullopt;
    if (!*item) return Out{base::fail(item->error())};
    return Out{std::pair{text((*item)->first), text((*item)->second)}};
}

class IterSteps : public ::testing::TestWithParam<Steps> {
protected:
    std::vector<std::string> keys_of(TreeIter it) {
        std::vector<std::string> out;
        while (auto item = step(it, GetParam(), out.size())) {
            EXPECT_TRUE(item->has_value());
            out.push_back((*item)->first);
        }
        return out;
    }
};

std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back(static_cast<char>(b));
    return s;
}

TEST_P(IterSteps, BoundsAndPrefixesIncludingFFBoundaries) {
    ScratchDir dir;
    Db db = open_db(db_config(dir.path()));
    const Tree& t = db.default_tree();
    EXPECT_FALSE(t.iter_all().next().has_value());

    const std::vector<std::string> all = {
        "", "a", "ab", "ab\x01", "abz", "ac", bytes({'a', 0xFE}), bytes({'a', 0xFF}), bytes({'a', 0xFF, 0x00}),
        bytes({'a', 0xFF, 0xFF}), "b", bytes({0xFF}), bytes({0xFF, 0xFF})};
    // Enough filler to spread the keys over several leaves.
    std::vector<std::string> filler;
    for (int i = 0; i < 60; ++i) filler.push_back(fmt::format("m{:03}", i));
    for (const auto& k : all) ASSERT_TRUE(t.insert(k, "v").has_value());
    for (const auto& k : filler) ASSERT_TRUE(t.insert(k, "f").has_value());
    std::vector<std::string> sorted = all;
    sorted.insert(sorted.end(), filler.begin(), filler.end());
    std::sort(sorted.begin(), sorted.end());

    EXPECT_EQ(keys_of(t.iter_all()), sorted);
    EXPECT_EQ(keys_of(t.iter_prefix("")), sorted);
    EXPECT_EQ(keys_of(t.iter_prefix("ab")), (std::vector<std::string>{"ab", "ab\x01", "abz"}));
    EXPECT_EQ(keys_of(t.iter_prefix(bytes({'a', 0xFF}))),
              (std::vector<std::string>{bytes({'a', 0xFF}), bytes({'a', 0xFF, 0x00}), bytes({'a', 0xFF, 0xFF})}));
    EXPECT_EQ(keys_of(t.iter_prefix(bytes({0xFF}))), (std::vector<std::string>{bytes({0xFF}), bytes({0xFF, 0xFF})}));
    // A key that is not stored starts the iteration at the next larger one.
    EXPECT_EQ(keys_of(t.iter_from("aba")).front(), "abz");
    EXPECT_EQ(keys_of(t.range(Bound::excluded("ab"), Bound::included("ac"))),
              (std::vector<std::string>{"ab\x01", "abz", "ac"}));
    EXPECT_EQ(keys_of(t.range(Bound::included("m010"), Bound::excluded("m013"))),
              (std::vector<std::string>{"m010", "m011", "m012"}));
    EXPECT_TRUE(keys_of(t.range(Bound::included("z"), Bound::included("a"))).empty());
    EXPECT_EQ(Bound::excluded("b").debug(), "Excluded([98])");
}

TEST_P(IterSteps, EndStaysEndAndLaterKeysAheadAreFound) {
    ScratchDir dir;
    Db db = open_db(db_config(dir.path()));
    const Tree& t = db.default_tree();
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(t.insert(fmt::format("k{:02}", i * 2), "v").has_value());
    TreeIter it = t.iter_all();
    std::vector<std::string> seen;
    for (int i = 0; i < 10; ++i) seen.push_back((*step(it, GetParam(), seen.size()))->first);
    // Behind the iterator: never returned. Far ahead: returned.
    ASSERT_TRUE(t.insert("k01", "behind").has_value());
    ASSERT_TRUE(t.insert("k99", "ahead").has_value());
    while (auto item = step(it, GetParam(), seen.size())) seen.push_back((*item)->first);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "k01"), 0);
    EXPECT_EQ(seen.back(), "k99");
    EXPECT_EQ(seen.size(), 41u);
    EXPECT_FALSE(step(it, GetParam(), seen.size()).has_value());
    ASSERT_TRUE(t.insert("zz", "new").has_value());
    auto late = step(it, GetParam(), seen.size() + 1);
    ASSERT_TRUE(late.has_value());
    EXPECT_EQ((*late)->first, "zz");
}

TEST(IterTest, ViewsStayValidUntilTheNextStepWhileTheTreeChanges) {
    ScratchDir dir;
    Db db = open_db(db_config(dir.path()));
    const Tree& t = db.default_tree();
    const std::string long_value(100, 'x');
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(t.insert(fmt::format("k{:02}", i), long_value).has_value());
    TreeIter it = t.iter_from("k05");
    auto item = it.next_view();
    ASSERT_TRUE(item && *item);
    auto [key, value] = **item;
    // Rewrite the pair and its leaf (splits included) under the views.
    ASSERT_TRUE(t.insert("k05", std::string(100, 'y')).has_value());
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(t.insert(fmt::format("k05-{:02}", i), "new").has_value());
    ASSERT_TRUE(t.remove("k06").has_value());
    EXPECT_EQ(std::string(key.begin(), key.end()), "k05");
    EXPECT_EQ(std::string(value.begin(), value.end()), long_value);
}

// An iterator keeps the version of the leaf it reads, not a copy: the replaced version must
// outlive the reclamation of old versions while an iterator (moved or not) holds it, and go
// once the iterator has moved on or is gone. A stored value's shared count shows which.
TEST(IterTest, AHeldLeafOutlivesItsReplacementAndGoesWithItsIterator) {
    ScratchDir dir;
    Db db = open_db(db_config(dir.path()));
    const Tree& t = db.default_tree();
    const std::string old_value(100, 'o');
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(t.insert(fmt::format("k{:02}", i), old_value).has_value());
    auto got = t.get("k05");
    ASSERT_TRUE(got && *got);
    const IVec stored = std::move(**got);  // shares the buffer of the value stored for k05
    auto settle_to = [&](std::uint64_t want) { return settle_count_to(stored, want); };
    {
        TreeIter it = t.iter_from("k05");
        auto item = it.next_view();
        ASSERT_TRUE(item && *item);
        const auto value = (*item)->second;
        // Moves hand the held leaf on; a moved-from iterator holds nothing.
        TreeIter moved(std::move(it));
        it = t.iter_from("k30");
        ASSERT_TRUE(it.next_view().has_value());
        it = std::move(moved);
        moved = t.iter_from("k30");
        ASSERT_TRUE(moved.next_view().has_value());
        ASSERT_TRUE(t.insert("k05", std::string(100, 'n')).has_value());
        // Our copy and the held version: every other version with the old value is reclaimed.
        EXPECT_EQ(settle_to(2), 2u);
        EXPECT_EQ(std::string(value.begin(), value.end()), old_value);
        auto after = it.next_view();
        ASSERT_TRUE(after && *after);
        EXPECT_EQ(std::string((*after)->first.begin(), (*after)->first.end()), "k06");
    }
    EXPECT_EQ(settle_to(1), 1u);
}

// A delta's copy of a leaf takes over the shares of the entries it keeps (no count update per
// entry); a version held by an iterator takes its own back, so that it stays whole after the
// versions that took them over are gone.
TEST(IterTest, AHeldLeafKeepsTheEntriesALaterVersionTookOver) {
    ScratchDir dir;
    Db db = open_db(db_config(dir.path()));
    const Tree& t = db.default_tree();
    {
        Batch batch;  // one leaf of one fragment: the writes below are deltas
        for (int i = 0; i < 10; ++i)
            batch.insert(fmt::format("k{:02}", i), std::string(100, static_cast<char>('a' + i)));
        ASSERT_TRUE(t.apply_batch(batch).has_value());
    }
    auto got = t.get("k06");
    ASSERT_TRUE(got && *got);
    const IVec stored = std::move(**got);
    auto settle_to = [&](std::uint64_t want) { return settle_count_to(stored, want); };
    ASSERT_EQ(settle_to(2), 2u);  // ours and the leaf's
    {
        // Without reclamation, the version replaced by a delta keeps no share of the kept
        // entries: a copy that took shares would make it 3.
        EpochGuard guard;
        ASSERT_TRUE(t.insert("k07", std::string(100, 'x')).has_value());
        EXPECT_EQ(stored.use_count(), 2u);
    }
    {
        TreeIter it = t.iter_from("k05");
        auto item = it.next_view();
        ASSERT_TRUE(item && *item);
        // The held version takes its share back; the versions after it drop k06.
        ASSERT_TRUE(t.insert("k08", std::string(100, 'y')).has_value());
        ASSERT_TRUE(t.remove("k06").has_value());
        // Every version but the current one and the held one is reclaimed; ours and the held
        // version's remain.
        collect_rounds(50);
        EXPECT_EQ(stored.use_count(), 2u);
        auto next = it.next_view();
        ASSERT_TRUE(next && *next);
        EXPECT_EQ(std::string((*next)->first.begin(), (*next)->first.end()), "k06");
        EXPECT_EQ(std::string((*next)->second.begin(), (*next)->second.end()), std::string(100, 'g'));
    }
    EXPECT_EQ(settle_to(1), 1u);
    EXPECT_FALSE(t.get("k06")->has_value());
    EXPECT_EQ(**t.get("k07"), IVec(std::string(100, 'x')));
}

// A unit's few changes of one leaf go to it as one delta each, linked in one step, whose copy
// takes over the kept entries' shares: a version held by an iterator keeps every entry whole,
// the set value and the removed entry included, and every share is given back once it goes. The
// leaf's messages read back the same after a reopen.
TEST(IterTest, AHeldLeafKeepsItsEntriesWhenAUnitLinksSeveralChangesToIt) {
    ScratchDir dir;
    const Config config = db_config(dir.path());
    auto value_of = [](int i, char fill) { return std::string(100, static_cast<char>(fill + i)); };
    KvModel model;
    std::vector<IVec> stored;  // the values stored for k00..k09, shared with the leaf
    {
        Db db = open_db(config);
        const Tree& t = db.default_tree();
        {
            Batch batch;  // one leaf of one fragment
            for (int i = 0; i < 10; ++i) {
                model[fmt::format("k{:02}", i)] = value_of(i, 'a');
                batch.insert(fmt::format("k{:02}", i), value_of(i, 'a'));
            }
            ASSERT_TRUE(t.apply_batch(batch).has_value());
        }
        for (int i = 0; i < 10; ++i) stored.push_back(**t.get(fmt::format("k{:02}", i)));
        {
            TreeIter it = t.iter_from("k00");
            auto item = it.next_view();
            ASSERT_TRUE(item && *item);
            Batch changes;
            changes.insert("k02", value_of(2, 'A'));
            changes.remove("k04");
            changes.insert("k045", value_of(5, 'N'));
            ASSERT_TRUE(t.apply_batch(changes).has_value());
            model["k02"] = value_of(2, 'A');
            model.erase("k04");
            model["k045"] = value_of(5, 'N');
            {
                EpochGuard guard;
                const View leaf = *t.record()->view_for_key(iv("k02").bytes(), guard);
                EXPECT_EQ(leaf.node_view.read->cache_infos.size(), 4u) << "the leaf and one delta per change";
            }
            collect_rounds(50);
            // Ours, the held version's and, but for k02 and k04, the current version's.
            for (int i = 0; i < 10; ++i) EXPECT_EQ(stored[i].use_count(), i == 2 || i == 4 ? 2u : 3u) << i;
            for (int i = 1; i < 10; ++i) {
                auto next = it.next_view();
                ASSERT_TRUE(next && *next);
                EXPECT_EQ(std::string((*next)->first.begin(), (*next)->first.end()), fmt::format("k{:02}", i));
                EXPECT_EQ(std::string((*next)->second.begin(), (*next)->second.end()), value_of(i, 'a'));
            }
        }
        for (int i = 0; i < 10; ++i) EXPECT_EQ(settle_count_to(stored[i], i == 2 || i == 4 ? 1 : 2), i == 2 || i == 4 ? 1u : 2u) << i;
        EXPECT_EQ(contents(t), model);
    }
    Db db = open_db(config);
    EXPECT_EQ(contents(db.default_tree()), model);
}

// Scans that hold leaves while writers replace them by deltas read every value whole: each value
// is its key followed by one byte repeated, so a value freed under a held leaf and reused for
// another shows.
TEST(IterTest, ScansBesideDeltaWritersReadEveryValueWhole) {
    ScratchDir dir;
    Db db = open_db(db_config(dir.path()));
    const Tree& t = db.default_tree();
    auto value_of = [](const std::string& key, char fill) { return key + std::string(57, fill); };
    for (int i = 0; i < 48; ++i) {
        const std::string key = fmt::format("k{:02}", i);
        ASSERT_TRUE(t.insert(key, value_of(key, 'a')).has_value());
    }
    std::atomic<bool> stop{false};
    std::atomic<int> broken{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w)
        threads.emplace_back([&, w] {
            std::mt19937 rng(7 + w);
            for (int i = 0; i < 6000; ++i) {
                const std::string key = fmt::format("k{:02}", rng() % 48);
                if (rng() % 5 == 0) (void)t.remove(key);
                else (void)t.insert(key, value_of(key, static_cast<char>('a' + rng() % 26)));
            }
            stop = true;
        });
    for (int r = 0; r < 2; ++r)
        threads.emplace_back([&] {
            while (!stop) {
                TreeIter it = t.iter_all();
                while (auto item = it.next_view()) {
                    if (!*item) {
                        ++broken;
                        break;
                    }
                    const std::string key((*item)->first.begin(), (*item)->first.end());
                    const auto value = (*item)->second;
                    // Slow the step down, so that writers replace the held leaf meanwhile.
                    std::this_thread::yield();
                    if (value.size() != 60 || std::string(value.begin(), value.end()) != value_of(key, value[3]))
                        ++broken;
                }
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(broken.load(), 0);
}

// A value step reads no key but in the leaf the range's end falls in, and a step that reaches a
// leaf from its lower bound starts at its first entry without searching its keys. From and to
// every stored key, every gap and every leaf bound (some leaves' lower bounds are stored keys),
// with either kind of bound, value steps, view steps and the two in turn give the stored values
// of the range.
TEST(IterTest, ValueAndViewStepsGiveTheRangesValuesWhereverItsEndsFall) {
    ScratchDir dir;
    Db db = open_db(db_config(dir.path()));
    const Tree& t = db.default_tree();
    // Long keys with a common start (leaves keep them after their prefix, in blocks of their
    // own), and some of the starts themselves, where leaves split.
    const auto key = [](int i) { return fmt::format("edge/{:04}/{}", i, std::string(30, 'x')); };
    const auto start = [](int i) { return fmt::format("edge/{:04}", i); };
    std::map<std::string, std::string> stored;
    for (int i = 0; i < 600; i += 2) {
        stored[key(i)] = "value of " + key(i);
        if (i % 3 == 0) stored[start(i)] = "value of " + start(i);
    }
    for (const auto& [k, v] : stored) ASSERT_TRUE(t.insert(k, v).has_value());
    // Runs of pairs (of at most 1, 3 or many pairs, and in turn with view steps) and of values:
    // every pair's full key is the run's prefix and its stored key, and its value names it.
    enum class Mode { Views, Values, Mixed, Runs1, Runs3, RunsMixed, RunsAll, ValueRuns };
    const auto run_values = [](TreeIter& it, Mode mode, std::vector<std::string>& out) {
        const std::size_t most = mode == Mode::Runs1 ? 1 : mode == Mode::Runs3 || mode == Mode::RunsMixed ? 3 : 1000;
        auto run = it.next_run(most, mode == Mode::ValueRuns ? TreeIter::RunOf::Values : TreeIter::RunOf::Pairs);
        if (!run) return false;
        EXPECT_TRUE(run->has_value());
        const TreeIter::Run& got = **run;
        EXPECT_GE(got.values.size(), 1u);
        EXPECT_LE(got.values.size(), most);
        EXPECT_EQ(got.keys.size(), got.values.size());
        for (std::size_t i = 0; i < got.values.size(); ++i) {
            out.push_back(str(got.values[i]));
            if (mode != Mode::ValueRuns) {
                EXPECT_EQ("value of " + std::string(got.prefix.begin(), got.prefix.end()) + str(got.keys[i]), out.back());
            }
        }
        return true;
    };
    const auto values_of = [&](TreeIter it, Mode mode) {
        std::vector<std::string> out;
        for (;;) {
            if (mode >= Mode::Runs1 && (mode != Mode::RunsMixed || out.size() % 2 == 0)) {
                if (!run_values(it, mode, out)) break;
                continue;
            }
            std::span<const std::uint8_t> value;
            if (mode == Mode::Views || mode == Mode::RunsMixed || (mode == Mode::Mixed && out.size() % 2 == 1)) {
                auto item = it.next_view();
                if (!item) break;
                EXPECT_TRUE(item->has_value());
                value = (*item)->second;
            } else {
                auto item = it.next_value();
                if (!item) break;
                EXPECT_TRUE(item->has_value());
                value = **item;
            }
            out.emplace_back(value.begin(), value.end());
        }
        return out;
    };
    std::vector<std::string> bounds;
    for (int i = 0; i <= 600; ++i) {
        bounds.push_back(key(i));
        bounds.push_back(start(i));
    }
    std::sort(bounds.begin(), bounds.end());
    const auto check = [&](const Bound& lo, const Bound& hi) {
        std::vector<std::string> want;
        auto it = lo.kind == Bound::Kind::Included ? stored.lower_bound(str(lo.key)) : stored.upper_bound(str(lo.key));
        const auto end = hi.kind == Bound::Kind::Unbounded ? stored.end()
                         : hi.kind == Bound::Kind::Included ? stored.upper_bound(str(hi.key))
                                                            : stored.lower_bound(str(hi.key));
        // An upper bound below the lower one gives nothing.
        for (; it != stored.end() && it != end && (end == stored.end() || it->first < end->first); ++it) {
            want.push_back(it->second);
        }
        for (const Mode mode : {Mode::Views, Mode::Values, Mode::Mixed, Mode::Runs1, Mode::Runs3, Mode::RunsMixed,
                                Mode::RunsAll, Mode::ValueRuns}) {
            EXPECT_EQ(values_of(t.range(lo, hi), mode), want) << lo.debug() << " .. " << hi.debug();
        }
    };
    for (std::size_t from = 0; from < bounds.size(); ++from) {
        for (const Bound& lo : {Bound::included(bounds[from]), Bound::excluded(bounds[from])}) {
            check(lo, Bound::unbounded());
            for (const std::size_t length : {0, 1, 2, 51, 193}) {
                const std::string& to = bounds[std::min(from + length, bounds.size() - 1)];
                check(lo, Bound::included(to));
                check(lo, Bound::excluded(to));
            }
        }
    }
}

// Scans read a leaf from the copy of its keys and values that the first scan of its record
// makes: after writes replace records, later scans must see the leaves as they are now, full
// keys (the leaves keep them after a common prefix) and values of every length, including
// leaves whose entries are too large for a copy. View and value steps against a model, round
// after round of overwrites, removals and inserts.
TEST(IterTest, ScansAfterWritesReadTheLeavesAsTheyAreNow) {
    ScratchDir dir;
    Db db = open_db(db_config(dir.path()));
    const Tree& t = db.default_tree();
    const auto key = [](int i) { return fmt::format("adj/{:05}/{}", i, std::string(i % 7 * 5, 'k')); };
    const auto value = [](int i, int round) {
        const std::size_t lengths[] = {0, 3, 21, 23, 90, 1500};
        return std::string(lengths[(i + round) % 6], static_cast<char>('a' + round));
    };
    std::map<std::string, std::string> stored;
    for (int i = 0; i < 900; ++i) {
        stored[key(i)] = value(i, 0);
        ASSERT_TRUE(t.insert(key(i), stored[key(i)]).has_value());
    }
    const auto text = [](std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); };
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    for (int round = 1; round <= 4; ++round) {
        for (int pass = 0; pass < 2; ++pass) {  // the first pass makes the copies, the second reads them
            Pairs views;
            TreeIter it = t.iter_all();
            while (auto item = it.next_view()) {
                ASSERT_TRUE(item->has_value());
                views.emplace_back(text((*item)->first), text((*item)->second));
            }
            EXPECT_EQ(views, Pairs(stored.begin(), stored.end()))
                << "round " << round << " pass " << pass;
            std::vector<std::string> values;
            TreeIter by_value = t.iter_prefix(ByteView(std::string_view("adj/")));
            while (auto item = by_value.next_value()) {
                ASSERT_TRUE(item->has_value());
                values.push_back(text(**item));
            }
            std::vector<std::string> want;
            for (const auto& [k, v] : stored) want.push_back(v);
            EXPECT_EQ(values, want) << "round " << round << " pass " << pass;
        }
        for (int i = round; i < 900 + 40 * round; i += 3) {
            if (i % 5 == 0 && i < 900) {
                stored.erase(key(i));
                ASSERT_TRUE(t.remove(key(i)).has_value());
            } else {
                stored[key(i)] = value(i, round);
                ASSERT_TRUE(t.insert(key(i), stored[key(i)]).has_value());
            }
        }
    }
}

// A scan steps from a leaf to its right sibling through the page table, not the page cache: a
// sibling that was paged out meanwhile must still be pulled back, and a leaf the scan holds
// must stay readable when its page goes out under it. Every other leaf (and then the others)
// is paged out between the steps of owned, view and value scans, whose values must be those
// stored, in key order.
TEST(IterTest, ScansReadLeavesPagedOutBeforeOrWhileTheyStep) {
    ScratchDir dir;
    Db db = open_db(db_config(dir.path()));
    const Tree& t = db.default_tree();
    std::map<std::string, std::string> stored;
    for (int i = 0; i < 1500; ++i) {
        // Short values inline, long ones in blocks of their own.
        stored[fmt::format("key/{:05}", i)] = i % 3 == 0 ? std::string(30 + i % 40, static_cast<char>('a' + i % 26))
                                                          : fmt::format("v{}", i);
    }
    for (const auto& [k, v] : stored) ASSERT_TRUE(t.insert(k, v).has_value());
    std::vector<std::string> want;
    for (const auto& [k, v] : stored) want.push_back(v);
    PageCache& cache = t.record()->pagecache();
    // Pages out the resident leaves whose rank among them has `parity`.
    const auto page_out_leaves = [&](int parity) {
        EpochGuard guard;
        std::vector<PageId> leaves;
        for (PageId pid = 0; pid < (PageId{1} << PageTable::NODE_BITS); ++pid) {
            const PageSlot* slot = cache.table().find(pid);
            const Page* page = slot ? slot->load(std::memory_order_acquire) : nullptr;
            if (page && page->update && page->update->is_node() && std::get<TreeNode>(page->update->v).is_leaf())
                leaves.push_back(pid);
        }
        std::vector<PageId> out;
        for (std::size_t i = 0; i < leaves.size(); ++i)
            if (static_cast<int>(i % 2) == parity) out.push_back(leaves[i]);
        EXPECT_TRUE(cache.page_out(out, guard).has_value());
        return leaves.size();
    };
    ASSERT_GT(page_out_leaves(2), 20u);  // pages nothing out: enough leaves to step between
    enum class Mode { Owned, Views, Values };
    for (const Mode mode : {Mode::Owned, Mode::Views, Mode::Values}) {
        for (const int when : {0, 1}) {  // paged out before the scan, or while it runs
            if (when == 0) page_out_leaves(0);
            TreeIter it = t.iter_all();
            std::vector<std::string> got;
            for (;;) {
                if (when == 1 && got.size() % 97 == 5) page_out_leaves(got.size() % 2);
                std::string value;
                if (mode == Mode::Owned) {
                    auto item = it.next();
                    if (!item) break;
                    ASSERT_TRUE(item->has_value()) << item->error().to_string();
                    value = str((*item)->second);
                } else if (mode == Mode::Views) {
                    auto item = it.next_view();
                    if (!item) break;
                    ASSERT_TRUE(item->has_value()) << item->error().to_string();
                    value.assign((*item)->second.begin(), (*item)->second.end());
                } else {
                    auto item = it.next_value();
                    if (!item) break;
                    ASSERT_TRUE(item->has_value()) << item->error().to_string();
                    value.assign((**item).begin(), (**item).end());
                }
                got.push_back(std::move(value));
            }
            EXPECT_EQ(got, want) << "mode " << static_cast<int>(mode) << ", paged out " << (when == 0 ? "before" : "while");
        }
    }
}

// A batch of another thread waits for a ReadScope while its scan stands still, and lands
// inside the scope once the scan has reached more leaves than the scope holds the gate for;
// a scope begun inside another one never lets it in before the outer one ends.
TEST(IterTest, ABatchWaitsForAReadScopeOnlyUntilItsScanReachesMoreLeaves) {
    for (const bool nested : {false, true}) {
        SCOPED_TRACE(nested ? "inside an outer scope" : "alone");
        ScratchDir dir;
        Db db = open_db(db_config(dir.path()));
        const Tree& t = db.default_tree();
        // 3000 keys fill far more than 2 * kLeavesPerEntry leaves of 17 entries at most.
        for (int i = 0; i < 3000; ++i) ASSERT_TRUE(t.insert(fmt::format("k{:04}", i), "v").has_value());
        std::atomic<bool> applied = false;
        std::thread writer;
        {
            std::optional<ReadScope> outer;
            if (nested) outer.emplace();
            ReadScope scope;
            writer = std::thread([&] {
                Batch b;
                b.remove("k0000");
                b.insert("k9999", "v");
                ASSERT_TRUE(t.apply_batch(b).has_value());
                applied = true;
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_FALSE(applied.load());
            // A scan lets the waiting batch in as it reaches more leaves. On a loaded machine the
            // writer may reach its wait only after a scan has passed, so alone the scans go on
            // until the batch has landed (up to two minutes, a bound for hangs only); inside an
            // outer scope one scan shows that none lets it in.
            for (int scans = 0; scans == 0 || (!nested && !applied.load() && scans < 12'000); ++scans) {
                std::size_t seen = 0;
                TreeIter it = t.iter_all();
                while (auto item = it.next_value()) {
                    ASSERT_TRUE(*item);
                    ++seen;
                }
                EXPECT_GE(seen, 3000u);
                EXPECT_LE(seen, 3001u);
                if (!nested && !applied.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            EXPECT_EQ(applied.load(), !nested);
        }
        writer.join();
        EXPECT_TRUE(applied.load());
        const auto after = contents(t);
        EXPECT_EQ(after.count("k0000"), 0u);
        EXPECT_EQ(after.count("k9999"), 1u);
    }
}

TEST(IterTest, ClearEmptiesTheTree) {
    ScratchDir dir;
    Db db = open_db(db_config(dir.path()));
    const Tree& t = db.default_tree();
    ASSERT_TRUE(t.clear().has_value());
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(t.insert(fmt::format("{:04}", i), "v").has_value());
    ASSERT_TRUE(t.clear().has_value());
    EXPECT_FALSE(t.iter_all().next().has_value());
}

TEST_P(IterSteps, AscendingWithoutDuplicatesDuringConcurrentSplits) {
    ScratchDir dir;
    Db db = open_db(db_config(dir.path()));
    const Tree& t = db.default_tree();
    // Even keys are there from the start; writers add odd keys, splitting leaves as they go.
    for (int i = 0; i < 4000; i += 2) ASSERT_TRUE(t.insert(fmt::format("{:05}", i), "e").has_value());
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 1 + 2 * w; i < 4000 && !stop; i += 6)
                ASSERT_TRUE(t.insert(fmt::format("{:05}", i), "o").has_value());
        });
    }
    for (int round = 0; round < 20; ++round) {
        std::string last;
        bool first = true;
        std::size_t evens = 0;
        auto it = t.iter_all();
        std::size_t count = 0;
        while (auto item = step(it, GetParam(), count++)) {
            ASSERT_TRUE(item->has_value());
            std::string k = (*item)->first;
            ASSERT_EQ((*item)->second, std::stoi(k) % 2 == 0 ? "e" : "o");
            ASSERT_TRUE(first || last < k) << last << " then " << k;
            first = false;
            last = k;
            if (std::stoi(k) % 2 == 0) ++evens;
        }
        EXPECT_EQ(evens, 2000u);
    }
    stop = true;
    for (auto& w : writers) w.join();
}

TEST_P(IterSteps, LongScansOverManyIndexesWhileLeavesMergeAndSplit) {
    ScratchDir dir;
    Db db = open_db(db_config(dir.path()));
    const Tree& t = db.default_tree();
    // Enough leaves for several indexes above them. Every fourth key stays; a writer removes
    // the others block by block (the leaves there merge) and puts them back (they split again).
    constexpr int kKeys = 12000;
    constexpr int kBlock = 600;
    const std::string value(40, 'v');  // long enough to live in a shared buffer
    for (int i = 0; i < kKeys; ++i) ASSERT_TRUE(t.insert(fmt::format("{:06}", i), value).has_value());
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int round = 0; !stop; ++round) {
            const int from = (round * 7 % (kKeys / kBlock)) * kBlock;
            for (int i = from; i < from + kBlock; ++i)
                if (i % 4 != 0) {
                    ASSERT_TRUE(t.remove(fmt::format("{:06}", i)).has_value());
                }
            for (int i = from; i < from + kBlock; ++i)
                if (i % 4 != 0) {
                    ASSERT_TRUE(t.insert(fmt::format("{:06}", i), value).has_value());
                }
        }
    });
    for (int round = 0; round < 4; ++round) {
        std::string last;
        std::size_t kept = 0, count = 0;
        auto it = t.iter_all();
        while (auto item = step(it, GetParam(), count++)) {
            ASSERT_TRUE(item->has_value());
            const std::string& k = (*item)->first;
            ASSERT_EQ((*item)->second, value);
            ASSERT_TRUE(last < k) << last << " then " << k;
            last = k;
            if (std::stoi(k) % 4 == 0) ++kept;
        }
        EXPECT_EQ(kept, static_cast<std::size_t>(kKeys / 4));
    }
    stop = true;
    writer.join();
}

INSTANTIATE_TEST_SUITE_P(Steps, IterSteps, ::testing::Values(Steps::Owned, Steps::Views, Steps::Alternating, Steps::Runs),
                         StepName{});

}  // namespace
}  // namespace kiln
