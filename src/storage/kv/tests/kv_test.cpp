// One suite over every KvEngine implementation: scans and their bounds, batches, transactions,
// read-modify-write, and fault injection of the in-memory engine.
#include <gtest/gtest.h>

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

std::vector<Bytes> keys_of(KvIter& iter) {
    std::vector<Bytes> keys;
    auto entries = collect(iter).value();
    for (auto& [k, v] : entries) keys.push_back(k);
    return keys;
}

class KvSuite : public ::testing::TestWithParam<EngineFactory> {
protected:
    void SetUp() override { engine_ = GetParam().make(); }
    KvTreeHandle tree(std::string_view name) { return engine_->open_tree(name).value(); }
    KvEngineHandle engine_;
};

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
    EXPECT_EQ(t->get(b({})).value(), b({}));
}

TEST_P(KvSuite, TreesAreSeparateAndReopeningSeesTheData) {
    auto a = tree("a");
    ASSERT_TRUE(a->insert(b({1}), b({1})).has_value());
    EXPECT_FALSE(tree("b")->get(b({1})).value().has_value());
    EXPECT_EQ(tree("a")->get(b({1})).value(), b({1}));
    ASSERT_TRUE(tree("default")->insert(b({2}), b({2})).has_value());
    EXPECT_EQ(tree("default")->get(b({2})).value(), b({2}));
}

TEST_P(KvSuite, ScansFollowTheirBounds) {
    auto t = tree("t");
    std::vector<Bytes> all = {b({}), b({0x61}), b({0x61, 0x62}), b({0x61, 0x62, 0x00}),
                              b({0x61, 0x62, 0xFF, 0xFF}), b({0x61, 0x63}), b({0xFF}),
                              b({0xFF, 0x00}), b({0xFF, 0xFF, 0xFF})};
    for (auto& k : all) ASSERT_TRUE(t->insert(k, b({7})).has_value());

    EXPECT_EQ(keys_of(*t->iter()), all);
    EXPECT_EQ(keys_of(*t->scan_prefix(b({}))), all);
    EXPECT_EQ(keys_of(*t->scan_prefix(b({0x61, 0x62}))),
              (std::vector<Bytes>{b({0x61, 0x62}), b({0x61, 0x62, 0x00}), b({0x61, 0x62, 0xFF, 0xFF})}));
    EXPECT_EQ(keys_of(*t->scan_prefix(b({0xFF}))),
              (std::vector<Bytes>{b({0xFF}), b({0xFF, 0x00}), b({0xFF, 0xFF, 0xFF})}));
    EXPECT_EQ(keys_of(*t->scan_prefix(b({0x62}))), std::vector<Bytes>{});
    // A range from an absent key starts at the next greater key and runs to the end.
    EXPECT_EQ(keys_of(*t->range(b({0x61, 0x62, 0x01}))),
              (std::vector<Bytes>{b({0x61, 0x62, 0xFF, 0xFF}), b({0x61, 0x63}), b({0xFF}),
                                  b({0xFF, 0x00}), b({0xFF, 0xFF, 0xFF})}));
}

// Every entry of a scan stepped by views only (`alternate`: views and owned steps in turn),
// copied out as each step returns it.
std::vector<KvPair> view_entries(KvIter& iter, bool alternate) {
    std::vector<KvPair> out;
    for (;;) {
        if (alternate && out.size() % 2 == 1) {
            auto item = iter.next();
            if (!item) break;
            out.push_back(std::move(item->value()));
            continue;
        }
        auto item = iter.next_view();
        if (!item) break;
        const auto& [key, value] = item->value();
        out.emplace_back(Bytes(key.begin(), key.end()), Bytes(value.begin(), value.end()));
    }
    return out;
}

