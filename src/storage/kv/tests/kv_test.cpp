// One suite over every KvEngine implementation: scans and their bounds, batches, transactions,
// read-modify-write, and fault injection of the in-memory engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "storage/kv/kv_test_engines.hpp"

namespace vetchdb::storage {
namespace {

Bytes b(std::initializer_list<int> bytes) {
    Bytes out;
    for (int x : bytes) out.push_back(static_cast<std::uint8_t>(x));
    return out;
}

// Drains the scan and keeps the keys in the order it yielded them.
std::vector<Bytes> keys_of(KvIter& iter) {
    std::vector<Bytes> keys;
    auto entries = collect(iter).value();
    for (auto& [k, v] : entries) keys.push_back(k);
    return keys;
}

// Each test starts on a fresh engine. tree() opens by name on every call, so calling it twice with
// one name also exercises reopening.
class KvSuite : public ::testing::TestWithParam<EngineFactory> {
protected:
    void SetUp() override { engine_ = GetParam().make(); }
    KvTreeHandle tree(std::string_view name) { return engine_->open_tree(name).value(); }
    KvEngineHandle engine_;
};

// The bound is the least key greater than every key with the prefix: drop trailing 0xFF bytes,
// then add one to the last byte left. {61, FF} becomes {62}, and {61, 62, FF, FF} becomes {61,
// 63}. When nothing is left there is no bound.
TEST(KvHelpers, PrefixUpperBounds) {
    struct Case { Bytes prefix; std::optional<Bytes> bound; };
    Case cases[] = {
        {b({0x61, 0x62}), b({0x61, 0x63})},
        {b({0x61, 0xFF}), b({0x62})},
        {b({0x61, 0x62, 0xFF, 0xFF}), b({0x61, 0x63})},
        {b({0xFF, 0xFF}), std::nullopt},
        {b({}), std::nullopt},
    };
    for (auto& c : cases) EXPECT_EQ(prefix_upper_bound(c.prefix), c.bound);
}

// The stored value is read as a big-endian number from at most its first eight bytes, and the
// greater of it and v is written back as exactly eight. {1, 0, 0} is 65,536 and beats 5; the
// ten-byte value reads as 7, beats 6 and loses its two extra bytes; an empty value reads as 0.
TEST(KvHelpers, KeepMaxReadsABigEndianPrefixOfUpToEightBytes) {
    struct Case { std::optional<Bytes> stored; std::uint64_t v; Bytes expected; };
    Case cases[] = {
        {std::nullopt, 5, b({0, 0, 0, 0, 0, 0, 0, 5})},
        {b({0, 0, 0, 0, 0, 0, 0, 9}), 5, b({0, 0, 0, 0, 0, 0, 0, 9})},
        {b({}), 5, b({0, 0, 0, 0, 0, 0, 0, 5})},
        {b({1, 0, 0}), 5, b({0, 0, 0, 0, 0, 1, 0, 0})},  // 65,536
        {b({0, 0, 0, 0, 0, 0, 0, 7, 0xFF, 0xFF}), 6, b({0, 0, 0, 0, 0, 0, 0, 7})},
    };
    for (auto& c : cases) EXPECT_EQ(keep_max_u64(c.v)(c.stored), c.expected);
    EXPECT_EQ(read_be_prefix_u64(b({1, 0})), 256u);
}

TEST_P(KvSuite, PointOperationsCopyOutAndReportNothingAboutPreviousValues) {
    auto t = tree("t");
    EXPECT_FALSE(t->get(b({1})).value().has_value());
    ASSERT_TRUE(t->insert(b({1}), b({10})).has_value());
    ASSERT_TRUE(t->insert(b({1}), b({11})).has_value());
    EXPECT_EQ(t->get(b({1})).value(), b({11}));
    EXPECT_TRUE(t->contains_key(b({1})).value());
    ASSERT_TRUE(t->remove(b({1})).has_value());
    ASSERT_TRUE(t->remove(b({1})).has_value()) << "removing an absent key is no error";
    EXPECT_FALSE(t->contains_key(b({1})).value());
    ASSERT_TRUE(t->insert(b({}), b({})).has_value()) << "the empty key and value are valid";
    // An empty value must come back as present and empty, not as absent.
    EXPECT_EQ(t->get(b({})).value(), b({}));
}

TEST_P(KvSuite, TreesAreSeparateAndReopeningSeesTheData) {
    auto a = tree("a");
    ASSERT_TRUE(a->insert(b({1}), b({1})).has_value());
    // Opening "b" creates it, and the same key that "a" holds must be missing there.
    EXPECT_FALSE(tree("b")->get(b({1})).value().has_value());
    EXPECT_EQ(tree("a")->get(b({1})).value(), b({1}));
    ASSERT_TRUE(tree("default")->insert(b({2}), b({2})).has_value());
    EXPECT_EQ(tree("default")->get(b({2})).value(), b({2}));
}

TEST_P(KvSuite, ScansFollowTheirBounds) {
    auto t = tree("t");
    // Listed in byte order, with a key before its extensions, so the list is itself the expected
    // result of a full scan. {61, 63} is the exclusive bound of prefix {61, 62}, there to show
    // that the scan stops before it.
    std::vector<Bytes> all = {b({}), b({0x61}), b({0x61, 0x62}), b({0x61, 0x62, 0x00}),
                              b({0x61, 0x62, 0xFF, 0xFF}), b({0x61, 0x63}), b({0xFF}),
                              b({0xFF, 0x00}), b({0xFF, 0xFF, 0xFF})};
    for (auto& k : all) ASSERT_TRUE(t->insert(k, b({7})).has_value());

    EXPECT_EQ(keys_of(*t->iter()), all);
    EXPECT_EQ(keys_of(*t->scan_prefix(b({}))), all);
    EXPECT_EQ(keys_of(*t->scan_prefix(b({0x61, 0x62}))),
              (std::vector<Bytes>{b({0x61, 0x62}), b({0x61, 0x62, 0x00}), b({0x61, 0x62, 0xFF, 0xFF})}));
    // {FF} has no upper bound, so this scan has to end with the tree itself.
    EXPECT_EQ(keys_of(*t->scan_prefix(b({0xFF}))),
              (std::vector<Bytes>{b({0xFF}), b({0xFF, 0x00}), b({0xFF, 0xFF, 0xFF})}));
    EXPECT_EQ(keys_of(*t->scan_prefix(b({0x62}))), std::vector<Bytes>{});
    // A range from an absent key starts at the next greater key and runs to the end.
    EXPECT_EQ(keys_of(*t->range(b({0x61, 0x62, 0x01}))),
              (std::vector<Bytes>{b({0x61, 0x62, 0xFF, 0xFF}), b({0x61, 0x63}), b({0xFF}),
                                  b({0xFF, 0x00}), b({0xFF, 0xFF, 0xFF})}));
}

// How view_entries steps a scan: views only, views and owned steps in turn, runs, or runs and
// owned steps in turn.
enum class Lent { Views, Alternating, Runs, RunsAlternating };

// Every entry of a scan stepped as `lent` says, copied out as each step returns it.
std::vector<KvPair> view_entries(KvIter& iter, Lent lent) {
    std::vector<KvPair> out;
    // Alternation goes by the number of entries gathered so far, not by steps.
    const bool alternate = lent == Lent::Alternating || lent == Lent::RunsAlternating;
    for (;;) {
        // A run can add several entries, so runs and owned steps need not strictly take turns:
        // after a run of three the count is odd and an owned step follows, while after a run of
        // four another run does.
        if (lent == Lent::Runs || (lent == Lent::RunsAlternating && out.size() % 2 == 0)) {
            auto run = iter.next_run();
            if (!run) break;
            const KvRun& entries = run->value();
            // A run that arrives holds at least one entry; the end of the scan is none, not an
            // empty run.
            EXPECT_FALSE(entries.values.empty());
            EXPECT_EQ(entries.keys.size(), entries.values.size());
            for (std::size_t i = 0; i < entries.values.size(); ++i) {
                // Keys in a run lack their shared prefix, so the full key is the prefix followed
                // by keys[i]: prefix {62} and key {01} give {62, 01}. With an empty prefix keys[i]
                // is the whole key.
                Bytes key(entries.prefix.begin(), entries.prefix.end());
                key.insert(key.end(), entries.keys[i].begin(), entries.keys[i].end());
                out.emplace_back(std::move(key), Bytes(entries.values[i].begin(), entries.values[i].end()));
            }
            continue;
        }
        if (alternate && out.size() % 2 == 1) {
            auto item = iter.next();
            if (!item) break;
            out.push_back(std::move(item->value()));
            continue;
        }
        auto item = iter.next_view();
        if (!item) break;
        const auto& [key, value] = item->value();
        // Copied before the next step, since the views are not relied on beyond it.
        out.emplace_back(Bytes(key.begin(), key.end()), Bytes(value.begin(), value.end()));
    }
    return out;
}

// Compares each way of stepping a scan with the owned steps. MemoryIter overrides just next(), so
// for that engine the view, run and value steps are the ones KvIter supplies on top of it.
TEST_P(KvSuite, ViewStepsReturnWhatOwnedStepsReturn) {
    auto t = tree("t");
    // Enough entries for several leaves, values long and short.
    for (int i = 0; i < 150; ++i) {
        // The second byte is i itself, below 256, so all 150 keys differ; the first splits them
        // into three prefixes of 50 keys. Value lengths cycle from 0 to 39, so i = 0, 40, 80 and
        // 120 store empty values.
        Bytes key = {static_cast<std::uint8_t>(0x61 + i % 3), static_cast<std::uint8_t>(i)};
        ASSERT_TRUE(t->insert(key, Bytes(static_cast<std::size_t>(i % 40), static_cast<std::uint8_t>(i))).has_value());
    }
    // Functions rather than iterators, because each comparison uses up a scan and needs a new one.
    // The range starts at an absent key: 0x50 is 80, which falls under prefix 0x63, so the first
    // key found is {62, 52}. The last scan matches nothing.
    std::vector<std::function<std::unique_ptr<KvIter>()>> scans = {
        [&] { return t->iter(); },
        [&] { return t->scan_prefix(b({0x62})); },
        [&] { return t->range(b({0x62, 0x50})); },
        [&] { return t->scan_prefix(b({0x64})); },
    };
    for (std::size_t i = 0; i < scans.size(); ++i) {
        auto owned = collect(*scans[i]()).value();
        for (const Lent lent : {Lent::Views, Lent::Alternating, Lent::Runs, Lent::RunsAlternating}) {
            EXPECT_EQ(view_entries(*scans[i](), lent), owned) << "scan " << i << " lent " << static_cast<int>(lent);
        }
        std::vector<Bytes> values;
        // Value-only runs carry no keys, so they are joined and compared by position with the
        // owned entries.
        auto by_value = scans[i]();
        while (auto run = by_value->next_values()) {
            EXPECT_FALSE(run->value().empty());
            for (const ByteView value : run->value()) values.emplace_back(value.begin(), value.end());
        }
        // Ends the test on a length mismatch, because the loop below indexes `owned` by positions
        // in `values`.
        ASSERT_EQ(values.size(), owned.size()) << "scan " << i;
        for (std::size_t k = 0; k < values.size(); ++k) EXPECT_EQ(values[k], owned[k].second) << "scan " << i;
    }
    EXPECT_EQ(collect(*t->iter()).value().size(), 150u);
}

TEST_P(KvSuite, IteratorsOutliveTheirTreeHandle) {
    auto t = tree("t");
    ASSERT_TRUE(t->insert(b({1}), b({1})).has_value());
    auto it = t->iter();
    // With the tree handle gone, the iterator must itself keep alive whatever it reads from.
    // MemoryIter does so by holding the engine and the tree's name.
    t.reset();
    auto item = it->next();
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ((*item)->first, b({1}));
    EXPECT_FALSE(it->next().has_value());
}

// A write list keeps every key and value as given, in order, through moves of the list and
// rearrangements of its writes: writes of every size from none to several chunks, and an empty
// value apart from a removal.
TEST(KvWritesList, KeepsEveryWriteThroughMovesAndRearrangements) {
    // A plain vector that receives the same changes as the list and serves as the expected content
    // throughout.
    std::vector<KvWrite> want;
    for (std::size_t i = 0; i < 3000; ++i) {
        // Key lengths run from 1 to 61. One-byte keys hold only i >> 8, so i = 0, 61 and 122 all
        // give the key {0}: the list has to keep duplicates as separate writes.
        const std::size_t key_size = 1 + i % 61;
        Bytes key(key_size, static_cast<std::uint8_t>(i));
        key[0] = static_cast<std::uint8_t>(i >> 8);
        std::optional<Bytes> value;
        // i = 3 is a removal, i = 11 an empty value, and i = 2 a value of 74 bytes.
        if (i % 7 != 3) value = Bytes(i % 11 == 0 ? 0 : (i * 37) % 600, static_cast<std::uint8_t>(i * 3));
        if (i == 1500) value = Bytes(3 << 20, 0x5a);  // larger than any chunk
        want.push_back({std::move(key), std::move(value)});
    }
    KvWrites built;
    for (const KvWrite& w : want) {
        if (w.value) built.put(w.key, *w.value);
        else built.remove(w.key);
    }
    KvWrites list = std::move(built);
    // The list moved from is empty, and what it is given now is kept apart from what the list
    // it moved to is given after it.
    EXPECT_TRUE(built.empty());
    // Both lists are written to after the move, so storage still shared between them would show up
    // as changed bytes in one or the other.
    built.put(b({7}), b({7}));
    list.put(b({8}), b({8}));
    want.push_back({b({8}), b({8})});
    EXPECT_EQ(Bytes(built[0].key.begin(), built[0].key.end()), b({7}));
    EXPECT_EQ(Bytes(built[0].value->begin(), built[0].value->end()), b({7}));
    auto expect_same = [](const KvWrites& list, const std::vector<KvWrite>& want) {
        // An ASSERT here leaves only the lambda, and it stops the loop from indexing past the end
        // of `want`.
        ASSERT_EQ(list.size(), want.size());
        std::size_t i = 0;
        for (const KvWriteView w : list) {
            EXPECT_EQ(Bytes(w.key.begin(), w.key.end()), want[i].key) << i;
            // Presence is compared before content: it tells a removal from an empty value and
            // guards the dereference of the expected value below.
            ASSERT_EQ(w.value.has_value(), want[i].value.has_value()) << i;
            if (w.value) {
                EXPECT_EQ(Bytes(w.value->begin(), w.value->end()), *want[i].value) << i;
            }
            ++i;
        }
    };
    expect_same(list, want);

    // Reversed, then write 0 takes write 1's value, write 1 becomes write 2, three dropped.
    std::vector<std::uint32_t> order(want.size());
    // With 3001 writes, order[0] is 3000 and order[3000] is 0. A reversal is its own inverse, so
    // the result is the same whether an entry names the source or the target position.
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = static_cast<std::uint32_t>(order.size() - 1 - k);
    list.reorder(order);
    std::reverse(want.begin(), want.end());
    // The arguments are source, then target. Write 1's value is given up here, and the next move
    // replaces that whole write, so what the source is left with is not compared.
    list.move_value(1, 0);
    want[0].value = want[1].value;
    // Write 2 stays in the list after giving its content to write 1. Its value is replaced next,
    // but its key is still compared at the end, so the move must leave that key readable.
    list.move_write(2, 1);
    want[1] = want[2];
    list.set_value(2, std::nullopt);
    want[2].value.reset();
    // Set to empty right beside a write set to none, so that mixing up the two would fail the
    // comparison.
    list.set_value(3, b({}));
    want[3].value = b({});
    // After the reversal the last three writes are the first three added, i = 2, 1 and 0.
    list.truncate(want.size() - 3);
    want.resize(want.size() - 3);
    expect_same(list, want);
}

TEST_P(KvSuite, BatchesKeepTheLastWriteOfAKeyAndRemoveOnAbsentValues) {
    auto t = tree("t");
    ASSERT_TRUE(t->insert(b({9}), b({9})).has_value());
    // Key {1} is written twice and must end as {2}; {9} exists and is removed; {5} never existed,
    // and removing it must not fail the batch.
    std::vector<KvWrite> writes = {{b({1}), b({1})}, {b({1}), b({2})}, {b({9}), std::nullopt},
                                   {b({5}), std::nullopt}};
    ASSERT_TRUE(t->apply_batch(std::move(writes)).has_value());
    EXPECT_EQ(t->get(b({1})).value(), b({2}));
    EXPECT_FALSE(t->contains_key(b({9})).value());
    EXPECT_FALSE(t->contains_key(b({5})).value());
}

TEST_P(KvSuite, TransactionsSpanTreesAndCreateEveryNamedTree) {
    ASSERT_TRUE(engine_->transaction({}).has_value());
    ASSERT_TRUE(tree("x")->insert(b({3}), b({3})).has_value());
    std::vector<KvTreeWrites> tx;
    // Order counts within a tree: {1} is set to {1}, then to {4}, and the second must stand. {5}
    // gets an empty value, which stores the key and does not remove it.
    tx.push_back({"x", {{b({1}), b({1})}, {b({3}), std::nullopt}, {b({1}), b({4})}, {b({5}), b({})}}});
    tx.push_back({"y", {{b({2}), b({2})}}});
    // A tree may be named without any writes.
    tx.push_back({"empty", {}});
    ASSERT_TRUE(engine_->transaction(std::move(tx)).has_value());
    EXPECT_EQ(tree("x")->get(b({1})).value(), b({4}));
    EXPECT_EQ(tree("x")->get(b({5})).value(), b({}));
    EXPECT_FALSE(tree("x")->contains_key(b({3})).value());
    EXPECT_EQ(tree("y")->get(b({2})).value(), b({2}));
    EXPECT_TRUE(collect(*tree("empty")->iter()).value().empty());
}

TEST_P(KvSuite, ConcurrentKeepMaxNeverLowersACounter) {
    auto t = tree("catalog");
    std::vector<std::thread> threads;
    for (int w = 0; w < 8; ++w)
        threads.emplace_back([&, w] {
            // The threads write i * 8 + w, so the 1600 values from 0 to 1599 are all distinct and
            // arrive interleaved. The greatest is 199 * 8 + 7 = 1599; if reading and writing were
            // separate steps, a late smaller value could replace it.
            for (std::uint64_t i = 0; i < 200; ++i)
                ASSERT_TRUE(t->update(b({'m'}), keep_max_u64(i * 8 + static_cast<std::uint64_t>(w))).has_value());
        });
    for (auto& th : threads) th.join();
    // The first value() unwraps the operation's result, the second the optional that says whether
    // the key exists.
    EXPECT_EQ(read_be_prefix_u64(t->get(b({'m'})).value().value()), 199u * 8 + 7);
    // An update function that returns none removes the key.
    ASSERT_TRUE(t->update(b({'m'}), [](const std::optional<Bytes>&) { return std::optional<Bytes>{}; }).has_value());
    EXPECT_FALSE(t->contains_key(b({'m'})).value());
}

// Runs the suite once per engine, with the engine's name as the test suffix.
INSTANTIATE_TEST_SUITE_P(Engines, KvSuite, ::testing::ValuesIn(all_engine_factories()),
                         [](const auto& info) { return info.param.name; });

TEST(MemoryEngineFaults, AFaultedTransactionOrBatchWritesNothing) {
    auto engine = MemoryEngine::create();
    auto t = engine->open_tree("t").value();
    // Written before the hook is set, so there is an entry that the failed transaction would have
    // removed.
    ASSERT_TRUE(t->insert(b({1}), b({1})).has_value());
    engine->set_fault_hook([](std::string_view op, std::string_view) -> std::optional<DbError> {
        if (op == "transaction" || op == "apply_batch")
            return DbError::storage({"injected", KvErrorKind::Io});
        return std::nullopt;
    });
    std::vector<KvTreeWrites> tx;
    // Holds a removal and an insertion, so the unchanged snapshot at the end rules out either one
    // having been applied.
    tx.push_back({"t", {{b({1}), std::nullopt}, {b({2}), b({2})}}});
    auto result = engine->transaction(std::move(tx));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), "Storage error: injected");
    EXPECT_FALSE(t->apply_batch({{b({3}), b({3})}}).has_value());
    // An empty hook turns injection off. The snapshot below does not consult the hook in any case.
    engine->set_fault_hook(nullptr);
    EXPECT_EQ(engine->snapshot("t"), (MemoryEngine::Map{{b({1}), b({1})}}));
}

