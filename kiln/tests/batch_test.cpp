// Batches and transactions: last-write-wins batches, the manifest of an empty batch, reads of
// a transaction seeing its own writes, aborts, two-tree commits, the cross-database refusal,
// and all-or-nothing after a write fails half-way (undone in memory and absent after reopen;
// when the undo cannot be logged, or the engine-wide error strikes during the apply or at the
// seal, undone in memory alone, the engine refusing further writes and recovery dropping the
// unit), also for units large enough to be applied on several threads.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "db_harness.hpp"
#include "tree.hpp"

namespace kiln {
namespace {

using namespace kiln::testing;

TEST(BatchTest, LaterWriteOfAKeyWinsAndEmptyBatchWritesOnlyItsManifest) {
    ScratchDir dir;
    Db db = open_db(db_config(dir.path()));
    const Tree& t = db.default_tree();
    ASSERT_TRUE(t.insert("keep", "1").has_value());
    Batch b;
    b.insert("a", "1");
    b.remove("a");
    b.insert("b", "2");
    b.insert("b", "3");
    ASSERT_TRUE(t.apply_batch(b).has_value());
    EXPECT_EQ(contents(t), (KvModel{{"b", "3"}, {"keep", "1"}}));

    auto& iobufs = t.record()->pagecache().log().iobufs();
    const Lsn before = iobufs.max_reserved_lsn();
    ASSERT_TRUE(t.apply_batch(Batch{}).has_value());
    // Only the manifest: a header and an 8-byte payload.
    EXPECT_GT(iobufs.max_reserved_lsn(), before);
    EXPECT_LT(iobufs.max_reserved_lsn() - before, 40);
    EXPECT_EQ(contents(t), (KvModel{{"b", "3"}, {"keep", "1"}}));

    Batch debug;
    debug.insert(std::string_view("\x01", 1), std::string_view("\x02", 1));
    EXPECT_EQ(debug.debug(), "Batch { writes: {[1]: Some([2])} }");
}

TEST(BatchTest, TransactionsReadTheirWritesAbortAndCommitAcrossTrees) {
    ScratchDir dir;
    auto config = db_config(dir.path());
    {
        Db db = open_db(config);
        Tree t1 = *db.open_tree("t1");
        Tree t2 = *db.open_tree("t2");
        ASSERT_TRUE(t1.insert("x", "old").has_value());

        auto aborted = TxTreeSet::transaction({t1, t2}, [](std::vector<TxTree>& tx) -> base::Result<int, TransactionError<std::string>> {
            TRY(tx[0].insert("x", "new"));
            TRY(tx[1].insert("y", "1"));
            return abort(std::string("no"));
        });
        ASSERT_FALSE(aborted.has_value());
        ASSERT_TRUE(aborted.error().is_abort());
        EXPECT_EQ(aborted.error().abort_value(), "no");
        EXPECT_EQ(str(**t1.get("x")), "old");
        EXPECT_EQ(*t2.get("y"), std::nullopt);

        auto done = TxTreeSet::transaction({t1, t2}, [](std::vector<TxTree>& tx) -> base::Result<int, TransactionError<std::string>> {
            auto first = TRY(tx[0].get("x"));
            EXPECT_EQ(str(*first), "old");
            TRY(tx[0].insert("x", "new"));
            EXPECT_EQ(str(*TRY(tx[0].get("x"))), "new");
            TRY(tx[0].remove("x"));
            EXPECT_EQ(TRY(tx[0].get("x")), std::nullopt);
            TRY(tx[0].insert("x", "final"));
            TRY(tx[1].insert("y", "1"));
            tx[1].request_flush();
            return 42;
        });
        ASSERT_TRUE(done.has_value());
        EXPECT_EQ(*done, 42);
        EXPECT_EQ(str(**t1.get("x")), "final");
        EXPECT_EQ(str(**t2.get("y")), "1");

        ScratchDir other_dir;
        Db other = open_db(db_config(other_dir.path()));
        auto cross = TxTreeSet::transaction({t1, other.default_tree()}, [](std::vector<TxTree>&) -> base::Result<int, TransactionError<std::string>> {
            ADD_FAILURE() << "the function of a refused transaction ran";
            return 0;
        });
        ASSERT_FALSE(cross.has_value());
        ASSERT_FALSE(cross.error().is_abort());
        EXPECT_EQ(cross.error().storage_error().to_string(),
                  "Unsupported: cannot use trees from multiple databases in the same transaction");
    }
    Db db = open_db(config);
    EXPECT_EQ(contents(*db.open_tree("t1")), (KvModel{{"x", "final"}}));
    EXPECT_EQ(contents(*db.open_tree("t2")), (KvModel{{"y", "1"}}));
}

// put and erase buffer like insert and remove without answering the previous value: later
// reads and writes of the transaction see them, a read cached before them is not returned
// again, and the commit applies them.
TEST(BatchTest, TransactionPutAndEraseWithoutPreviousValue) {
    ScratchDir dir;
    Db db = open_db(db_config(dir.path()));
    Tree t = db.default_tree();
    ASSERT_TRUE(t.insert("a", "old-a").has_value());
    ASSERT_TRUE(t.insert("b", "old-b").has_value());
    auto done = TxTreeSet::transaction({t}, [](std::vector<TxTree>& tx) -> base::Result<int, TransactionError<std::string>> {
        EXPECT_EQ(str(*TRY(tx[0].get("a"))), "old-a");  // now in the read cache
        tx[0].put("a", "put-a");
        EXPECT_EQ(str(*TRY(tx[0].get("a"))), "put-a");
        tx[0].erase("b");
        EXPECT_EQ(TRY(tx[0].get("b")), std::nullopt);
        tx[0].put("c", "1");
        tx[0].put("c", "2");
        // The ordinary writes answer what put and erase left.
        EXPECT_EQ(str(*TRY(tx[0].insert("c", "3"))), "2");
        EXPECT_EQ(TRY(tx[0].insert("b", "new-b")), std::nullopt);
        tx[0].erase("d");
        return 0;
    });
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(contents(t), (KvModel{{"a", "put-a"}, {"b", "new-b"}, {"c", "3"}}));
}

// A batch of small writes and one large write whose key sorts after half of the small ones:
// a batch is applied in key order, so that many small writes are applied before it fails.
Batch failing_batch(const std::string& big_value, int smalls) {
    Batch b;
    for (int i = 0; i < smalls; ++i) b.insert(fmt::format("s{:02}", i), "new");
    b.insert(fmt::format("s{:02}-big", smalls / 2), big_value);
    return b;
}

TEST(BatchTest, FailedBatchIsUndoneInMemoryAndAbsentAfterReopen) {
    ScratchDir dir;
    auto config = db_config(dir.path());
    const std::string big(3000, 'B');
    KvModel before;
    {
        Db db = open_db(config);
        const Tree& t = db.default_tree();
        // Several leaves, each rewritten by the batch's writes at once before the large write
        // fails.
        for (int i = 0; i < 60; ++i) {
            ASSERT_TRUE(t.insert(fmt::format("s{:02}", i), "old").has_value());
            before[fmt::format("s{:02}", i)] = "old";
        }
        Batch b = failing_batch(big, 120);
        {
            BrokenBlobs broken(dir.path());
            auto r = t.apply_batch(b);
            ASSERT_FALSE(r.has_value());
            EXPECT_TRUE(r.error().is_io()) << r.error().to_string();
            EXPECT_EQ(contents(t), before);
        }
        // The engine goes on working after the undone batch.
        ASSERT_TRUE(t.insert("after", "1").has_value());
        before["after"] = "1";
        ASSERT_TRUE(db.flush().has_value());
    }
    Db db = open_db(config);
    EXPECT_EQ(contents(db.default_tree()), before);
}

// Prepared writes over the test's own strings (null value: a removal).
std::vector<WriteView> views_of(const std::vector<std::pair<std::string, std::optional<std::string>>>& list) {
    std::vector<WriteView> out;
    for (const auto& [key, value] : list) {
        std::optional<std::span<const std::uint8_t>> bytes;
        if (value) bytes = ByteView(*value).bytes;
        out.push_back({ByteView(key).bytes, bytes});
    }
    return out;
}

TEST(BatchTest, PreparedWritesInAnyOrderKeepTheLastWriteOfAKeyAcrossTrees) {
    ScratchDir dir;
    Db db = open_db(db_config(dir.path()));
    Tree t1 = db.default_tree();
    Tree t2 = *db.open_tree("two");
    ASSERT_TRUE(t1.insert("gone", "x").has_value());
    ASSERT_TRUE(t1.insert("kept", "k").has_value());
    const std::string nul("a\0", 2);
    const std::string long_value(100, 'L');
    // Keys equal in their first 8 bytes, a key and the same key followed by a zero byte, repeated
    // keys out of order, removals of a stored, a just-written and an absent key.
    std::vector<std::pair<std::string, std::optional<std::string>>> one = {
        {"zz", "1"},      {"abcdefgh1", "v1"}, {"a", "first"}, {"gone", std::nullopt}, {nul, "nul"},
        {"abcdefgh", "p"}, {"a", "second"},    {"abcdefgh0", long_value}, {"zz", std::nullopt},
        {"absent", std::nullopt}, {"abcdefgh1", "v1-last"}};
    std::vector<std::pair<std::string, std::optional<std::string>>> two = {{"y", long_value}};
    ASSERT_TRUE(TxTreeSet::apply_writes({t1, t2}, {views_of(one), views_of(two)}).has_value());
    EXPECT_EQ(contents(t1), (KvModel{{"a", "second"}, {nul, "nul"}, {"abcdefgh", "p"}, {"abcdefgh0", long_value},
                                     {"abcdefgh1", "v1-last"}, {"kept", "k"}}));
    EXPECT_EQ(contents(t2), (KvModel{{"y", long_value}}));

    // Refusals write nothing.
    auto miscounted = TxTreeSet::apply_writes({t1, t2}, {views_of({{"new", "1"}})});
    ASSERT_FALSE(miscounted.has_value());
    EXPECT_EQ(miscounted.error().to_string(), "Unsupported: a prepared unit needs one list of writes per tree");
    ScratchDir other_dir;
    Db other = open_db(db_config(other_dir.path()));
    auto cross = TxTreeSet::apply_writes({t1, other.default_tree()}, {views_of({{"new", "1"}}), {}});
    ASSERT_FALSE(cross.has_value());
    EXPECT_EQ(cross.error().to_string(),
              "Unsupported: cannot use trees from multiple databases in the same transaction");
    EXPECT_FALSE(t1.get("new")->has_value());

    // A failure half-way is undone as a batch's is.
    const std::string big(3000, 'B');
    std::vector<std::pair<std::string, std::optional<std::string>>> failing;
    for (int i = 0; i < 20; ++i) failing.emplace_back(fmt::format("s{:02}", i), "new");
    failing.emplace_back("s10-big", big);
    const KvModel before = contents(t1);
    {
        BrokenBlobs broken(dir.path());
        auto r = TxTreeSet::apply_writes({t1}, {views_of(failing)});
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().is_io()) << r.error().to_string();
    }
    EXPECT_EQ(contents(t1), before);