TEST_P(KvSuite, ViewStepsReturnWhatOwnedStepsReturn) {
    auto t = tree("t");
    // Enough entries for several leaves, values long and short.
    for (int i = 0; i < 150; ++i) {
        Bytes key = {static_cast<std::uint8_t>(0x61 + i % 3), static_cast<std::uint8_t>(i)};
        ASSERT_TRUE(t->insert(key, Bytes(static_cast<std::size_t>(i % 40), static_cast<std::uint8_t>(i))).has_value());
    }
    std::vector<std::function<std::unique_ptr<KvIter>()>> scans = {
        [&] { return t->iter(); },
        [&] { return t->scan_prefix(b({0x62})); },
        [&] { return t->range(b({0x62, 0x50})); },
        [&] { return t->scan_prefix(b({0x64})); },
    };
    for (std::size_t i = 0; i < scans.size(); ++i) {
        auto owned = collect(*scans[i]()).value();
        EXPECT_EQ(view_entries(*scans[i](), false), owned) << "scan " << i;
        EXPECT_EQ(view_entries(*scans[i](), true), owned) << "scan " << i;
    }
    EXPECT_EQ(collect(*t->iter()).value().size(), 150u);
}

TEST_P(KvSuite, IteratorsOutliveTheirTreeHandle) {
    auto t = tree("t");
    ASSERT_TRUE(t->insert(b({1}), b({1})).has_value());
    auto it = t->iter();
    t.reset();
    auto item = it->next();
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ((*item)->first, b({1}));
    EXPECT_FALSE(it->next().has_value());
}

TEST_P(KvSuite, BatchesKeepTheLastWriteOfAKeyAndRemoveOnAbsentValues) {
    auto t = tree("t");
    ASSERT_TRUE(t->insert(b({9}), b({9})).has_value());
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
    tx.push_back({"x", {{b({1}), b({1})}, {b({3}), std::nullopt}, {b({1}), b({4})}}});
    tx.push_back({"y", {{b({2}), b({2})}}});
    tx.push_back({"empty", {}});
    ASSERT_TRUE(engine_->transaction(std::move(tx)).has_value());
    EXPECT_EQ(tree("x")->get(b({1})).value(), b({4}));
    EXPECT_FALSE(tree("x")->contains_key(b({3})).value());
    EXPECT_EQ(tree("y")->get(b({2})).value(), b({2}));
    EXPECT_TRUE(collect(*tree("empty")->iter()).value().empty());
}

TEST_P(KvSuite, ConcurrentKeepMaxNeverLowersACounter) {
    auto t = tree("catalog");
    std::vector<std::thread> threads;
    for (int w = 0; w < 8; ++w)
        threads.emplace_back([&, w] {
            for (std::uint64_t i = 0; i < 200; ++i)
                ASSERT_TRUE(t->update(b({'m'}), keep_max_u64(i * 8 + static_cast<std::uint64_t>(w))).has_value());
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(read_be_prefix_u64(t->get(b({'m'})).value().value()), 199u * 8 + 7);
    // An update function that returns none removes the key.
    ASSERT_TRUE(t->update(b({'m'}), [](const std::optional<Bytes>&) { return std::optional<Bytes>{}; }).has_value());
    EXPECT_FALSE(t->contains_key(b({'m'})).value());
}

INSTANTIATE_TEST_SUITE_P(Engines, KvSuite, ::testing::ValuesIn(all_engine_factories()),
                         [](const auto& info) { return info.param.name; });

TEST(MemoryEngineFaults, AFaultedTransactionOrBatchWritesNothing) {
    auto engine = MemoryEngine::create();
    auto t = engine->open_tree("t").value();
    ASSERT_TRUE(t->insert(b({1}), b({1})).has_value());
    engine->set_fault_hook([](std::string_view op, std::string_view) -> std::optional<DbError> {
        if (op == "transaction" || op == "apply_batch")
            return DbError::storage({"injected", KvErrorKind::Io});
        return std::nullopt;
    });
    std::vector<KvTreeWrites> tx;
    tx.push_back({"t", {{b({1}), std::nullopt}, {b({2}), b({2})}}});
    auto result = engine->transaction(std::move(tx));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), "Storage error: injected");
    EXPECT_FALSE(t->apply_batch({{b({3}), b({3})}}).has_value());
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
    ASSERT_TRUE(item.has_value());
    ASSERT_FALSE(item->has_value());
    EXPECT_EQ(item->error().kv_kind(), KvErrorKind::Corruption);
    EXPECT_FALSE(it->next().has_value());
    auto viewed = t->iter()->next_view();
    ASSERT_TRUE(viewed.has_value());
    ASSERT_FALSE(viewed->has_value());
    EXPECT_EQ(viewed->error().kv_kind(), KvErrorKind::Corruption);
}

}  // namespace
}  // namespace vetchdb::storage
