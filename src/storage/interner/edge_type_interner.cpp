/*
 * Keeps edge-type names and their numeric ids in two in-memory maps that mirror a group of catalog
 * entries sharing the prefix "et". Loading rebuilds both maps from one prefix scan and refuses a
 * catalog whose two directions or counter disagree. Interning answers known names from memory; for
 * a new name it writes the catalog first and the maps afterwards. The maps and the counter share
 * one mutex and change together.
 */
#include "storage/interner/edge_type_interner.hpp"

#include <fmt/format.h>

#include <mutex>

#include "base/utf8.hpp"

namespace vetchdb::storage {

namespace {

DbError general(std::string message) { return DbError::storage({std::move(message), KvErrorKind::General}); }

void append_be32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Reads four bytes without looking at the length, so callers check it first: load tests for a
// 4-byte value or a 6-byte key.
std::uint32_t read_be32(ByteView v) {
    return (std::uint32_t(v[0]) << 24) | (std::uint32_t(v[1]) << 16) | (std::uint32_t(v[2]) << 8) | v[3];
}

Bytes key_with(std::string_view prefix, ByteView rest) {
    Bytes key(prefix.begin(), prefix.end());
    key.insert(key.end(), rest.begin(), rest.end());
    return key;
}

std::string four_bytes_message(std::string_view what, std::size_t len) {
    return fmt::format("{}: se esperaban 4 bytes u32 BE, hay {}", what, len);
}

}  // namespace

DbResult<std::unique_ptr<EdgeTypeInterner>> EdgeTypeInterner::load(KvTree& catalog) {
    std::unique_ptr<EdgeTypeInterner> interner(new EdgeTypeInterner());
    std::uint32_t counter = 0;
    auto scan = catalog.scan_prefix(as_view("et"));
    while (auto item = scan->next()) {
        if (!*item) return base::fail(std::move(item->error()));
        const auto& [key, value] = **item;
        // The length test separates the counter from an id key whose first id byte is also 'c'
        // (0x63), which is 6 bytes long. Likewise 'n' is tested before the length below, because
        // "etn" plus a three-letter name is 6 bytes too.
        if (key.size() == 3 && key[2] == 'c') {
            if (value.size() != 4) return base::fail(general(four_bytes_message("contador de edge-types (`etc`)", value.size())));
            counter = read_be32(value);
        } else if (key.size() < 3) {
            return base::fail(general(fmt::format("clave inesperada en el namespace `et` del catalog ({} bytes: {})", key.size(), hex_byte_list(key))));
        } else if (key[2] == 'n') {
            ByteView name(key.data() + 3, key.size() - 3);
            if (!base::is_valid_utf8(name)) return base::fail(general("clave `etn` con nombre no-UTF-8 en catalog"));
            if (value.size() != 4) return base::fail(general(four_bytes_message("valor de clave `etn`", value.size())));
            interner->by_name_[std::string(name.begin(), name.end())] = read_be32(value);
        } else if (key.size() == 6) {
            std::uint32_t id = read_be32(ByteView(key.data() + 2, 4));
            if (!base::is_valid_utf8(value)) return base::fail(general(fmt::format("clave `et|{}` con nombre no-UTF-8 en catalog", id)));
            interner->by_id_[id] = std::string(value.begin(), value.end());
        } else {
            return base::fail(general(fmt::format("clave inesperada en el namespace `et` del catalog ({} bytes: {})", key.size(), hex_byte_list(key))));
        }
    }
    // Equal sizes plus the mirror check below prove the maps are exact inverses. Size alone is not
    // enough: 1→a, 2→a against a→1, b→2 has two entries each, but id 2 finds a→1 and is refused.
    if (interner->by_id_.size() != interner->by_name_.size())
        return base::fail(general(fmt::format("interning inconsistente: {} entradas id→nombre vs {} nombre→id",
                                              interner->by_id_.size(), interner->by_name_.size())));
    for (const auto& [id, name] : interner->by_id_) {
        auto mirror = interner->by_name_.find(name);
        if (mirror == interner->by_name_.end() || mirror->second != id)
            return base::fail(general(fmt::format("interning inconsistente: `et|{}`→{} sin espejo `etn` idéntico", id, name)));
        if (counter < id)
            return base::fail(general(fmt::format("contador de edge-types ({}) por debajo del id asignado {}", counter, id)));
    }
    // Zero when the catalog has no entries, so the first id is 1. A counter above the highest id
    // is accepted, and numbering continues after it.
    interner->last_id_ = counter;
    return interner;
}

DbResult<std::uint32_t> EdgeTypeInterner::intern(KvTree& catalog, std::string_view name) {
    std::string key(name);
    {
        std::shared_lock read(mutex_);
        if (auto it = by_name_.find(key); it != by_name_.end()) return it->second;
    }
    std::unique_lock write(mutex_);
    // Another thread may have added the name between the release of the read lock and this point;
    // without the second lookup it would get two ids.
    if (auto it = by_name_.find(key); it != by_name_.end()) return it->second;
    // The cap itself is still assigned: a counter of 0x6DFFFFFE yields 0x6DFFFFFF, and the next
    // new name is refused.
    if (last_id_ >= kMaxEdgeTypeId)
        return base::fail(general(fmt::format("espacio de ids de edge-type agotado (cap {:#x}; ver MAX_EDGE_TYPE_ID)", kMaxEdgeTypeId)));
    std::uint32_t id = last_id_ + 1;
    Bytes id_bytes;
    append_be32(id_bytes, id);
    // All three entries go in one batch because load refuses a catalog lacking any of them for an
    // assigned id.
    std::vector<KvWrite> batch;
    batch.push_back({key_with("et", id_bytes), Bytes(name.begin(), name.end())});
    batch.push_back({key_with("etn", as_view(name)), id_bytes});
    batch.push_back({to_bytes("etc"), id_bytes});
    // A failed batch returns here with the maps and counter untouched, so the next new name tries
    // the same id again.
    TRY(catalog.apply_batch(std::move(batch)));
    by_name_.emplace(key, id);
    by_id_.emplace(id, std::move(key));
    last_id_ = id;
    return id;
}

std::optional<std::uint32_t> EdgeTypeInterner::find(std::string_view name) const {
    std::shared_lock read(mutex_);
    const auto it = by_name_.find(std::string(name));
    if (it == by_name_.end()) return std::nullopt;
    return it->second;
}

// Returns a copy, which stays valid after the lock is released.
std::optional<std::string> EdgeTypeInterner::name_of(std::uint32_t id) const {
    std::shared_lock read(mutex_);
    const auto it = by_id_.find(id);
    if (it == by_id_.end()) return std::nullopt;
    return it->second;
}

std::uint32_t EdgeTypeInterner::last_id() const {
    std::shared_lock read(mutex_);
    return last_id_;
}

void EdgeTypeInterner::set_last_id_for_testing(std::uint32_t last_id) {
    std::unique_lock write(mutex_);
    last_id_ = last_id;
}

}  // namespace vetchdb::storage
