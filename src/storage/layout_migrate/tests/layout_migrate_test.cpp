// The layout migration over fabricated legacy databases: the full run, resuming from each
// recorded phase, unreadable legacy data (refused before anything is written), a failed proof,
// the clocks, progress lines, and a fault injected at every engine operation in turn.
#include <gtest/gtest.h>

#include <atomic>

#include "base/log.hpp"
#include "storage/kv/memory_engine.hpp"
#include "storage/layout_migrate/layout_migrate.hpp"
#include "storage/layout_migrate/testing/legacy_fixture.hpp"

namespace vetchdb::storage::layout_migrate {
namespace {

using base::log::CaptureSink;
using base::log::Level;
using Snapshot = std::map<std::string, MemoryEngine::Map>;
using legacy_fixture::id_of;
using legacy_fixture::le_u64;
using legacy_fixture::node_bytes;
using legacy_fixture::version_bytes;

std::string legacy(const Uuid& id, std::string_view suffix = "") { return legacy_fixture::legacy_key(id, suffix); }

// A legacy database: two nodes (the first with versions 1 and 2, the second with version 1),
// their current pointers and version lists, the metas "next_tx_id" and "rdf_prefixes", legacy
// derived keys, one "idx:prop:" key (not the migration's business) and one stored edge.
struct LegacyDb {
    // The data live in the engine, not in the Storage, so they survive reopen(). Declared before
    // storage, the engine handle is also released after it.
    std::shared_ptr<MemoryEngine> engine = MemoryEngine::create();
    std::shared_ptr<Storage> storage;

    LegacyDb() {
        reopen();
        // EXPECT rather than ASSERT, because ASSERT expands to a return statement, which a
        // constructor cannot use. A failed fill therefore marks the test failed but lets it run
        // on.
        EXPECT_TRUE(legacy_fixture::fill(*storage));
    }

    // Writes straight into the default tree, where the legacy keys live. A failed insert ends only
    // this function, so the calling test is marked failed but goes on.
    void put(std::string_view key, const Bytes& value) {
        ASSERT_TRUE(storage->default_tree().insert(as_view(key), value).has_value());
    }
    // A fresh Storage over the same engine, as the next open would make.
    void reopen() { storage = Storage::open(engine, StorageProfile::Default).value(); }

