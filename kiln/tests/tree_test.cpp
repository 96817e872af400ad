// Trees: page ids of a fresh database, point operations and their edge cases, splits, root
// hoists and merges checked against a std::map model, concurrent writers on disjoint ranges,
// and concurrent read-modify-writes of one key; closing after concurrent writers leaves no
// replaced record waiting to be freed, and an operation waiting for a batch holds no frees back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "concurrency_control.hpp"
#include "db_harness.hpp"
#include "grouped_writes_harness.hpp"
#include "meta.hpp"
#include "pagecache/page_cache.hpp"
#include "tree.hpp"

namespace kiln {
namespace {

using namespace kiln::testing;

TEST(TreeTest, FreshDatabaseHasTheDocumentedPageIds) {
    ScratchDir dir;
    Db db = open_db(db_config(dir.path()));
    EXPECT_EQ(db.default_tree().record()->root(), 3u);
    EXPECT_EQ(str(db.default_tree().name()), "__kiln__default");
    Tree t = *db.open_tree("t1");
    EXPECT_EQ(t.record()->root(), 5u);
    EpochGuard guard;
    auto leaf = t.record()->view_for_key(IVec("x").bytes(), guard);
    ASSERT_TRUE(leaf.has_value());
    EXPECT_EQ(leaf->pid, 4u);
    // The same name gives a handle on the same record.
    EXPECT_EQ(*db.open_tree("t1"), t);
}

TEST(TreeTest, PointOperationEdgeCases) {
    ScratchDir dir;
    Db db = open_db(db_config(dir.path()));
    const Tree& t = db.default_tree();
    auto& iobufs = t.record()->pagecache().log().iobufs();

    EXPECT_EQ(*t.get("never"), std::nullopt);
    EXPECT_EQ(*t.insert("k", "v1"), std::nullopt);
    EXPECT_EQ(str(**t.insert("k", "v2")), "v1");

    // Writing the stored value again, and removing an absent key, append nothing to the log.
    Lsn before = iobufs.max_reserved_lsn();
    EXPECT_EQ(str(**t.insert("k", "v2")), "v2");
    EXPECT_EQ(*t.remove("absent"), std::nullopt);
    EXPECT_EQ(iobufs.max_reserved_lsn(), before);

    EXPECT_EQ(str(**t.remove("k")), "v2");
    EXPECT_EQ(*t.get("k"), std::nullopt);

    // The empty key, and a value just past the inline capacity.
    const std::string long_value(23, 'x');
    EXPECT_EQ(*t.insert("", long_value), std::nullopt);
    EXPECT_EQ(str(**t.get("")), long_value);
    EXPECT_FALSE((*t.get(""))->is_inline());

    // update_value on an absent key returning nothing returns nothing and appends a Del.
    before = iobufs.max_reserved_lsn();
    auto r = t.update_value("nope", [](const std::optional<IVec>&) { return std::optional<IVec>{}; });
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, std::nullopt);
    EXPECT_GT(iobufs.max_reserved_lsn(), before);

    // update_value returns the value its function was last given, not the one it wrote.
    ASSERT_TRUE(t.insert("c", "1").has_value());
    auto prev = t.update_value("c", [](const std::optional<IVec>& cur) {
        return std::optional<IVec>(IVec(std::string(cur->view()) + "2"));
    });
    EXPECT_EQ(str(**prev), "1");
    EXPECT_EQ(str(**t.get("c")), "12");
}

TEST(TreeTest, MissingTreeAndCrossDatabaseErrorsHaveTheirTexts) {
    ScratchDir dir;
    Db db = open_db(db_config(dir.path()));
    EpochGuard guard;
    auto missing = meta::pid_for_name(db.default_tree().record()->pagecache(), IVec("abc"), guard);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().to_string(), "Collection [97, 98, 99] does not exist");
}