    // One tree twice: the second list rewrites a key the first one added, then fails; undone
    // newest list first, the key is absent again (the other way round it would keep "a").
    {
        BrokenBlobs broken(dir.path());
        auto r = TxTreeSet::apply_writes(
            {t1, t1}, {views_of({{"k", "a"}, {"kept", std::nullopt}}), views_of({{"k", "b"}, {"s10-big", big}})});
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().is_io()) << r.error().to_string();
    }
    EXPECT_EQ(contents(t1), before);
}

// A list whose keys already ascend is applied from the caller's list as it is; one that only
// nearly ascends (a key written twice in a row, a key out of place) still keeps one entry per
// key, the last write's. Small lists and one large enough for several threads.
TEST(BatchTest, PreparedListsInKeyOrderOrNearlySoKeepOneEntryPerKey) {
    using List = std::vector<std::pair<std::string, std::optional<std::string>>>;
    auto ascending = [](int n, int from) {
        List out;
        for (int i = 0; i < n; ++i) out.emplace_back(fmt::format("k{:06}", from + i), fmt::format("v{}", i));
        return out;
    };
    auto with = [](List list, std::size_t at, std::pair<std::string, std::optional<std::string>> write) {
        list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), std::move(write));
        return list;
    };
    const List small = ascending(6, 0);
    const List large = ascending(40000, 0);
    const struct Case {
        const char* name;
        List list;
    } cases[] = {
        {"ascending", small},
        {"a key twice in a row", with(small, 3, {"k000002", "again"})},
        {"a key set then removed in a row", with(small, 3, {"k000002", std::nullopt})},
        {"a stored key removed in order", with(small, 0, {"a-stored", std::nullopt})},
        {"one key out of place", with(small, 1, {"k000004", "early"})},
        {"large, ascending", large},
        {"large, a key twice in a row", with(large, 30001, {"k030000", "again"})},
        {"large, a key twice in a row at the very end", with(large, 40000, {"k039999", std::nullopt})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        Db db = open_db(db_config(dir.path()));
        Tree t = db.default_tree();
        ASSERT_TRUE(t.insert("a-stored", "s").has_value());
        KvModel model{{"a-stored", "s"}};
        for (const auto& [key, value] : c.list) {
            if (value) model[key] = *value;
            else model.erase(key);
        }
        ASSERT_TRUE(TxTreeSet::apply_writes({t}, {views_of(c.list)}).has_value());
        EXPECT_EQ(contents(t), model);
    }
}

