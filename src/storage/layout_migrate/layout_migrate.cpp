// The layout migration's phases and its driver.
#include "storage/layout_migrate/layout_migrate.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "base/log.hpp"
#include "base/utf8.hpp"

namespace vetchdb::storage::layout_migrate {

namespace {

// Moves a database from text keys in the default tree to byte keys in separate trees, resuming
// where an earlier open stopped. ensure_layout_v2 reads its position from the catalog, then copies
// records and metas, compares both layouts, rebuilds the adjacency and timestamp indexes,
// activates the new layout and purges the old keys. The catalog is the only state the phases share
// between opens, and a phase is recorded there only after the work before it has succeeded. The
// old keys must stay until activation, because copying and verification both read them again.
constexpr const char* kTarget = "vetchdb::storage::layout_migrate";
// Lives in the default tree and is written by cleanup_legacy. It begins with "meta:", so every
// scan of that prefix has to step over it or it would be treated as a legacy meta.
constexpr std::string_view kMarkerKey = "meta:layout_migrated_to";
constexpr std::string_view kMetaPrefix = "meta:";
constexpr std::string_view kNodePrefix = "node:";
// One entry under any of these prefixes, other than the marker, makes ensure_layout_v2 treat the
// database as legacy. Keys such as "idx:prop:name:x" are not covered and do not trigger a
// migration by themselves.
constexpr std::array<std::string_view, 5> kLegacyPrefixes = {"node:", "ts:", "idx:out:", "idx:in:", "meta:"};

// The result borrows the bytes and checks nothing about their encoding, so it must not outlive the
// key or value it was made from.
std::string_view text_of(ByteView bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

DbError migration_error(std::string detail) {
    return DbError::storage({"migración de layout v1→v2: " + detail, KvErrorKind::Corruption});
}

DbError unrecognized_node_key(ByteView key) {
    return migration_error("clave desconocida en el namespace node: " + base::utf8_lossy(key));
}

// Current pointers store their version low byte first: 02 00 00 00 00 00 00 00 reads as 2. Exactly
// eight bytes are read without a length check, so callers test the size beforehand.
std::uint64_t read_le_u64(ByteView value) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v |= std::uint64_t(value[i]) << (8 * i);
    return v;
}

// Stops at UINT64_MAX, since wrapping would turn the highest timestamp into a next timestamp of 0.
std::uint64_t saturating_next(std::uint64_t t) { return t == UINT64_MAX ? t : t + 1; }

// Walks every entry of `iter`, stopping at the first error (of the scan or of `visit`).
template <class Visit>
DbResult<void> walk(KvIter& iter, Visit visit) {
    // An empty item ends the scan, while an item holding an error aborts it. The key and value
    // passed to the visitor belong to this iteration's item, so a visitor has to copy whatever it
    // keeps.
    while (auto item = iter.next()) {
        if (!*item) return base::fail(std::move(item->error()));
        TRY(visit((*item)->first, (*item)->second));
    }
    return {};
}

// A legacy meta key's name, which must be text.
DbResult<std::string_view> meta_name(const Bytes& key) {
    // Requires a key that starts with "meta:", which holds for keys taken from a scan of that
    // prefix. The returned name points into the key: "meta:next_tx_id" yields "next_tx_id".
    ByteView name = ByteView(key).subspan(kMetaPrefix.size());
    if (!base::is_valid_utf8(name)) return base::fail(migration_error("nombre meta no-UTF8: " + hex_byte_list(name)));
    return text_of(name);
}

// These two names follow a different rule from other metas: the copy keeps the larger value, and
// verification accepts a catalog value that is ahead of the legacy one. Other metas must match
// byte for byte.
bool is_clock(std::string_view name) { return name == "next_tx_id" || name == "next_timestamp"; }

// The four record sets of the identity proof, each as a count and an order-independent digest.
struct SetDigest {
    std::uint64_t count = 0;
    std::uint64_t digest = 0;