// A random workload against a std::map: inserts, overwrites, removes, and phases of mass
// deletion that shrink the tree through merges after it grew through splits and hoists.
void run_model(Db& db, const Tree& t, int ops, std::uint64_t seed, KvModel& model) {
    std::mt19937_64 rng(seed);
    for (int i = 0; i < ops; ++i) {
        const int phase = (i / 5000) % 3;  // 0, 1: grow; 2: mostly delete
        std::string key = fmt::format("k{:06}", rng() % 20000);
        const auto dice = rng() % 100;
        if (phase == 2 ? dice < 85 : dice < 25) {
            auto r = t.remove(key);
            ASSERT_TRUE(r.has_value());
            auto it = model.find(key);
            ASSERT_EQ(r->has_value(), it != model.end()) << key;
            if (it != model.end()) {
                ASSERT_EQ(str(**r), it->second);
                model.erase(it);
            }
        } else if (dice < 90) {
            std::string value = fmt::format("v{}-{}", i, std::string(rng() % 40, 'p'));
            auto r = t.insert(key, value);
            ASSERT_TRUE(r.has_value());
            auto it = model.find(key);
            ASSERT_EQ(r->has_value(), it != model.end());
            model[key] = value;
        } else {
            auto r = t.get(key);
            ASSERT_TRUE(r.has_value());
            auto it = model.find(key);
            ASSERT_EQ(r->has_value(), it != model.end()) << key;
            if (it != model.end()) {
                ASSERT_EQ(str(**r), it->second);
            }
        }
        if (i % 25000 == 24999) {
            ASSERT_EQ(contents(t), model);
        }
    }
    (void)db;
}

// Once a failed write has made the engine refuse writes, reads still answer: a walk that would
// complete a split (a leaf left too full by the last insert, a parent not yet naming its split
// children) or start a merge reads past it instead, and only writes fail.
TEST(TreeTest, ReadsAnswerAfterTheEngineRefusesWrites) {
    for (const int keys : {17, 2000}) {
        SCOPED_TRACE(keys);
        ScratchDir dir;
        Db db = open_db(db_config(dir.path()));
        Tree t = *db.open_tree("t");
        KvModel model;
        for (int i = 0; i < keys; ++i) {
            const std::string k = fmt::format("key{:06}", i);
            ASSERT_TRUE(t.insert(k, "v").has_value());
            model[k] = "v";
        }
        db.config()->global_error->record(Error::io_errno(EFBIG));
        for (const auto& [k, v] : model) {
            auto got = t.get(k);
            ASSERT_TRUE(got.has_value()) << k << ": " << got.error().to_string();
            ASSERT_TRUE(got->has_value()) << k;
            EXPECT_EQ(str(**got), v);
        }
        EXPECT_EQ(contents(t), model);
        EXPECT_FALSE(t.insert("later", "v").has_value());
    }
}

std::size_t leaf_count(const Tree& t) {
    std::size_t n = 0;
    auto it = t.record();
    EpochGuard guard;
    auto view = it->view_for_key(std::span<const std::uint8_t>(), guard);
    if (!view) return 0;
    std::optional<PageId> next = view->pid;
    while (next) {
        auto v = it->view_for_pid(*next, guard);
        if (!v || !*v) break;
        ++n;
        next = (*v)->node().next;
    }
    return n;
}

TEST(TreeTest, RandomOperationsMatchAModelAcrossSplitsMergesAndReopen) {
    ScratchDir dir;
    KvModel model;
    auto config = db_config(dir.path());
    {
        Db db = open_db(config);
        Tree t = *db.open_tree("model");
        run_model(db, t, 30000, 7, model);
        EXPECT_NE(t.record()->root(), 5u) << "the root was never hoisted";
        // Mass delete down to a handful of keys: the leaves merge away.
        const std::size_t leaves_before = leaf_count(t);
        int kept = 0;
        for (auto it = model.begin(); it != model.end();) {
            if (kept++ % 50 == 0) {
                ++it;
                continue;
            }
            ASSERT_TRUE(t.remove(it->first).has_value());
            it = model.erase(it);
        }
        // Walks that pass underfull leaves merge them.
        for (const auto& [k, v] : model) ASSERT_EQ(str(**t.get(k)), v);
        EXPECT_EQ(contents(t), model);
        EXPECT_LT(leaf_count(t), leaves_before / 4);
    }
    Db db = open_db(config);
    EXPECT_EQ(contents(*db.open_tree("model")), model);
}