TEST(BatchTest, FailedUndoStopsTheEngineAndRecoveryDropsTheWholeBatch) {
    ScratchDir dir;
    auto config = db_config(dir.path());
    const std::string big(3000, 'B');
    KvModel before;
    {
        Db db = open_db(config);
        const Tree& t = db.default_tree();
        for (int i = 0; i < 20; ++i) {
            // Large old values: putting them back needs blob files too.
            ASSERT_TRUE(t.insert(fmt::format("s{:02}", i), big).has_value());
            before[fmt::format("s{:02}", i)] = big;
        }
        ASSERT_TRUE(db.flush().has_value());
        Batch b = failing_batch(big + "2", 20);
        BrokenBlobs broken(dir.path());
        auto r = t.apply_batch(b);
        ASSERT_FALSE(r.has_value());
        // Readers see none of the batch: what could not be put back by logged writes is put
        // back in memory.
        EXPECT_EQ(contents(t), before);
        // Every later write and flush reports the engine-wide error.
        EXPECT_FALSE(t.insert("later", "x").has_value());
        EXPECT_FALSE(db.flush().has_value());
    }
    Db db = open_db_after_failure(config);
    EXPECT_EQ(contents(db.default_tree()), before);
}

// The most keys any leaf holds, over the leaf level from left to right.
std::size_t max_leaf_keys(const Tree& t) {
    EpochGuard guard;
    auto first = t.record()->view_for_key(std::span<const std::uint8_t>(), guard);
    EXPECT_TRUE(first.has_value());
    std::size_t most = 0;
    std::optional<PageId> next = first ? std::optional<PageId>(first->pid) : std::nullopt;
    while (next) {
        auto v = t.record()->view_for_pid(*next, guard);
        EXPECT_TRUE(v && *v);
        if (!v || !*v) break;
        most = std::max(most, (*v)->node().key_count());
        next = (*v)->node().next;
    }
    return most;
}

