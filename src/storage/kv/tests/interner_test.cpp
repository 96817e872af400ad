// Edge-type interner: ids without gaps under concurrency, persistence across loads, the id cap,
// and the load's refusal of damaged catalog entries.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "storage/interner/edge_type_interner.hpp"
#include "storage/kv/kv_test_engines.hpp"

namespace vetchdb::storage {
namespace {

// Takes ints so that bytes such as 0xFF need no cast at the call; each is cut to its low eight
// bits.
Bytes b(std::initializer_list<int> bytes) {
    Bytes out;
    for (int x : bytes) out.push_back(static_cast<std::uint8_t>(x));
    return out;
}

// Each test gets a fresh engine. load() builds a new interner from what the catalog holds at that
// moment, so calling it again stands for a restart: only what was written to the catalog carries
// over.
class InternerSuite : public ::testing::TestWithParam<EngineFactory> {
protected:
    void SetUp() override {
        engine_ = GetParam().make();
        catalog_ = engine_->open_tree("catalog").value();
    }
    std::unique_ptr<EdgeTypeInterner> load() { return EdgeTypeInterner::load(*catalog_).value(); }
    KvEngineHandle engine_;
    KvTreeHandle catalog_;
};

TEST_P(InternerSuite, FirstNameGetsIdOneAndItsThreeEntries) {
    auto interner = load();
    EXPECT_EQ(interner->intern(*catalog_, "KNOWS").value(), 1u);
    auto entries = collect(*catalog_->iter()).value();
    // One name makes three entries: "et" plus the id as four big-endian bytes maps to the name,
    // "etc" holds the last assigned id, and "etn" plus the name maps back to the id. They are
    // listed in scan order, as 0x00 sorts before 'c' and 'c' before 'n' after the shared "et".
    std::vector<KvPair> expected = {
        {b({'e', 't', 0, 0, 0, 1}), to_bytes("KNOWS")},
        {to_bytes("etc"), b({0, 0, 0, 1})},
        {to_bytes("etnKNOWS"), b({0, 0, 0, 1})},
    };
    EXPECT_EQ(entries, expected);
    EXPECT_EQ(interner->intern(*catalog_, "KNOWS").value(), 1u);
    EXPECT_EQ(collect(*catalog_->iter()).value().size(), 3u) << "a known name writes nothing";
    // The lookups never assign: an unknown name or id is none and writes nothing.
    EXPECT_EQ(interner->find("KNOWS"), std::optional<std::uint32_t>(1));
    EXPECT_EQ(interner->name_of(1), std::optional<std::string>("KNOWS"));
    EXPECT_EQ(interner->find("LIKES"), std::nullopt);
    EXPECT_EQ(interner->name_of(2), std::nullopt);
    EXPECT_EQ(load()->find("KNOWS"), std::optional<std::uint32_t>(1)) << "found after a reload";
    EXPECT_EQ(collect(*catalog_->iter()).value().size(), 3u);
}

TEST_P(InternerSuite, ConcurrentInterningHandsOutIdsWithoutGapsAndSurvivesReload) {
    auto interner = load();
    std::vector<std::thread> threads;
    // Sized before the threads start, so each thread appends to its own vector without a lock.
    std::vector<std::vector<std::uint32_t>> seen(8);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            // Every thread interns all names, in different orders, so names race.
            for (int i = 0; i < 1000; ++i) {
                // 7 shares no factor with 1000, so each thread visits every n from 0 to 999 once;
                // t only shifts the start. Thread 0 begins 0, 7, 14 and thread 1 begins 131, 138,
                // 145.
                int n = (i * 7 + t * 131) % 1000;
                seen[t].push_back(interner->intern(*catalog_, "type" + std::to_string(n)).value());
            }
        });
    for (auto& th : threads) th.join();
    std::set<std::uint32_t> ids;
    for (auto& s : seen) ids.insert(s.begin(), s.end());
    // 1000 distinct ids with least 1 and greatest 1000 can only be 1 to 1000, so no race skipped
    // an id or gave one name two.
    EXPECT_EQ(ids.size(), 1000u);
    EXPECT_EQ(*ids.begin(), 1u);
    EXPECT_EQ(*ids.rbegin(), 1000u);
    EXPECT_EQ(interner->last_id(), 1000u);

    auto reloaded = load();
    for (int n = 0; n < 1000; ++n) {
        auto name = "type" + std::to_string(n);
        EXPECT_EQ(reloaded->intern(*catalog_, name).value(), interner->intern(*catalog_, name).value());
    }
    // The reloaded interner carries on from the stored counter, 1000, and does not start over.
    EXPECT_EQ(reloaded->intern(*catalog_, "new").value(), 1001u);
}

// These names give keys that could be confused with others. The empty name's key is the bare
// "etn", and "etnabc" has six bytes, the length of an id key. Length alone cannot tell them apart,
// but the fourth-from-last byte can: ids up to the cap 0x6dffffff start with at most 0x6d, below
// 'n' (0x6e).
TEST_P(InternerSuite, EmptyAndThreeByteNamesAreNamesLikeAnyOther) {
    auto interner = load();
    EXPECT_EQ(interner->intern(*catalog_, "").value(), 1u);
    EXPECT_EQ(interner->intern(*catalog_, "abc").value(), 2u);  // key "etnabc": 6 bytes
    EXPECT_EQ(catalog_->get(to_bytes("etn")).value(), b({0, 0, 0, 1}));
    auto reloaded = load();
    EXPECT_EQ(reloaded->intern(*catalog_, "abc").value(), 2u);
    EXPECT_EQ(reloaded->intern(*catalog_, "").value(), 1u);
}