    // Copies every tree the engine names, so comparing two snapshots covers the whole database,
    // including which trees exist.
    Snapshot snapshot() const {
        Snapshot all;
        for (auto& name : engine->tree_names()) all[name] = engine->snapshot(name);
        return all;
    }
    // An absent key comes back as an empty optional, which compares unequal to any bytes a test
    // expects.
    std::optional<Bytes> meta(std::string_view name) const { return storage->catalog().get(meta_key(name)).value(); }
    std::size_t size_of(std::string_view tree) const { return engine->snapshot(tree).size(); }
};

// Looks at Info records only; the needle may be just a part of the message.
bool logged(const CaptureSink& logs, std::string_view needle) { return logs.contains(Level::Info, needle); }

TEST(LayoutMigration, ANewDatabaseIsMarkedCurrentWithoutMigrating) {
    // The first pass starts from an empty default tree, the second from one holding nothing but
    // the marker that a finished migration leaves behind. Neither counts as legacy data.
    for (bool with_marker : {false, true}) {
        auto engine = MemoryEngine::create();
        auto storage = Storage::open(engine, StorageProfile::Default).value();
        if (with_marker) {
            ASSERT_TRUE(storage->default_tree().insert(as_view("meta:layout_migrated_to"), encode_be_u64(2)).has_value());
        }
        CaptureSink logs;
        ASSERT_TRUE(ensure_layout_v2(*storage).has_value());
        EXPECT_EQ(Storage::get_meta_u64(storage->catalog(), "layout_format").value(), 2u);
        EXPECT_EQ(Storage::get_meta_u64(storage->catalog(), "legacy_cleanup_done").value(), 1u);
        // No recorded phase means the migration never began: the format was simply stamped.
        EXPECT_FALSE(storage->catalog().get(meta_key("layout_migration_state")).value().has_value());
        // Holds for every captured record, so even a harmless progress line from the migration
        // would fail here.
        for (auto& r : logs.records()) EXPECT_NE(r.target, "vetchdb::storage::layout_migrate") << r.message;

        auto before = engine->snapshot("catalog");
        ASSERT_TRUE(ensure_layout_v2(*storage).has_value());
        EXPECT_EQ(engine->snapshot("catalog"), before);
    }
}

TEST(LayoutMigration, ALegacyDatabaseMovesWholeIntoTheCurrentLayout) {
    LegacyDb db;
    // Taken before the run, since the cleanup empties these keys and the checks below still need
    // their old values.
    auto old = db.engine->snapshot("default");
    CaptureSink logs;
    auto done = ensure_layout_v2(*db.storage);
    ASSERT_TRUE(done.has_value()) << done.error().to_string();

    EXPECT_TRUE(logged(logs, "migración de layout v1→v2: iniciando en fase Copying (O(datos); no interrumpir a mano — es "
                             "reanudable, pero el primer open tarda)"));
    EXPECT_TRUE(logged(logs, "migración de layout: copy completo (9 claves node:, 2 metas)"));
    // The four counts add up to the 9 node keys of the copy line: 2 nodes + 3 versions + 2 current
    // pointers + 2 version lists.
    EXPECT_TRUE(logged(logs, "migración de layout: verificación de identidad OK (2 nodos, 3 versiones, 2 currents, 2 listas)"));
    EXPECT_TRUE(logged(logs, "migración de layout: adyacencia v2 reconstruida desde edges (1 nodos out, 1 nodos in)"));
    EXPECT_TRUE(logged(logs, "migración de layout: índice ts reconstruido (3 entradas)"));
    EXPECT_TRUE(logged(logs, "migración de layout: layout v2 ACTIVADO (layout_format=2)"));
    // More than the 9 + 2 keys that were copied: the legacy derived keys are deleted too, and
    // their current counterparts are rebuilt instead of copied.
    EXPECT_TRUE(logged(logs, "migración de layout: cleanup del legacy completo (14 claves)"));
    EXPECT_TRUE(logged(logs, "migración de layout v1→v2 completa"));

    // Every record arrives under its current key with its value unchanged.
    Uuid a = id_of(1), b = id_of(2);
    auto entities = db.engine->snapshot("entities");
    auto history = db.engine->snapshot("history");
    EXPECT_EQ(entities.size(), 2u);
    // 3 versions + 2 current pointers + 2 version lists; with the 2 records in entities that
    // accounts for all 9 copied node keys.
    EXPECT_EQ(history.size(), 7u);
    EXPECT_EQ(entities.at(node_key(a)), old.at(to_bytes(legacy(a))));
    EXPECT_EQ(history.at(version_key(a, 2)), old.at(to_bytes(legacy(a, ":v2"))));
    // The pointer keeps its little-endian form in the new tree, while the numeric metas below are
    // big-endian. Changing either encoding breaks these comparisons.
    EXPECT_EQ(history.at(current_version_key(b)), le_u64(1));
    EXPECT_EQ(history.at(version_list_key(a)), old.at(to_bytes(legacy(a, ":versions"))));
    // One entry for each of the 3 versions.
    EXPECT_EQ(db.size_of("indexes"), 3u);
    EXPECT_TRUE(db.engine->snapshot("indexes").contains(timestamp_key(30, b, 1)));
    // The single stored edge gives one entry for its outgoing side and one for its incoming side.
    EXPECT_EQ(db.size_of("adjacency"), 2u);
    EXPECT_EQ(db.meta("next_tx_id"), encode_be_u64(9));
    EXPECT_EQ(db.meta("rdf_prefixes"), to_bytes(R"({"ex":"http://example.org/"})"));
    EXPECT_EQ(db.meta("layout_migration_state"), to_bytes("complete"));
    EXPECT_EQ(db.meta("layout_format"), encode_be_u64(2));
    EXPECT_EQ(db.meta("legacy_cleanup_done"), encode_be_u64(1));
    // Above every version's timestamp (30) and validity end (20).
    EXPECT_EQ(Storage::get_meta_u64(db.storage->catalog(), "next_timestamp").value(), 31u);
    MemoryEngine::Map left = db.engine->snapshot("default");
    MemoryEngine::Map expected{{to_bytes("idx:prop:name:x"), {}}, {to_bytes("meta:layout_migrated_to"), encode_be_u64(2)}};
    EXPECT_EQ(left, expected);

    auto after = db.snapshot();
    ASSERT_TRUE(ensure_layout_v2(*db.storage).has_value());
    EXPECT_EQ(db.snapshot(), after) << "a second open changes nothing";
}

TEST(LayoutMigration, ResumesFromTheRecordedPhase) {
    // The yardstick: a migration run without interruption. Each resumed database has to end byte
    // for byte like this one.
    LegacyDb reference;
    ASSERT_TRUE(ensure_layout_v2(*reference.storage).has_value());

    // The two flags say which log lines a resume must show. One flag serves both rebuilds because
    // adjacency and timestamp index belong to the same phase.
    struct Case { LayoutMigrationPhase phase; bool copies; bool rebuilds; };
    Case cases[] = {
        {LayoutMigrationPhase::Copying, true, true},
        {LayoutMigrationPhase::Rebuilding, false, true},
        {LayoutMigrationPhase::Verified, false, false},
        {LayoutMigrationPhase::Complete, false, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(phase_text(c.phase));
        LegacyDb db;
        // The state the earlier phases leave behind, as an interrupted open would.
        ASSERT_TRUE(copy_phase(*db.storage).has_value());
        // Copying and Rebuilding start with only the copy done; Verified and Complete also have
        // both rebuilds. The last two differ in nothing but the recorded state.
        if (c.phase != LayoutMigrationPhase::Copying) {
            ASSERT_TRUE(db.storage->rebuild_adjacency_from_edges().has_value());
            if (c.phase != LayoutMigrationPhase::Rebuilding) {
                ASSERT_TRUE(rebuild_timestamp_index(*db.storage).has_value());
            }
        }
        // Recorded after the work above, so this is the phase the next call reads.
        ASSERT_TRUE(set_state(*db.storage, c.phase).has_value());

        CaptureSink logs;
        auto done = ensure_layout_v2(*db.storage);
        ASSERT_TRUE(done.has_value()) << done.error().to_string();
        // The trailing " (" closes the phase name, so a longer name cannot match by accident. The
        // line is expected even for Complete, because the legacy keys are still there and have to
        // go before the snapshots can agree.
        EXPECT_TRUE(logged(logs, fmt::format("iniciando en fase {} (", phase_name(c.phase))));
        EXPECT_EQ(logged(logs, "copy completo"), c.copies);
        EXPECT_EQ(logged(logs, "adyacencia v2 reconstruida"), c.rebuilds);
        EXPECT_EQ(logged(logs, "índice ts reconstruido"), c.rebuilds);
        EXPECT_EQ(db.snapshot(), reference.snapshot());
    }
}

TEST(LayoutMigration, AnUnknownStateStopsTheOpenAndWritesNothing) {
    LegacyDb db;
    // The 0xFF byte makes the stored text both unknown as a phase and invalid as UTF-8.
    ASSERT_TRUE(db.storage->catalog().insert(meta_key("layout_migration_state"), to_bytes("copied\xff")).has_value());
    auto before = db.snapshot();
    auto done = ensure_layout_v2(*db.storage);
    ASSERT_FALSE(done.has_value());
    // The stray byte appears as U+FFFD (EF BF BD), so the error text itself stays valid UTF-8.
    EXPECT_EQ(done.error().to_string(),
              "Storage error: migración de layout v1→v2: estado de migración de layout desconocido: copied\xEF\xBF\xBD");
    EXPECT_EQ(done.error().kv_kind(), KvErrorKind::Corruption);
    EXPECT_EQ(db.snapshot(), before);
}

TEST(LayoutMigration, UnreadableLegacyDataStopsTheOpenBeforeAnythingIsWritten) {
    Uuid a = id_of(1);
    struct Case {
        const char* name;
        std::function<void(LegacyDb&)> damage;
        // Matched as a part of the error, since some messages go on with the decoder's own text.
        std::string message;
    };
    // Each case breaks one thing. 0xC1 is the byte MessagePack never uses; the short pointer has 3
    // bytes instead of 8; the dangling one names version 5 where this node has only 1 and 2; the
    // meta name after "meta:" is 'x' and 0xFE, hence [78, fe].
    Case cases[] = {
        {"unknown node suffix", [&](LegacyDb& db) { db.put(legacy(a, ":colour"), {}); },
         "migración de layout v1→v2: clave desconocida en el namespace node: " + legacy(a, ":colour")},
        {"version record", [&](LegacyDb& db) { db.put(legacy(a, ":v2"), Bytes{0xC1}); },
         "migración de layout v1→v2: la versión 2 de " + a.to_string() + " no se puede leer: "},
        {"short current pointer", [&](LegacyDb& db) { db.put(legacy(a, ":current"), Bytes{2, 0, 0}); },
         "migración de layout v1→v2: puntero current de " + a.to_string() + " malformado"},
        {"dangling current pointer", [&](LegacyDb& db) { db.put(legacy(a, ":current"), le_u64(5)); },
         "migración de layout v1→v2: el puntero current de " + a.to_string() + " apunta a la versión 5, que no existe"},
        {"meta name", [&](LegacyDb& db) { db.put(std::string("meta:x\xfe"), {}); },
         "migración de layout v1→v2: nombre meta no-UTF8: [78, fe]"},
        {"edge record", [&](LegacyDb& db) {
             // 0x90 is an empty MessagePack array: well formed, but with none of an edge's fields.
             // The record sits in the edges tree, so the check before the first write has to reach
             // beyond the legacy keys.
             ASSERT_TRUE(db.storage->edges().insert(as_view("broken"), Bytes{0x90}).has_value());
         }, "MessagePack deserialize error"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        LegacyDb db;
        c.damage(db);
        // Taken after the damage, so any difference later comes from the migration.
        auto before = db.snapshot();
        auto done = ensure_layout_v2(*db.storage);
        ASSERT_FALSE(done.has_value());
        EXPECT_NE(done.error().message().find(c.message), std::string::npos) << done.error().to_string();
        EXPECT_EQ(db.snapshot(), before);
        // The refused attempt must leave nothing behind that would let a later one skip the check.
        EXPECT_FALSE(ensure_layout_v2(*db.storage).has_value()) << "every later open stops the same way";
    }
}

TEST(LayoutMigration, TheProofRefusesACopyThatDiffers) {
    struct Case {
        const char* name;
        // Changes the copied side only; the legacy keys in the default tree are left alone.
        std::function<void(LegacyDb&)> tamper;
        std::string message;
    };
    Uuid a = id_of(1);
    Case cases[] = {
        {"a node record", [&](LegacyDb& db) {
             // Overwrites an existing key, so the copy still has 2 entries and only the content
             // digest can tell it apart.
             ASSERT_TRUE(db.storage->entities().insert(node_key(a), node_bytes(a, "Robot")).has_value());
         }, "verificación de identidad FALLÓ en nodos base (entities): legacy 2 entradas (digest "},
        {"a missing version", [&](LegacyDb& db) {
             // Here the number of entries differs as well: 3 legacy versions against 2 in the
             // copy.
             ASSERT_TRUE(db.storage->history().remove(version_key(a, 1)).has_value());
         }, "verificación de identidad FALLÓ en versiones MVCC (history v|): legacy 3 entradas (digest "},
        {"a clock gone back", [&](LegacyDb& db) {
             // The legacy clock stands at 9, so a copied value of 3 would hand out used numbers
             // again.
             ASSERT_TRUE(db.storage->catalog().insert(meta_key("next_tx_id"), encode_be_u64(3)).has_value());
         }, "el reloj next_tx_id retrocedió en la copia (3 < 9)"},
        {"a changed meta", [&](LegacyDb& db) {
             ASSERT_TRUE(db.storage->catalog().insert(meta_key("rdf_prefixes"), to_bytes("{}")).has_value());
         }, "la meta rdf_prefixes no es idéntica en catalog"},
        {"a malformed history key", [&](LegacyDb& db) {
             // 'x' is byte 0x78, which gives the [78, 01] of the message.
             ASSERT_TRUE(db.storage->history().insert(Bytes{'x', 1}, {}).has_value());
         }, "clave malformada en el keyspace history (2 bytes: [78, 01])"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        LegacyDb db;
        ASSERT_TRUE(copy_phase(*db.storage).has_value());
        // The untouched copy has to pass first; only then does the failure below prove that the
        // tampering caused it.
        ASSERT_TRUE(verify_identity(*db.storage).has_value());
        c.tamper(db);
        auto old = db.engine->snapshot("default");
        auto proof = verify_identity(*db.storage);
        ASSERT_FALSE(proof.has_value());
        EXPECT_NE(proof.error().message().find(c.message), std::string::npos) << proof.error().to_string();
        EXPECT_EQ(db.engine->snapshot("default"), old) << "the legacy data stay intact";
    }
}

TEST(LayoutMigration, TheCopyNeverLowersAClock) {
    // One value below the legacy 12 and one above it: 4 is raised to 12, while 50 stays.
    for (std::uint64_t catalog_value : {4u, 50u}) {
        LegacyDb db;
        db.put("meta:next_timestamp", encode_be_u64(12));
        ASSERT_TRUE(db.storage->catalog().insert(meta_key("next_timestamp"), encode_be_u64(catalog_value)).has_value());
        ASSERT_TRUE(copy_phase(*db.storage).has_value());
        EXPECT_EQ(Storage::get_meta_u64(db.storage->catalog(), "next_timestamp").value(), std::max<std::uint64_t>(catalog_value, 12));
    }
}

TEST(LayoutMigration, TheTimestampIndexIsRebuiltInBatchesWithProgressLines) {
    auto engine = MemoryEngine::create();
    auto storage = Storage::open(engine, StorageProfile::Default).value();
    std::vector<KvWrite> writes;
    // Timestamps run from 1 to 25000, one version per id, so every version yields its own index
    // entry and the highest timestamp equals the count.
    for (std::uint32_t i = 0; i < 25'000; ++i) writes.push_back({version_key(id_of(i), 1), version_bytes(id_of(i), 1, i + 1, std::nullopt)});
    ASSERT_TRUE(storage->history().apply_batch(std::move(writes)).has_value());
    // If this entry survived, the index would hold 25001 entries and the size check below would
    // fail.
    ASSERT_TRUE(storage->indexes().insert(Bytes{'t', 9}, {}).has_value());  // stale: cleared first
    CaptureSink logs;
    ASSERT_TRUE(rebuild_timestamp_index(*storage).has_value());
    std::vector<std::string> lines;
    for (auto& r : logs.records()) lines.push_back(r.message);
    // A line for every full 10000 entries; the last 5000 appear only in the closing total.
    // Comparing the whole list also fixes the order and rules out further lines.
    std::vector<std::string> expected = {"migración de layout: 10000 entradas ts reconstruidas…",
                                         "migración de layout: 20000 entradas ts reconstruidas…",
                                         "migración de layout: índice ts reconstruido (25000 entradas)"};
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(engine->snapshot("indexes").size(), 25'000u);
    EXPECT_EQ(storage->max_indexed_timestamp().value(), 25'000u);
}

TEST(LayoutMigration, ActiveLayoutWithPendingCleanupOnlyCleansUp) {
    LegacyDb db;
    // Stands for an open that stopped between activating the layout and cleaning up: the format is
    // set, the legacy keys are still present and the cleanup flag is missing.
    ASSERT_TRUE(db.storage->catalog().insert(meta_key("layout_format"), encode_be_u64(2)).has_value());
    CaptureSink logs;
    ASSERT_TRUE(ensure_layout_v2(*db.storage).has_value());
    EXPECT_TRUE(logged(logs, "layout v2 activo con limpieza pendiente — reanudando cleanup del legacy"));
    EXPECT_FALSE(logged(logs, "iniciando en fase"));
    // The legacy nodes were never copied in this setup, so an empty tree proves that the copy
    // phase did not run.
    EXPECT_EQ(db.size_of("entities"), 0u) << "nothing is copied";
    EXPECT_EQ(db.meta("legacy_cleanup_done"), encode_be_u64(1));
    EXPECT_EQ(db.size_of("default"), 2u);  // the marker and the "idx:prop:" key
}

// Fails the k-th engine operation of a migration, for every k, then opens again without the
// fault: the database always ends exactly where an undisturbed migration ends.
TEST(LayoutMigration, AFaultAtAnyEngineOperationIsResumedByTheNextOpen) {
    LegacyDb reference;
    ASSERT_TRUE(ensure_layout_v2(*reference.storage).has_value());
    const Snapshot target = reference.snapshot();

    // There is no upper bound because the number of operations is not known beforehand. The loop
    // ends at the first k that the migration finishes without reaching.
    for (int k = 1;; ++k) {
        SCOPED_TRACE(k);
        LegacyDb db;
        // Shared with the hook, which keeps its own reference, so the count can still be read
        // after the hook is removed.
        auto count = std::make_shared<std::atomic<int>>(0);
        // Set after the fixture is filled, so only the migration's operations count. Just the k-th
        // fails and later ones work again, which also exposes code that carries on after an error.
        db.engine->set_fault_hook([count, k](std::string_view op, std::string_view) -> std::optional<DbError> {
            if (++*count == k) return DbError::storage({"injected fault in " + std::string(op), KvErrorKind::Io});
            return std::nullopt;
        });
        auto first = ensure_layout_v2(*db.storage);
        // Removed at once, so that the reopening and the second run meet no fault.
        db.engine->set_fault_hook(nullptr);
        if (first) {
            // With 150 operations, for example, k = 151 is the first success and the count is 150.
            // A count of k or more would mean that an error was swallowed.
            ASSERT_LT(count->load(), k) << "the fault fired but the migration reported success";
            EXPECT_EQ(db.snapshot(), target);
            // Guards the test itself: if the hook were never called, k = 1 would succeed at once
            // and the loop would have tried nothing.
            EXPECT_GT(k, 100) << "a migration of this database takes more engine operations";
            break;  // k is past the last operation: every position has been tried
        }
        // The caller must see the injected error, not some later failure that it led to.
        EXPECT_NE(first.error().message().find("injected fault"), std::string::npos) << first.error().to_string();
        // A new Storage drops whatever the failed one held in memory, leaving only what reached
        // the engine, as after a restart.
        db.reopen();
        auto second = ensure_layout_v2(*db.storage);
        ASSERT_TRUE(second.has_value()) << second.error().to_string();
        EXPECT_EQ(db.snapshot(), target);
    }
}

}  // namespace
}  // namespace vetchdb::storage::layout_migrate