TEST(MemoryEngineFaults, ATreeThatCannotOpenFailsTheTransactionBeforeAnyWrite) {
    auto engine = MemoryEngine::create();
    engine->set_fault_hook([](std::string_view op, std::string_view tree) -> std::optional<DbError> {
        if (op == "open_tree" && tree == "bad") return DbError::storage({"no such tree", KvErrorKind::General});
        return std::nullopt;
    });
    std::vector<KvTreeWrites> tx;
    // "good" comes first and passes its own open check, so the test shows that all trees are
    // checked before the first write.
    tx.push_back({"good", {{b({1}), b({1})}}});
    tx.push_back({"bad", {{b({2}), b({2})}}});
    EXPECT_FALSE(engine->transaction(std::move(tx)).has_value());
    EXPECT_TRUE(engine->snapshot("good").empty());
}

TEST(MemoryEngineFaults, ScanErrorsArriveAsItems) {
    auto engine = MemoryEngine::create();
    auto t = engine->open_tree("t").value();
    ASSERT_TRUE(t->insert(b({1}), b({1})).has_value());
    engine->set_fault_hook([](std::string_view op, std::string_view) -> std::optional<DbError> {
        if (op == "iter_next") return DbError::storage({"torn", KvErrorKind::Corruption});
        return std::nullopt;
    });
    auto it = t->iter();
    auto item = it->next();
    // Two layers: the outer optional says that the scan yielded an item, the inner result that
    // this item is an error. A bare none would look like a normal end of the scan.
    ASSERT_TRUE(item.has_value());
    ASSERT_FALSE(item->has_value());
    EXPECT_EQ(item->error().kv_kind(), KvErrorKind::Corruption);
    // The error was the scan's last item; it is not repeated and the step is not retried.
    EXPECT_FALSE(it->next().has_value());
    // A new scan for each kind of step, as an error ends the one it came from. The iterator is
    // gone after this statement, so only the error is read from the result, not a view.
    auto viewed = t->iter()->next_view();
    ASSERT_TRUE(viewed.has_value());
    ASSERT_FALSE(viewed->has_value());
    EXPECT_EQ(viewed->error().kv_kind(), KvErrorKind::Corruption);
    auto run = t->iter()->next_run();
    ASSERT_TRUE(run.has_value());
    ASSERT_FALSE(run->has_value());
    EXPECT_EQ(run->error().kv_kind(), KvErrorKind::Corruption);
}

}  // namespace
}  // namespace vetchdb::storage