    // Hashes one record on its own and adds the hash to the sum modulo 2^64. Addition makes the
    // scan order irrelevant, which matters because text keys and byte keys sort differently. Two
    // equal records contribute twice their hash instead of cancelling out as they would under xor.
    void add(const Uuid& id, std::optional<std::uint64_t> version, ByteView value) {
        std::uint64_t h = 0xcbf29ce484222325ull;  // the FNV-1a offset basis
        auto mix = [&h](const std::uint8_t* p, std::size_t n) {
            for (std::size_t i = 0; i < n; ++i) {
                h ^= p[i];
                h *= 0x100000001b3ull;
            }
        };
        mix(id.bytes.data(), 16);
        if (version) {
            Bytes eight = encode_be_u64(8);
            Bytes number = encode_be_u64(*version);
            mix(eight.data(), 8);
            mix(number.data(), 8);
        }
        // The length goes in ahead of the value, so the hash depends on where the value begins and
        // not just on the joined bytes.
        Bytes length = encode_be_u64(value.size());
        mix(length.data(), 8);
        mix(value.data(), value.size());
        ++count;
        digest += h;  // wrapping
    }
    bool operator==(const SetDigest&) const = default;
};

// Kept apart by kind so that a record stored under the wrong kind shows up as a mismatch, and so
// that the error can name the set that differs.
struct RecordSets {
    SetDigest nodes, versions, currents, lists;
};

// Feeds the parsed id and version to the digest, not the key text. That is what makes the result
// comparable with current_sets, whose keys have another form.
DbResult<RecordSets> legacy_sets(Storage& storage) {
    RecordSets sets;
    auto scan = storage.default_tree().scan_prefix(as_view(kNodePrefix));
    TRY(walk(*scan, [&](const Bytes& key, const Bytes& value) -> DbResult<void> {
        LegacyNodeKey parsed = parse_legacy_node_key(key);
        switch (parsed.kind) {
            case LegacyNodeKey::Kind::Record: sets.nodes.add(parsed.id, std::nullopt, value); break;
            case LegacyNodeKey::Kind::Version: sets.versions.add(parsed.id, parsed.version, value); break;
            case LegacyNodeKey::Kind::Current: sets.currents.add(parsed.id, std::nullopt, value); break;
            case LegacyNodeKey::Kind::Versions: sets.lists.add(parsed.id, std::nullopt, value); break;
            case LegacyNodeKey::Kind::Unrecognized: return base::fail(unrecognized_node_key(key));
        }
        return {};
    }));
    return sets;
}

// Walks the two trees whole instead of by prefix, so a surplus entry either changes a count or
// fails as a malformed key. The digests take the same inputs in the same roles as in legacy_sets;
// a change to one function needs the same change in the other.
DbResult<RecordSets> current_sets(Storage& storage) {
    RecordSets sets;
    auto entities = storage.entities().iter();
    TRY(walk(*entities, [&](const Bytes& key, const Bytes& value) -> DbResult<void> {
        if (key.size() != kNodeKeyLen || key[0] != 'n') return base::fail(malformed_key("entities", key));
        sets.nodes.add(Uuid::from_bytes(key.data() + 1), std::nullopt, value);
        return {};
    }));
    auto history = storage.history().iter();
    TRY(walk(*history, [&](const Bytes& key, const Bytes& value) -> DbResult<void> {
        // An empty key gets a tag that matches none of the accepted ones, so it is rejected below
        // without its first byte being read.
        char tag = key.empty() ? '\0' : static_cast<char>(key[0]);
        // Only 'v' keys carry a version number, held in eight bytes from offset 17, after the tag
        // and the 16-byte id. The length test has to pass before those offsets are read.
        std::size_t want = tag == 'v' ? kVersionKeyLen : kNodeKeyLen;
        if ((tag != 'v' && tag != 'c' && tag != 'l') || key.size() != want)
            return base::fail(malformed_key("history", key));
        Uuid id = Uuid::from_bytes(key.data() + 1);
        if (tag == 'v') sets.versions.add(id, read_be(key.data() + 17, 8), value);
        else if (tag == 'c') sets.currents.add(id, std::nullopt, value);
        else sets.lists.add(id, std::nullopt, value);
        return {};
    }));
    return sets;
}

DbError identity_failure(std::string_view set, const SetDigest& legacy, const SetDigest& current) {
    return migration_error(fmt::format(
        "verificación de identidad FALLÓ en {}: legacy {} entradas (digest {:016x}) vs v2 {} entradas (digest {:016x}); "
        "la base NO es utilizable en v2 — el legacy quedó intacto, recuperable con un binario ≤0.5.2 o con "
        "copy_database",
        set, legacy.count, legacy.digest, current.count, current.digest));
}

DbError malformed_pointer(const Uuid& id) {
    return migration_error(fmt::format("puntero current de {} malformado", id.to_string()));
}
DbError dangling_pointer(const Uuid& id, std::uint64_t version) {
    return migration_error(fmt::format("el puntero current de {} apunta a la versión {}, que no existe", id.to_string(), version));
}

Bytes phase_bytes(LayoutMigrationPhase phase) { return to_bytes(phase_text(phase)); }

}  // namespace

// These words are persisted in the catalog, so changing one would make a migration already in
// progress unreadable to parse_phase. The empty result is reached only for a value outside the
// enum.
std::string_view phase_text(LayoutMigrationPhase phase) {
    switch (phase) {
        case LayoutMigrationPhase::Copying: return "copying";
        case LayoutMigrationPhase::Rebuilding: return "rebuilding";
        case LayoutMigrationPhase::Verified: return "verified";
        case LayoutMigrationPhase::Complete: return "complete";
    }
    return "";
}

std::string_view phase_name(LayoutMigrationPhase phase) {
    switch (phase) {
        case LayoutMigrationPhase::Copying: return "Copying";
        case LayoutMigrationPhase::Rebuilding: return "Rebuilding";
        case LayoutMigrationPhase::Verified: return "Verified";
        case LayoutMigrationPhase::Complete: return "Complete";
    }
    return "";
}

// Compares against phase_text, so reading and writing share one spelling. The match is exact, and
// a new phase must also be added to this list or its stored state will be refused.
std::optional<LayoutMigrationPhase> parse_phase(std::string_view stored) {
    for (auto phase : {LayoutMigrationPhase::Copying, LayoutMigrationPhase::Rebuilding, LayoutMigrationPhase::Verified,
                       LayoutMigrationPhase::Complete})
        if (phase_text(phase) == stored) return phase;
    return std::nullopt;
}

// Reports success only when both the write and the flush have succeeded, so the driver does not go
// on to the next phase before that.
DbResult<void> set_state(Storage& storage, LayoutMigrationPhase phase) {
    TRY(storage.catalog().insert(meta_key("layout_migration_state"), phase_bytes(phase)));
    return storage.engine()->flush();
}

// Collects versions and pointers in one scan and matches them afterwards, because ":current" sorts
// ahead of ":v1" and a pointer can be met before its version. The set and the list are held in
// memory for the whole database.
DbResult<void> check_legacy_readable(Storage& storage) {
    // Version numbers present per node, to check the current pointers against; the legacy key
    // text of a version need not be in one canonical form, so presence is decided on the
    // parsed key, not by looking a rebuilt text up.
    std::set<std::pair<Uuid, std::uint64_t>> versions;
    std::vector<std::pair<Uuid, Bytes>> pointers;
    auto nodes = storage.default_tree().scan_prefix(as_view(kNodePrefix));
    TRY(walk(*nodes, [&](const Bytes& key, const Bytes& value) -> DbResult<void> {
        LegacyNodeKey parsed = parse_legacy_node_key(key);
        switch (parsed.kind) {
            case LegacyNodeKey::Kind::Unrecognized: return base::fail(unrecognized_node_key(key));
            case LegacyNodeKey::Kind::Version: {
                // rebuild_timestamp_index will decode these same records for their timestamps.
                // Decoding them now makes a bad record fail before anything has been written.
                auto record = VersionedNode::from_msgpack(value);
                if (!record)
                    return base::fail(migration_error(fmt::format("la versión {} de {} no se puede leer: {}", parsed.version,
                                                                  parsed.id.to_string(), record.error().to_string())));
                versions.emplace(parsed.id, parsed.version);
                break;
            }
            case LegacyNodeKey::Kind::Current: pointers.emplace_back(parsed.id, value); break;
            // Node records and version lists are later copied as raw bytes, so only their keys are
            // checked here.
            default: break;
        }
        return {};
    }));
    for (auto& [id, value] : pointers) {
        // Has to precede read_le_u64, which reads eight bytes regardless. A pointer holding 2 then
        // passes only if version 2 of that same id was collected above.
        if (value.size() != 8) return base::fail(malformed_pointer(id));
        std::uint64_t version = read_le_u64(value);
        if (!versions.contains({id, version})) return base::fail(dangling_pointer(id, version));
    }
    auto metas = storage.default_tree().scan_prefix(as_view(kMetaPrefix));
    TRY(walk(*metas, [&](const Bytes& key, const Bytes&) -> DbResult<void> {
        if (text_of(key) != kMarkerKey) TRY(meta_name(key));
        return {};
    }));
    auto edges = storage.edges().iter();
    // The decoded edge is discarded; only success matters, because the adjacency is later rebuilt
    // from these edges.
    return walk(*edges, [&](const Bytes&, const Bytes& value) -> DbResult<void> {
        TRY(Edge::from_msgpack(value));
        return {};
    });
}

// Changes keys but leaves values untouched, which is what lets verify_identity compare them by
// digest. A repeated run produces the same keys and values for the records, so an interrupted copy
// can start over from the first key.
DbResult<void> copy_phase(Storage& storage) {
    KvWrites entities, history;
    std::uint64_t copied = 0;
    auto flush_lists = [&]() -> DbResult<void> {
        std::vector<KvTreeWrites> tx;
        // The exchange hands over the gathered writes and leaves an empty list for the next batch.
        // Both trees go into one transaction.
        tx.push_back({"entities", std::exchange(entities, {})});
        tx.push_back({"history", std::exchange(history, {})});
        return storage.engine()->transaction(std::move(tx));
    };
    auto nodes = storage.default_tree().scan_prefix(as_view(kNodePrefix));
    TRY(walk(*nodes, [&](const Bytes& key, const Bytes& value) -> DbResult<void> {
        LegacyNodeKey parsed = parse_legacy_node_key(key);
        switch (parsed.kind) {
            case LegacyNodeKey::Kind::Record: entities.put(node_key(parsed.id), value); break;
            case LegacyNodeKey::Kind::Version: history.put(version_key(parsed.id, parsed.version), value); break;
            case LegacyNodeKey::Kind::Current: history.put(current_version_key(parsed.id), value); break;
            case LegacyNodeKey::Kind::Versions: history.put(version_list_key(parsed.id), value); break;
            case LegacyNodeKey::Kind::Unrecognized: return base::fail(unrecognized_node_key(key));
        }
        // Counts keys of both trees together. With 25,000 keys the scan flushes at 10,000 and
        // 20,000, and the last 5,000 are left for the flush after the loop.
        if (++copied % kBatchKeys == 0) {
            TRY(flush_lists());
            VLOG_INFO(kTarget, "migración de layout: {} claves node: copiadas…", copied);
        }
        return {};
    }));
    // Skipped when the total is an exact multiple of the batch size, or when there were no node
    // keys, since nothing is pending then.
    if (!entities.empty() || !history.empty()) TRY(flush_lists());

    std::uint64_t metas_copied = 0;
    auto metas = storage.default_tree().scan_prefix(as_view(kMetaPrefix));
    TRY(walk(*metas, [&](const Bytes& key, const Bytes& value) -> DbResult<void> {
        if (text_of(key) == kMarkerKey) return {};
        std::string_view name = TRY(meta_name(key));
        // A clock never goes back: the catalog may already be ahead of the legacy value.
        if (is_clock(name)) TRY(storage.catalog().update(meta_key(name), keep_max_u64(read_be_prefix_u64(value))));
        else TRY(storage.catalog().insert(meta_key(name), value));
        ++metas_copied;
        return {};
    }));
    VLOG_INFO(kTarget, "migración de layout: copy completo ({} claves node:, {} metas)", copied, metas_copied);
    return {};
}

// Works in three steps: the four record sets must agree, each copied pointer must lead to a copied
// version, and each legacy meta must be present in the catalog. A failure leaves the stored phase
// at Copying, so the next open repeats the copy and this proof.
DbResult<void> verify_identity(Storage& storage) {
    RecordSets legacy = TRY(legacy_sets(storage));
    RecordSets current = TRY(current_sets(storage));
    struct Named { std::string_view name; const SetDigest& legacy; const SetDigest& current; };
    Named compared[] = {
        {"nodos base (entities)", legacy.nodes, current.nodes},
        {"versiones MVCC (history v|)", legacy.versions, current.versions},
        {"punteros current (history c|)", legacy.currents, current.currents},
        {"listas de versiones (history l|)", legacy.lists, current.lists},
    };
    for (auto& set : compared)
        if (!(set.legacy == set.current)) return base::fail(identity_failure(set.name, set.legacy, set.current));

    auto pointers = storage.history().scan_prefix(Bytes{'c'});
    TRY(walk(*pointers, [&](const Bytes& key, const Bytes& value) -> DbResult<void> {
        if (key.size() != kNodeKeyLen || key[0] != 'c') return base::fail(malformed_key("history", key));
        Uuid id = Uuid::from_bytes(key.data() + 1);
        if (value.size() != 8) return base::fail(malformed_pointer(id));
        std::uint64_t version = read_le_u64(value);
        // A direct lookup works here because version_key builds the key from the number, whereas
        // the legacy text form could vary.
        if (!TRY(storage.history().contains_key(version_key(id, version))))
            return base::fail(dangling_pointer(id, version));
        return {};
    }));

    auto metas = storage.default_tree().scan_prefix(as_view(kMetaPrefix));
    TRY(walk(*metas, [&](const Bytes& key, const Bytes& value) -> DbResult<void> {
        if (text_of(key) == kMarkerKey) return {};
        std::string_view name = TRY(meta_name(key));
        if (is_clock(name)) {
            // A clock missing from the catalog counts as 0 and therefore passes only against a
            // legacy value of 0. For a legacy 9, a stored 9 or 12 is accepted and 8 is refused.
            std::uint64_t stored = TRY(Storage::get_meta_u64(storage.catalog(), name)).value_or(0);
            std::uint64_t old = read_be_prefix_u64(value);
            if (stored < old)
                return base::fail(migration_error(fmt::format("el reloj {} retrocedió en la copia ({} < {})", name, stored, old)));
        } else {
            auto stored = TRY(storage.catalog().get(meta_key(name)));
            if (!stored || *stored != value)
                return base::fail(migration_error(fmt::format("la meta {} no es idéntica en catalog", name)));
        }
        return {};
    }));
    VLOG_INFO(kTarget, "migración de layout: verificación de identidad OK ({} nodos, {} versiones, {} currents, {} listas)",
              legacy.nodes.count, legacy.versions.count, legacy.currents.count, legacy.lists.count);
    return {};
}

// Clears the whole indexes tree first, so entries left by an interrupted run cannot remain, then
// derives one entry per version record in history. It must run after the copy, which fills
// history.
DbResult<void> rebuild_timestamp_index(Storage& storage) {
    TRY(storage.indexes().clear());
    std::vector<KvWrite> pending;
    std::uint64_t total = 0;
    auto versions = storage.history().scan_prefix(Bytes{'v'});
    TRY(walk(*versions, [&](const Bytes& key, const Bytes& value) -> DbResult<void> {
        if (key.size() != kVersionKeyLen || key[0] != 'v') return base::fail(malformed_key("history", key));
        VersionedNode version = TRY(VersionedNode::from_msgpack(value));
        // Only the timestamp comes from the decoded record; the id and version are taken from the
        // history key. The index key holds all the information, so the value is empty. Versions at
        // timestamps 10, 20 and 30 give three entries.
        pending.push_back({timestamp_key(version.timestamp, Uuid::from_bytes(key.data() + 1), read_be(key.data() + 17, 8)), Bytes{}});
        if (++total % kBatchKeys == 0) {
            TRY(storage.indexes().apply_batch(std::exchange(pending, {})));
            VLOG_INFO(kTarget, "migración de layout: {} entradas ts reconstruidas…", total);
        }
        return {};
    }));
    if (!pending.empty()) TRY(storage.indexes().apply_batch(std::move(pending)));
    VLOG_INFO(kTarget, "migración de layout: índice ts reconstruido ({} entradas)", total);
    return {};
}

// Expects the timestamp index to have been rebuilt, since the next timestamp is derived from the
// highest one indexed: with 30 as the highest, the clock is raised to at least 31.
DbResult<void> activate(Storage& storage) {
    std::uint64_t latest = TRY(storage.max_indexed_timestamp());
    TRY(raise_next_timestamp(storage.catalog(), saturating_next(latest)));
    std::vector<KvWrite> batch;
    // Once this reads 2, later opens no longer look at the migration phase. The clock therefore
    // has to be raised before this batch is applied.
    batch.push_back({meta_key("layout_format"), encode_be_u64(2)});
    batch.push_back({meta_key("layout_migration_state"), phase_bytes(LayoutMigrationPhase::Complete)});
    TRY(storage.catalog().apply_batch(std::move(batch)));
    TRY(storage.engine()->flush());
    VLOG_INFO(kTarget, "migración de layout: layout v2 ACTIVADO (layout_format=2)");
    return {};
}

// Must not run before activation, as it removes the data that a repeated copy would need. An
// interrupted purge simply starts again: keys already removed are no longer found, and the
// remaining ones are collected as before.
DbResult<void> cleanup_legacy(Storage& storage) {
    KvTree& legacy = storage.default_tree();
    TRY(legacy.insert(as_view(kMarkerKey), encode_be_u64(2)));
    // The marker test comes first because the marker also matches "meta:". Keys outside the listed
    // prefixes are removed only if the node key parser recognises them; the others stay in the
    // tree.
    auto purgeable = [](const Bytes& key) {
        std::string_view text = text_of(key);
        if (text == kMarkerKey) return false;
        for (std::string_view prefix : {"meta:", "ts:", "idx:out:", "idx:in:"})
            if (text.starts_with(prefix)) return true;
        return parse_legacy_node_key(key).kind != LegacyNodeKey::Kind::Unrecognized;
    };
    std::uint64_t total = 0;
    // Each round scans afresh from the start and collects its removals before writing them. With
    // 25,000 purgeable keys, three rounds remove 10,000, 10,000 and 5,000, and a fourth finds none
    // and ends the loop.
    for (;;) {
        std::vector<KvWrite> removals;
        auto scan = legacy.iter();
        while (removals.size() < kBatchKeys) {
            auto item = scan->next();
            if (!item) break;
            if (!*item) return base::fail(std::move(item->error()));
            // A write without a value is a removal, unlike the present but empty value used for
            // timestamp entries.
            if (purgeable((*item)->first)) removals.push_back({std::move((*item)->first), std::nullopt});
        }
        if (removals.empty()) break;
        total += removals.size();
        TRY(legacy.apply_batch(std::move(removals)));
        VLOG_INFO(kTarget, "migración de layout: {} claves legacy purgadas…", total);
    }
    // Written only after a round has found nothing left to purge, because ensure_layout_v2 takes
    // its presence as the sign that no cleanup is pending.
    TRY(storage.catalog().insert(meta_key("legacy_cleanup_done"), encode_be_u64(1)));
    TRY(storage.engine()->flush());
    VLOG_INFO(kTarget, "migración de layout: cleanup del legacy completo ({} claves)", total);
    return {};
}

// Settles three cases before any migration work: an active v2 layout, which at most needs its
// cleanup finished; a stored phase to resume; and no stored phase, where the default tree decides
// between a fresh database and a legacy one.
DbResult<void> ensure_layout_v2(Storage& storage) {
    KvTree& catalog = storage.catalog();
    // A missing format counts as 0 and so leads on to the phase check.
    if (TRY(Storage::get_meta_u64(catalog, "layout_format")).value_or(0) >= 2) {
        if (!TRY(catalog.get(meta_key("legacy_cleanup_done")))) {
            VLOG_INFO(kTarget, "layout v2 activo con limpieza pendiente — reanudando cleanup del legacy");
            TRY(cleanup_legacy(storage));
        }
        return {};
    }

    LayoutMigrationPhase phase = LayoutMigrationPhase::Copying;
    auto stored = TRY(catalog.get(meta_key("layout_migration_state")));
    if (stored) {
        auto parsed = parse_phase(text_of(*stored));
        // An unknown phase stops the open. Falling back to Copying would restart from a state this
        // code cannot interpret.
        if (!parsed)
            return base::fail(migration_error("estado de migración de layout desconocido: " + base::utf8_lossy(*stored)));
        phase = *parsed;
    } else {
        bool legacy_found = false;
        for (std::string_view prefix : kLegacyPrefixes) {
            auto scan = storage.default_tree().scan_prefix(as_view(prefix));
            while (auto item = scan->next()) {
                if (!*item) return base::fail(std::move(item->error()));
                // The marker alone is no legacy data, so the scan goes on to look for another key
                // under the prefix.
                if (text_of((*item)->first) == kMarkerKey) continue;
                legacy_found = true;
                break;
            }
            if (legacy_found) break;
        }
        // With nothing to migrate, both metas are set at once, so the next open returns from the
        // first check without scanning or cleaning up.
        if (!legacy_found) {
            std::vector<KvWrite> batch;
            batch.push_back({meta_key("layout_format"), encode_be_u64(2)});
            batch.push_back({meta_key("legacy_cleanup_done"), encode_be_u64(1)});
            return catalog.apply_batch(std::move(batch));
        }
    }

    VLOG_INFO(kTarget,
              "migración de layout v1→v2: iniciando en fase {} (O(datos); no interrumpir a mano — es reanudable, "
              "pero el primer open tarda)",
              phase_name(phase));
    // The phases run in sequence from the entry point: Copying continues into Rebuilding through
    // the updated variable, a stored Rebuilding skips the copy, and Verified or Complete goes
    // straight to activation.
    if (phase == LayoutMigrationPhase::Copying) {
        // Precedes the first set_state, so unreadable legacy data is refused before the migration
        // has written even its own state.
        TRY(check_legacy_readable(storage));
        TRY(set_state(storage, LayoutMigrationPhase::Copying));
        TRY(copy_phase(storage));
        TRY(verify_identity(storage));
        TRY(set_state(storage, LayoutMigrationPhase::Rebuilding));
        phase = LayoutMigrationPhase::Rebuilding;
    }
    if (phase == LayoutMigrationPhase::Rebuilding) {
        // The two returned collections are used only for the counts in the log line.
        auto [outgoing, incoming] = TRY(storage.rebuild_adjacency_from_edges());
        VLOG_INFO(kTarget, "migración de layout: adyacencia v2 reconstruida desde edges ({} nodos out, {} nodos in)",
                  outgoing.size(), incoming.size());
        TRY(rebuild_timestamp_index(storage));
        // Recorded after both rebuilds, so a failure in either one makes the next open repeat
        // both.
        TRY(set_state(storage, LayoutMigrationPhase::Verified));
    }
    TRY(activate(storage));
    TRY(cleanup_legacy(storage));
    VLOG_INFO(kTarget, "migración de layout v1→v2 completa");
    return {};
}

}  // namespace vetchdb::storage::layout_migrate