// A page read back from the log decodes its fragments' keys and values into one shared block:
// over a tree that went through splits, merges, deltas and large values in blob files, with a
// cache small enough that most reads pull their page back, every page read back equals its
// fragments read one by one and applied in turn, and iteration gives the model. The long keys and
// values of a page whose fragments all lie in the data file are parts of shared blocks, all of
// them of one block with one count, the page's alone, when the fragments' bytes fit a block.
TEST(TreeTest, PagesReadBackEqualTheirFragmentsAppliedOneByOne) {
    ScratchDir dir;
    auto config = db_config(dir.path());
    config.cache_capacity(1 << 16);
    Db db = open_db(config);
    Tree t = *db.open_tree("read-back");
    KvModel model;
    std::mt19937_64 rng(92);
    for (int op = 0; op < 8000; ++op) {
        // Long keys too, so that separators and keys are parts of the block as well as values.
        const std::string key = fmt::format("key-{:04}{}", rng() % 2500, std::string(rng() % 3 == 0 ? 20 : 0, 'k'));
        if (rng() % 5 == 0 || (op > 6000 && rng() % 2 == 0)) {
            ASSERT_TRUE(t.remove(key).has_value());
            model.erase(key);
            continue;
        }
        std::string value(rng() % 97 == 0 ? 1500 : rng() % 120, static_cast<char>('a' + rng() % 26));
        ASSERT_TRUE(t.insert(key, value).has_value());
        model[key] = value;
    }
    ASSERT_EQ(contents(t), model);
    ASSERT_TRUE(db.flush().has_value());
    PageCache& pc = t.record()->pagecache();
    std::size_t compared = 0, shared = 0;
    for (PageId pid = 2; pid < pc.next_fresh_pid(); ++pid) {
        SCOPED_TRACE(pid);
        EpochGuard guard;
        const Page* record = pc.table().traverse(pid).load();
        if (!record || record->cache_infos.empty() || (record->update && !record->update->is_node())) continue;
        std::optional<TreeNode> expected;
        bool in_blob = false;
        for (const CacheInfo& ci : record->cache_infos) {
            auto fragment = pc.pull(pid, ci.lsn, ci.pointer, ci.log_size);
            ASSERT_TRUE(fragment.has_value()) << fragment.error().to_string();
            in_blob |= ci.pointer.is_blob();
            if (!expected) expected = std::get<TreeNode>(std::move(fragment->v));
            else expected->apply(std::get<Link>(fragment->v));
        }
        ASSERT_TRUE(pc.page_out({pid}, guard).has_value());
        auto back = pc.get(pid, guard);
        ASSERT_TRUE(back.has_value() && back->has_value());
        const TreeNode& node = (*back)->as_node();
        EXPECT_EQ(node, *expected);
        ++compared;
        if (in_blob) continue;
        std::vector<const IVec*> long_handles;
        for (const IVec* v : {&node.lo, &node.hi}) long_handles.push_back(v);
        for (const IVec& k : node.keys()) long_handles.push_back(&k);
        if (node.is_leaf())
            for (const IVec& v : node.leaf().values) long_handles.push_back(&v);
        std::erase_if(long_handles, [](const IVec* v) { return v->is_inline(); });
        const std::size_t long_count = long_handles.size();
        for (const IVec* v : long_handles) EXPECT_EQ(v->is_block_part(), v->size() <= SharedBlock::MAX_CAPACITY);
        // A page whose fragments fit a block keeps every long string in one.
        if (record->log_size() <= SharedBlock::MAX_CAPACITY) {
            for (const IVec* v : long_handles) EXPECT_EQ(v->use_count(), long_count);
            shared += long_count > 0;
        }
    }
    EXPECT_GT(compared, 100u);
    EXPECT_GT(shared, 100u);
    EXPECT_EQ(contents(t), model);
}