// A unit's writes that land in one leaf are applied together (as single deltas when few, as
// one rewritten leaf, cut into several when it outgrows one, when many). Units of every size
// against a model: an ascending run into an empty tree (its root leaf cut into a whole level
// at once), then random sets, rewrites of the stored value, removals of stored and absent
// keys; no unit leaves a leaf beyond the size a single insert gives before the next walk splits
// it, and a reopen reads the same.
TEST(BatchTest, UnitsGroupedByLeafMatchAModelAndLeaveNoOversizedLeaf) {
    ScratchDir dir;
    auto config = db_config(dir.path(), 1 << 16);
    KvModel model;
    {
        Db db = open_db(config);
        Tree t = *db.open_tree("grouped");
        Batch ascending;
        for (int i = 0; i < 3000; ++i) {
            const std::string key = fmt::format("k{:05}", i * 3);
            ascending.insert(key, "a");
            model[key] = "a";
        }
        ASSERT_TRUE(t.apply_batch(ascending).has_value());
        EXPECT_EQ(contents(t), model);
        EXPECT_LE(max_leaf_keys(t), 16u);

        std::mt19937_64 rng(11);
        const std::size_t sizes[] = {1, 3, 5, 40, 300, 2500};
        for (int unit = 0; unit < 24; ++unit) {
            Batch b;
            KvModel next = model;
            for (std::size_t i = 0; i < sizes[unit % 6]; ++i) {
                const std::string key = fmt::format("k{:05}", rng() % 12000);
                const auto dice = rng() % 10;
                if (dice < 3) {
                    b.remove(key);
                    next.erase(key);
                } else if (dice < 4 && next.count(key)) {
                    b.insert(key, next[key]);  // the stored value again: no change
                } else {
                    const std::string value = fmt::format("v{}-{}", unit, std::string(rng() % 30, 'p'));
                    b.insert(key, value);
                    next[key] = value;
                }
            }
            ASSERT_TRUE(t.apply_batch(b).has_value());
            model = std::move(next);
            ASSERT_EQ(contents(t), model) << "unit " << unit;
            ASSERT_LE(max_leaf_keys(t), 17u) << "unit " << unit;
        }
        for (const auto& [k, v] : model) ASSERT_EQ(str(**t.get(k)), v);
    }
    Db db = open_db(config);
    EXPECT_EQ(contents(*db.open_tree("grouped")), model);
}