TEST_P(InternerSuite, ExhaustedIdsRefuseNewNamesOnly) {
    auto interner = load();
    EXPECT_EQ(interner->intern(*catalog_, "known").value(), 1u);
    // Moves the counter to the cap directly, as assigning that many names would take far too long.
    interner->set_last_id_for_testing(kMaxEdgeTypeId);
    auto err = interner->intern(*catalog_, "fresh");
    ASSERT_FALSE(err.has_value());
    EXPECT_EQ(err.error().to_string(),
              "Storage error: espacio de ids de edge-type agotado (cap 0x6dffffff; ver MAX_EDGE_TYPE_ID)");
    EXPECT_EQ(interner->intern(*catalog_, "known").value(), 1u);
}

// One catalog that load must refuse: the entries are written as they stand, and `message` is the
// expected text after the "Storage error: " prefix.
struct DamagedCatalog {
    const char* name;
    std::vector<KvPair> entries;
    const char* message;
};

TEST_P(InternerSuite, LoadRefusesDamagedEntries) {
    // Each case is built to reach its own check. In "mismatched mirror" the counter 2 covers id 1
    // and there is one entry each way, so only the comparison fails: id 1 names A, but A maps to
    // 2. In "ids without counter" the absent counter counts as 0, below the assigned id 1.
    DamagedCatalog cases[] = {
        {"counter of five bytes", {{to_bytes("etc"), b({0, 0, 0, 0, 1})}},
         "contador de edge-types (`etc`): se esperaban 4 bytes u32 BE, hay 5"},
        {"ids without counter",
         {{b({'e', 't', 0, 0, 0, 1}), to_bytes("A")}, {to_bytes("etnA"), b({0, 0, 0, 1})}},
         "contador de edge-types (0) por debajo del id asignado 1"},
        {"missing name entry",
         {{b({'e', 't', 0, 0, 0, 1}), to_bytes("A")}, {to_bytes("etc"), b({0, 0, 0, 1})}},
         "interning inconsistente: 1 entradas id→nombre vs 0 nombre→id"},
        {"mismatched mirror",
         {{b({'e', 't', 0, 0, 0, 1}), to_bytes("A")}, {to_bytes("etnA"), b({0, 0, 0, 2})},
          {to_bytes("etc"), b({0, 0, 0, 2})}},
         "interning inconsistente: `et|1`→A sin espejo `etn` idéntico"},
        {"bare prefix", {{to_bytes("et"), b({1})}},
         "clave inesperada en el namespace `et` del catalog (2 bytes: [65, 74])"},
        {"four-byte key", {{b({'e', 't', 0, 1}), b({1})}},
         "clave inesperada en el namespace `et` del catalog (4 bytes: [65, 74, 00, 01])"},
        {"name value of three bytes", {{to_bytes("etnA"), b({0, 0, 1})}},
         "valor de clave `etn`: se esperaban 4 bytes u32 BE, hay 3"},
        {"non-UTF-8 name key", {{b({'e', 't', 'n', 0xFF}), b({0, 0, 0, 1})}},
         "clave `etn` con nombre no-UTF-8 en catalog"},
        {"non-UTF-8 id value", {{b({'e', 't', 0, 0, 0, 7}), b({0xC3})}},
         "clave `et|7` con nombre no-UTF-8 en catalog"},
    };
    for (auto& c : cases) {
        // A new engine per case keeps one case's damage out of the next.
        auto engine = GetParam().make();
        auto catalog = engine->open_tree("catalog").value();
        for (auto& [k, v] : c.entries) ASSERT_TRUE(catalog->insert(k, v).has_value());
        auto loaded = EdgeTypeInterner::load(*catalog);
        ASSERT_FALSE(loaded.has_value()) << c.name;
        EXPECT_EQ(loaded.error().to_string(), std::string("Storage error: ") + c.message) << c.name;
        EXPECT_EQ(loaded.error().kv_kind(), KvErrorKind::General);
    }
}

TEST(InternerFaults, AFailedBatchLeavesNoTrace) {
    auto engine = MemoryEngine::create();
    auto catalog = engine->open_tree("catalog").value();
    auto interner = EdgeTypeInterner::load(*catalog).value();
    // Set only after the catalog is opened and loaded, so the failure hits the batch that
    // interning writes.
    engine->set_fault_hook([](std::string_view op, std::string_view) -> std::optional<DbError> {
        if (op == "apply_batch") return DbError::storage({"disk full", KvErrorKind::Io});
        return std::nullopt;
    });
    EXPECT_FALSE(interner->intern(*catalog, "A").has_value());
    engine->set_fault_hook(nullptr);
    EXPECT_TRUE(engine->snapshot("catalog").empty());
    // The interner's own state must not advance on failure either; had it kept the id, "A" would
    // now get 2.
    EXPECT_EQ(interner->intern(*catalog, "A").value(), 1u) << "the failed id is used by the next assignment";
}

// The engine's name becomes the test suffix, so a failure shows which engine it came from.
INSTANTIATE_TEST_SUITE_P(Engines, InternerSuite, ::testing::ValuesIn(all_engine_factories()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vetchdb::storage