// A split's separator reaches the parent with others in one replace: until then walks reach
// the new node through its left sibling. What is pending stays bounded, repeated reads and
// installing leave no node unnamed, and a directory image taken while separators were pending
// (what a crash leaves) opens with every flushed key, and its walks name the nodes again.
TEST(TreeTest, ParentSeparatorsAddedInGroupsStayBoundedAndSurviveACrashImage) {
    ScratchDir dir, image;
    KvModel model;
    // Segments large enough that no node goes to a blob file.
    constexpr std::uint64_t kSegment = 1 << 20;
    Db db = open_db(db_config(dir.path(), kSegment));
    Tree t = *db.open_tree("g");
    std::mt19937_64 rng(11);
    for (int i = 0; i < 40000; ++i) {
        std::string key = fmt::format("{:016x}", rng());
        std::string value(rng() % 120, 'v');
        ASSERT_TRUE(t.insert(key, value).has_value());
        model[key] = value;
        if (i % 5000 == 4999) {
            auto unnamed = grouped::unnamed_nodes(t);
            ASSERT_LE(unnamed.nodes, unnamed.indexes * TreeRecord::kPendingPerParent) << i;
            ASSERT_EQ(grouped::shape_fault(t), "") << i;
        }
    }
    ASSERT_GT(grouped::unnamed_nodes(t).nodes, 0u) << "no separator was pending";
    ASSERT_TRUE(db.flush().has_value());
    std::filesystem::copy(dir.path(), image.path(), std::filesystem::copy_options::recursive);
    auto name_all = [](const Tree& tree, const KvModel& want) {
        // Walks note the nodes they reach through a left sibling, and a node reached so again
        // and again is named by reads alone: an index with fewer nodes pending than a group
        // would otherwise send every read below them through the sibling for good.
        for (std::size_t pass = 0; pass < TreeRecord::kPendingPerParent; ++pass)
            for (const auto& [k, v] : want) ASSERT_EQ((*tree.get(k))->view(), v);
        EXPECT_EQ(grouped::unnamed_nodes(tree).nodes, 0u);
        EpochGuard guard;
        ASSERT_TRUE(tree.record()->install_all_pending(guard).has_value());
        EXPECT_EQ(grouped::unnamed_nodes(tree).nodes, 0u);
        EXPECT_EQ(grouped::shape_fault(tree), "");
    };
    name_all(t, model);
    Db copy = open_db(db_config(image.path(), kSegment));
    Tree restored = *copy.open_tree("g");
    EXPECT_GT(grouped::unnamed_nodes(restored).nodes, 0u);
    name_all(restored, model);
    EXPECT_EQ(contents(restored), model);
}

TEST(TreeTest, SmallKeysAppendedBesideLargeValuesMatchAModelThroughRemovalAndReopen) {
    // Large values split off into leaves of their own (which are not merged back): the tree must
    // stay whole through appends beside them, rewrites of them, and removal of everything.
    ScratchDir dir;
    KvModel model;
    auto config = db_config(dir.path());
    {
        Db db = open_db(config);
        Tree t = *db.open_tree("large");
        std::mt19937_64 rng(5);
        for (int round = 0; round < 4; ++round) {
            for (int v = 0; v < 5; ++v) {
                std::string key = fmt::format("z{}", v);
                std::string value(20'000 + rng() % 30'000, static_cast<char>('a' + round));
                ASSERT_TRUE(t.insert(key, value).has_value());
                model[key] = value;
            }
            for (int i = 0; i < 600; ++i) {
                std::string key = fmt::format("k{:05}", round * 600 + i);
                ASSERT_TRUE(t.insert(key, "s").has_value());
                model[key] = "s";
            }
            ASSERT_EQ(contents(t), model);
        }
        for (auto it = model.begin(); it != model.end();) {
            if (it->first[0] == 'z' && it->first != "z2") {
                ++it;
                continue;
            }
            ASSERT_TRUE(t.remove(it->first).has_value());
            it = model.erase(it);
        }
        for (const auto& [k, v] : model) ASSERT_EQ(str(**t.get(k)), v);
        EXPECT_EQ(contents(t), model);
    }
    Db db = open_db(config);
    EXPECT_EQ(contents(*db.open_tree("large")), model);
}