// A large prepared unit in random order, each key written up to three times (the last write,
// a value or a removal, wins): keys that differ in their first 8 bytes, keys that share them
// (one long run of equal leading words) and keys shorter than 8 bytes, so that every way the
// unit's order is found is taken; and the same unit already in key order.
TEST(BatchTest, LargePreparedUnitsKeepTheLastWriteOfEachKey) {
    ScratchDir dir;
    Db db = open_db(db_config(dir.path()));
    std::mt19937_64 rng(5);
    std::vector<std::string> keys;
    for (int i = 0; i < 2000; ++i) {
        keys.push_back(fmt::format("{:08x}-distinct", rng()));
        keys.push_back(fmt::format("sameword{:05}", rng() % 100000));
        keys.push_back(fmt::format("s{}", i));
    }
    for (const bool ascending : {false, true}) {
        Tree t = *db.open_tree(ascending ? "ascending" : "shuffled");
        std::vector<std::pair<std::string, std::optional<std::string>>> writes;
        for (const auto& key : keys)
            for (std::uint64_t n = rng() % 3 + 1; n > 0; --n)
                writes.emplace_back(key, rng() % 4 == 0 ? std::nullopt
                                                        : std::optional<std::string>(fmt::format("v{}", rng() % 1000)));
        std::shuffle(writes.begin(), writes.end(), rng);
        if (ascending)
            std::stable_sort(writes.begin(), writes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        KvModel model;
        for (const auto& [key, value] : writes) {
            if (value) model[key] = *value;
            else model.erase(key);
        }
        ASSERT_TRUE(TxTreeSet::apply_writes({t}, {views_of(writes)}).has_value());
        EXPECT_EQ(contents(t), model) << (ascending ? "ascending" : "shuffled");
    }
}

// A unit's order: each set ascending by key, the last write of a key only. Ordered on several
// threads (large sets in parts) and on one, it is the same as a stable sort of the writes by
// key, for keys of many shapes: random bytes, id text, keys that agree in their first word or
// are all one word, keys that extend one another (trailing zero bytes too), repeated keys. A
// large set already in order is applied from its own list.
TEST(BatchTest, UnitOrderInPartsMatchesAStableSortKeepingTheLastWriteOfAKey) {
    std::mt19937_64 rng(11);
    auto bytes = [&](std::size_t n) {
        std::string out(n, '\0');
        for (auto& c : out) c = static_cast<char>(rng());
        return out;
    };
    auto id_text = [&] { return fmt::format("{:016x}-{:016x}", rng(), rng()); };
    using Keys = std::vector<std::string>;
    const std::size_t n = UnitOrder::kInPartsFrom + 5000;
    auto make = [&](auto&& key_of) {
        Keys keys;
        for (std::size_t i = 0; i < n; ++i) keys.push_back(key_of(i));
        return keys;
    };
    const struct Case {
        const char* name;
        Keys keys;
    } cases[] = {
        {"random bytes, some repeated", make([&](std::size_t i) { return i % 7 == 0 ? std::string(1, 'r') + std::to_string(i % 50) : bytes(16); })},
        {"id text", make([&](std::size_t) { return id_text(); })},
        {"one leading word, then random", make([&](std::size_t) { return "samelead" + bytes(1 + rng() % 9); })},
        {"few words, keys extending one another",
         make([&](std::size_t) {
             std::string key = bytes(1) + std::string(rng() % 10, '\0') + bytes(rng() % 3);
             return key;
         })},
        {"adjacency-like: a shared head per source", make([&](std::size_t i) { return "\x01" + std::to_string(i % 9000) + "/" + bytes(8); })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::optional<IVec>> values(c.keys.size());
        std::vector<UnitWrite> writes;
        for (std::size_t i = 0; i < c.keys.size(); ++i) {
            if (rng() % 5 != 0) values[i] = IVec(std::string_view(fmt::format("v{}", i)));
            writes.push_back({std::span(reinterpret_cast<const std::uint8_t*>(c.keys[i].data()), c.keys[i].size()), &values[i]});
        }
        std::vector<UnitWrite> sorted_writes = writes;
        std::stable_sort(sorted_writes.begin(), sorted_writes.end(),
                         [](const UnitWrite& a, const UnitWrite& b) { return compare_bytes(a.key, b.key) < 0; });
        std::vector<UnitWrite> expected;
        for (std::size_t i = 0; i < sorted_writes.size(); ++i)
            if (i + 1 == sorted_writes.size() || compare_bytes(sorted_writes[i].key, sorted_writes[i + 1].key) != 0)
                expected.push_back(sorted_writes[i]);
        // Two large sets and a small one of other trees beside them.
        const std::vector<UnitSet> sets = {{nullptr, writes}, {nullptr, std::span(writes).first(100)}, {nullptr, sorted_writes}};
        for (const unsigned threads : {1u, 4u}) {
            SCOPED_TRACE(threads);
            UnitOrder order(sets);
            order.run(threads);
            for (std::size_t s = 0; s < 2; ++s) {
                std::vector<UnitWrite> want = expected;
                if (s == 1) {
                    std::vector<UnitWrite> first(writes.begin(), writes.begin() + 100);
                    std::stable_sort(first.begin(), first.end(),
                                     [](const UnitWrite& a, const UnitWrite& b) { return compare_bytes(a.key, b.key) < 0; });
                    want.clear();
                    for (std::size_t i = 0; i < first.size(); ++i)
                        if (i + 1 == first.size() || compare_bytes(first[i].key, first[i + 1].key) != 0) want.push_back(first[i]);
                }
                const auto got = order.sorted()[s];
                ASSERT_EQ(got.size(), want.size()) << "set " << s;
                for (std::size_t i = 0; i < got.size(); ++i) {
                    ASSERT_TRUE(compare_bytes(got[i].key, want[i].key) == 0) << "set " << s << " at " << i;
                    ASSERT_EQ(got[i].value, want[i].value) << "set " << s << " at " << i;
                }
            }
            // In key order with repeats: ordered, not its own list; without: its own list.
            EXPECT_EQ(order.sorted()[2].size(), expected.size());
            EXPECT_EQ(order.sorted()[2].data() == sorted_writes.data(), expected.size() == sorted_writes.size());
        }
    }
}

// A prepared unit in its caller's order (random keys, as a load of random ids) stores the
// copies of its values in key order: the values of neighbouring keys lie next to each other, so
// a scan reads them in address order rather than at random. The last write of a repeated key
// is the one stored, an empty value stays one, over two trees; the unit is large enough for
// several apply threads.
TEST(BatchTest, PreparedUnitLaysOutItsValuesInKeyOrder) {
    ScratchDir dir;
    // Segments large enough for the leaves of these values to stay in the log, not in blobs.
    Db db = open_db(db_config(dir.path(), 1 << 20));
    Tree first = *db.open_tree("first");
    Tree second = *db.open_tree("second");
    std::mt19937_64 rng(11);
    constexpr std::size_t kValueBytes = 64;  // kept in a shared buffer of its own, not inline
    using Writes = std::vector<std::pair<std::string, std::optional<std::string>>>;
    Writes one, two;
    for (int i = 0; i < 9000; ++i) {
        const std::string key = fmt::format("{:016x}", rng());
        one.emplace_back(key, std::string(kValueBytes, static_cast<char>('a' + i % 26)));
        if (i % 7 == 0) one.emplace_back(key, i % 14 == 0 ? std::nullopt : std::optional<std::string>(std::string(kValueBytes, 'z')));
        if (i % 50 == 0) two.emplace_back(key, std::string(kValueBytes, 'y'));
        if (i % 500 == 1) two.emplace_back(key, std::string());  // an empty value, not a removal
    }
    std::shuffle(one.begin(), one.end(), rng);
    auto model_of = [](const Writes& writes) {
        KvModel model;
        for (const auto& [key, value] : writes) {
            if (value) model[key] = *value;
            else model.erase(key);
        }
        return model;
    };
    ASSERT_TRUE(TxTreeSet::apply_writes({first, second}, {views_of(one), views_of(two)}).has_value());
    const KvModel model = model_of(one);
    ASSERT_EQ(contents(first), model);
    ASSERT_EQ(contents(second), model_of(two));
    // Neighbours in key order whose buffers lie within two blocks of each other.
    std::size_t near = 0, pairs = 0;
    const std::uint8_t* last = nullptr;
    for (const auto& [key, value] : model) {
        const auto stored = first.get(ByteView(key));
        ASSERT_TRUE(stored.has_value() && stored->has_value());
        const std::uint8_t* at = (*stored)->data();
        if (last) {
            ++pairs;
            const auto gap = at > last ? at - last : last - at;
            near += gap <= static_cast<std::ptrdiff_t>(2 * (*stored)->heap_block_size());
        }
        last = at;
    }
    EXPECT_GT(near, pairs * 9 / 10) << near << " of " << pairs;
}

// A unit large enough to be applied on several threads: a tree's set cut into stretches, and a
// tree that comes twice, whose second set rewrites and removes keys of its first.
struct LargeUnit {
    std::vector<Tree> trees;
    std::vector<std::vector<std::pair<std::string, std::optional<std::string>>>> sets;
};

LargeUnit large_unit(Db& db, std::mt19937_64& rng, const std::string& big) {
    LargeUnit unit;
    Tree wide = *db.open_tree("wide");
    Tree twice = *db.open_tree("twice");
    Tree small = *db.open_tree("small");
    unit.trees = {wide, twice, small, twice};
    unit.sets.resize(4);
    // Random keys over stored ones (rewritten, removed, or left), so that stretches meet inside
    // leaves; one value large enough for a blob file in the middle of the key order.
    for (int i = 0; i < 30000; ++i) {
        const std::string key = fmt::format("w{:06}", rng() % 60000);
        unit.sets[0].emplace_back(key, rng() % 5 == 0 ? std::nullopt
                                                      : std::optional<std::string>(fmt::format("n{}", rng() % 100)));
    }
    unit.sets[0].emplace_back("w030000-big", big);
    for (int i = 0; i < 12000; ++i) unit.sets[1].emplace_back(fmt::format("t{:05}", i), "first");
    unit.sets[2].emplace_back("s", "1");
    for (int i = 0; i < 12000; i += 2)
        unit.sets[3].emplace_back(fmt::format("t{:05}", i), i % 4 == 0 ? std::nullopt : std::optional<std::string>("second"));
    return unit;
}

KvModel with_writes(KvModel model, const std::vector<std::pair<std::string, std::optional<std::string>>>& writes) {
    for (const auto& [key, value] : writes) {
        if (value) model[key] = *value;
        else model.erase(key);
    }
    return model;
}

Result<void> apply_unit(const LargeUnit& unit) {
    std::vector<std::vector<WriteView>> views;
    for (const auto& set : unit.sets) views.push_back(views_of(set));
    return TxTreeSet::apply_writes(unit.trees, views);
}

// A unit lets go of what it retires as it goes: the log buffers of the segments it has written
// serve its later segments. A tree named twice in a unit is one piece on one thread, here of
// about sixty leaf groups of a thousand writes; holding one epoch over all of them kept every
// segment's buffer until the unit ended, an area of fresh memory for each. How many areas come
// back in time depends on when the log's writes and the epochs' reclamation get a processor: an
// idle machine makes 10-20 for 206 segments, one running the whole suite at once up to 119. So
// the bound is three quarters of the segments, above what reuse makes under load and below the
// area for each segment that holding the epoch makes.
TEST(BatchTest, LargeUnitReusesTheLogBuffersOfItsWrittenSegments) {
    ScratchDir dir;
    constexpr std::uint64_t kSegment = 4096;
    Db db = open_db(db_config(dir.path(), kSegment));
    Tree t = *db.open_tree("t");
    std::vector<std::pair<std::string, std::optional<std::string>>> first, second;
    for (int i = 0; i < 60000; ++i)
        (i < 30000 ? first : second).emplace_back(fmt::format("k{:06}", i), fmt::format("v{:06}", i));
    auto& iobufs = t.record()->pagecache().log().iobufs();
    const std::size_t made = iobufs.area_pool().made();
    const Lsn before = iobufs.max_reserved_lsn();
    ASSERT_TRUE(TxTreeSet::apply_writes({t, t}, {views_of(first), views_of(second)}).has_value());
    const auto segments = static_cast<std::size_t>(iobufs.max_reserved_lsn() - before) / kSegment;
    ASSERT_GT(segments, 100u);
    EXPECT_LT(iobufs.area_pool().made() - made, segments * 3 / 4) << "of " << segments << " segments";
    EXPECT_EQ(contents(t), with_writes(with_writes({}, first), second));
}

// A large unit over several trees matches a model after it is applied, and after a reopen; the
// same unit failing on its blob write leaves every tree as it was, and recovery keeps nothing
// of it.
TEST(BatchTest, LargeUnitsOverSeveralTreesApplyWholeOrUndoWhole) {
    ScratchDir dir;
    auto config = db_config(dir.path(), 1 << 16);
    const std::string big(20000, 'B');  // beyond a quarter of the segment: a blob
    std::mt19937_64 rng(17);
    std::map<std::string, KvModel> expected;
    {
        Db db = open_db(config);
        Tree wide = *db.open_tree("wide");
        Batch stored;
        for (int i = 0; i < 60000; i += 3) stored.insert(fmt::format("w{:06}", i), "old");
        ASSERT_TRUE(wide.apply_batch(stored).has_value());
        ASSERT_TRUE(db.open_tree("twice")->insert("t00003", "old").has_value());

        for (const bool fails : {true, false}) {
            LargeUnit unit = large_unit(db, rng, big);
            std::map<std::string, KvModel> before;
            for (const auto& name : {"wide", "twice", "small"}) before[name] = contents(*db.open_tree(name));
            if (fails) {
                BrokenBlobs broken(dir.path());
                auto r = apply_unit(unit);
                ASSERT_FALSE(r.has_value());
                EXPECT_TRUE(r.error().is_io()) << r.error().to_string();
                for (const auto& [name, model] : before) EXPECT_EQ(contents(*db.open_tree(name)), model) << name;
                continue;
            }
            ASSERT_TRUE(apply_unit(unit).has_value());
            expected["wide"] = with_writes(before["wide"], unit.sets[0]);
            expected["twice"] = with_writes(with_writes(before["twice"], unit.sets[1]), unit.sets[3]);
            expected["small"] = with_writes(before["small"], unit.sets[2]);
            for (const auto& [name, model] : expected) ASSERT_EQ(contents(*db.open_tree(name)), model) << name;
            EXPECT_LE(max_leaf_keys(*db.open_tree("wide")), 17u);
        }
        ASSERT_TRUE(db.flush().has_value());
    }
    Db db = open_db(config);
    for (const auto& [name, model] : expected) EXPECT_EQ(contents(*db.open_tree(name)), model) << name;
}

// The engine-wide error strikes while a unit applies (after some of its leaf groups, so that its
// next write fails) or once every write is applied, just before its manifest is sealed: from
// then on nothing can be logged, the undo neither. Readers see none of the unit at once, not
// only after a reopen; later writes report the error; a reopen holds what was there before.
// Small units over two trees, and a large one applied on several threads.
TEST(BatchTest, UnitMeetingTheEngineWideErrorIsUndoneInMemoryAndAbsentAfterReopen) {
    const struct Case {
        const char* name;
        std::optional<std::size_t> groups;
        bool large;
    } cases[] = {
        {"after the first leaf group", 1, false},
        {"half way", 8, false},
        {"at the seal", std::nullopt, false},
        {"half way through a unit on several threads", 300, true},
        {"at the seal of a unit on several threads", std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        // Small segments: the unit's messages outgrow the buffer its manifest opened, so the seal
        // is what finds the error.
        auto config = db_config(dir.path(), c.large ? 1 << 16 : 4096);
        std::mt19937_64 rng(23);
        std::vector<std::string> names;
        std::map<std::string, KvModel> before;
        {
            Db db = open_db(config);
            std::vector<Tree> trees;
            std::vector<std::vector<std::pair<std::string, std::optional<std::string>>>> sets;
            if (c.large) {
                Batch stored;
                for (int i = 0; i < 60000; i += 3) stored.insert(fmt::format("w{:06}", i), "old");
                ASSERT_TRUE(db.open_tree("wide")->apply_batch(stored).has_value());
                LargeUnit unit = large_unit(db, rng, std::string(20000, 'B'));
                trees = unit.trees;
                sets = unit.sets;
                names = {"wide", "twice", "small"};
            } else {
                names = {"a", "b"};
                for (const auto& name : names) {
                    trees.push_back(*db.open_tree(name));
                    Batch stored;
                    for (int i = 0; i < 600; i += 3) stored.insert(fmt::format("k{:04}", i), "old");
                    ASSERT_TRUE(trees.back().apply_batch(stored).has_value());
                    // New keys, rewrites and removals of stored keys, runs that outgrow a leaf.
                    auto& set = sets.emplace_back();
                    for (int i = 0; i < 400; ++i) {
                        const std::string key = fmt::format("k{:04}", rng() % 600);
                        set.emplace_back(key, rng() % 4 == 0 ? std::nullopt : std::optional<std::string>(fmt::format("n{}", i)));
                    }
                }
            }
            for (const auto& name : names) before[name] = contents(*db.open_tree(name));
            std::vector<std::vector<WriteView>> views;
            for (const auto& set : sets) views.push_back(views_of(set));
            unit_testing::fail_engine_during_next_unit(c.groups, Error::io_errno(ENOSPC));
            auto r = TxTreeSet::apply_writes(trees, views);
            ASSERT_FALSE(r.has_value());
            EXPECT_TRUE(r.error().is_io()) << r.error().to_string();
            for (const auto& name : names) EXPECT_EQ(contents(*db.open_tree(name)), before[name]) << name;
            EXPECT_FALSE(trees.front().insert("later", "x").has_value());
        }
        Db db = open_db_after_failure(config);
        for (const auto& name : names) EXPECT_EQ(contents(*db.open_tree(name)), before[name]) << name;
    }
}

// With a cache of a few pages, pages are paged out and read back from the log all the time:
// during the unit, during its undo in memory and after it. The log holds the unit's writes (the
// buffers written before the engine-wide error struck, synced every millisecond) and none of the
// undo, so a page read back must report the error rather than show the unit again. Every read
// answers what was stored before or that error (a read that needs a split or merge, or a page
// whose fragments never became stable), never a value of the unit.
TEST(BatchTest, PageTakenBackInMemoryIsNeverReadBackFromTheLog) {
    ScratchDir dir;
    auto config = db_config(dir.path(), 4096, 1);
    config.cache_capacity(256);
    std::map<std::string, std::optional<std::string>> before;
    std::mt19937_64 rng(29);
    {
        Db db = open_db(config);
        Tree t = *db.open_tree("t");
        Batch stored;
        for (int i = 0; i < 900; i += 3) {
            stored.insert(fmt::format("k{:04}", i), fmt::format("old{}", i));
            before[fmt::format("k{:04}", i)] = fmt::format("old{}", i);
        }
        ASSERT_TRUE(t.apply_batch(stored).has_value());
        ASSERT_TRUE(db.flush().has_value());
        std::vector<std::pair<std::string, std::optional<std::string>>> unit;
        for (int i = 0; i < 900; ++i) {
            const std::string key = fmt::format("k{:04}", i);
            unit.emplace_back(key, rng() % 5 == 0 ? std::nullopt : std::optional<std::string>(fmt::format("new{}", i)));
            before.try_emplace(key, std::nullopt);
        }
        unit_testing::fail_engine_during_next_unit(10, Error::io_errno(ENOSPC));
        auto r = TxTreeSet::apply_writes({t}, {views_of(unit)});
        ASSERT_FALSE(r.has_value());
        std::size_t answered = 0;
        for (int pass = 0; pass < 3; ++pass) {
            for (const auto& [key, value] : before) {
                auto got = t.get(key);
                if (!got) {
                    EXPECT_TRUE(got.error().is_io()) << key << ": " << got.error().to_string();
                    continue;
                }
                ++answered;
                EXPECT_EQ(got->has_value() ? std::optional<std::string>(str(**got)) : std::nullopt, value) << key;
            }
        }
        EXPECT_GT(answered, 0u);
    }
    Db db = open_db_after_failure(config);
    KvModel stored;
    for (const auto& [key, value] : before)
        if (value) stored[key] = *value;
    EXPECT_EQ(contents(*db.open_tree("t")), stored);
}

}  // namespace
}  // namespace kiln