TEST(TreeTest, FourThreadsOnDisjointRangesMatchTheirModels) {
    ScratchDir dir;
    auto config = db_config(dir.path());
    std::vector<KvModel> models(4);
    {
        Db db = open_db(config);
        Tree t = *db.open_tree("shared");
        std::vector<std::thread> threads;
        for (int th = 0; th < 4; ++th) {
            threads.emplace_back([&, th] {
                std::mt19937_64 rng(100 + th);
                KvModel& model = models[th];
                for (int i = 0; i < 8000; ++i) {
                    std::string key = fmt::format("{}:{:05}", th, rng() % 3000);
                    if (rng() % 3 == 0) {
                        ASSERT_TRUE(t.remove(key).has_value());
                        model.erase(key);
                    } else {
                        std::string value = fmt::format("{}", rng());
                        ASSERT_TRUE(t.insert(key, value).has_value());
                        model[key] = value;
                    }
                }
            });
        }
        for (auto& th : threads) th.join();
        KvModel all;
        for (auto& m : models) all.insert(m.begin(), m.end());
        EXPECT_EQ(contents(t), all);
    }
    // With no thread pinned any more, closing freed every record the writers replaced: none
    // waits for a guard that may never come.
    EXPECT_EQ(epoch::pending(), 0u);
    KvModel all;
    for (auto& m : models) all.insert(m.begin(), m.end());
    Db db = open_db(config);
    EXPECT_EQ(contents(*db.open_tree("shared")), all);
}

// Writers racing for one leaf lose compare-and-swaps: a delta's copy that aliased the entries of
// a version it could not replace takes shares of its own before it is retried or dropped. The
// count of a value no writer touches ends where it began, and every value reads back.
TEST(TreeTest, WritersRacingForOneLeafKeepTheSharesOfItsOtherValues) {
    ScratchDir dir;
    Db db = open_db(db_config(dir.path()));
    const Tree& t = db.default_tree();
    const std::string kept(100, 'k');
    ASSERT_TRUE(t.insert("m", kept).has_value());
    auto got = t.get("m");
    ASSERT_TRUE(got && *got);
    const IVec stored = std::move(**got);
    std::vector<std::thread> threads;
    std::vector<KvModel> models(4);
    for (int th = 0; th < 4; ++th) {
        threads.emplace_back([&, th] {
            std::mt19937_64 rng(300 + th);
            for (int i = 0; i < 3000; ++i) {
                // Six keys per thread around "m": a leaf or two that every thread writes.
                std::string key = fmt::format("{}{}", rng() % 2 == 0 ? "l" : "n", th * 6 + rng() % 6);
                if (rng() % 4 == 0) {
                    ASSERT_TRUE(t.remove(key).has_value());
                    models[th].erase(key);
                } else {
                    std::string value = fmt::format("{:0>90}", rng());
                    ASSERT_TRUE(t.insert(key, value).has_value());
                    models[th][key] = value;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    KvModel all{{"m", kept}};
    for (auto& m : models) all.insert(m.begin(), m.end());
    EXPECT_EQ(contents(t), all);
    for (int i = 0; i < 2000 && stored.use_count() != 2; ++i) {
        epoch::collect();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(stored.use_count(), 2u);  // ours and the leaf's
}

TEST(TreeTest, ConcurrentUpdateValueAppendsLoseNothing) {
    ScratchDir dir;
    Db db = open_db(db_config(dir.path()));
    const Tree& t = db.default_tree();
    ASSERT_TRUE(t.insert("counter", "").has_value());
    std::vector<std::thread> threads;
    for (int th = 0; th < 8; ++th) {
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                auto r = t.update_value("counter", [](const std::optional<IVec>& cur) {
                    std::string s = cur ? std::string(cur->view()) : std::string();
                    s.push_back('x');
                    return std::optional<IVec>(IVec(s));
                });
                ASSERT_TRUE(r.has_value());
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ((*t.get("counter"))->size(), 800u);
}

// Gets copy a leaf's entries after its page record on its first read, and search the copy
// from then on: readers that race for a record just written by another thread must each see
// either the node's arrays or a whole copy, and every value they read is one written for the
// key.
TEST(TreeTest, ReadersRacingForFreshLeavesReadOnlyWrittenValues) {
    ScratchDir dir;
    Db db = open_db(db_config(dir.path()));
    const Tree& t = db.default_tree();
    constexpr int kKeys = 40;
    auto key = [](int k) { return fmt::format("key{:03}", k); };
    auto value = [](int k, int round) { return fmt::format("{:03}-{:04}-{}", k, round, std::string(40, 'v')); };
    for (int k = 0; k < kKeys; ++k) ASSERT_TRUE(t.insert(key(k), value(k, 0)).has_value());
    constexpr int kRounds = 150;
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&, r] {
            for (int i = 0; !done.load(std::memory_order_relaxed); ++i) {
                const int k = (i * 7 + r) % kKeys;
                auto got = t.get(key(k));
                if (!got || !*got) {
                    ++wrong;
                    continue;
                }
                // "kkk-rrrr-vvv...": the key's own number and a round that was written.
                const std::string v(got->value().view());
                const int round = v.size() == value(k, 0).size() ? std::stoi(v.substr(4, 4)) : -1;
                if (round < 0 || round > kRounds || v != value(k, round)) ++wrong;
            }
        });
    }
    for (int round = 1; round <= kRounds; ++round)
        for (int k = 0; k < kKeys; ++k) ASSERT_TRUE(t.insert(key(k), value(k, round)).has_value());
    done = true;
    for (auto& th : readers) th.join();
    EXPECT_EQ(wrong.load(), 0);
    for (int k = 0; k < kKeys; ++k) EXPECT_EQ(std::string((*t.get(key(k)))->view()), value(k, kRounds));
}

TEST(TreeTest, OperationsWaitingForABatchHoldNoFreesBack) {
    ScratchDir dir;
    Db db = open_db(db_config(dir.path()));
    const Tree& t = db.default_tree();
    ASSERT_TRUE(t.insert("k", "v").has_value());
    std::atomic<int> waiting{0};
    std::atomic<bool> freed{false};
    std::vector<std::thread> threads;
    {
        // A batch holds the gate exclusively for the whole of its apply.
        auto batch = ConcurrencyControl::global().write();
        threads.emplace_back([&] {
            ++waiting;
            EXPECT_EQ(str(**t.get("k")), "v");
        });
        threads.emplace_back([&] {
            ++waiting;
            EXPECT_TRUE(t.insert("k2", "v2").has_value());
        });
        while (waiting.load() < 2) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // both are at the gate by now
        // What the batch replaces is freed while the others wait; an operation that pinned the
        // epoch before the gate would keep all of it until the batch ends.
        {
            EpochGuard guard;
            guard.defer([&] { freed = true; });
        }
        for (int i = 0; i < 10 && !freed.load(); ++i) epoch::collect();
        EXPECT_TRUE(freed.load());
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(str(**t.get("k2")), "v2");
}

}  // namespace
}  // namespace kiln
