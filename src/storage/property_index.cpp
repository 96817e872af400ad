// The typed property index: (property name, value) -> the ids of the nodes that carry it.
//
// An entry's list is rewritten whole on every change. To keep that cost to copying bytes, a
// list in the canonical stored form (array header, then each id as bin 8 of 16 bytes) is
// searched and extended in place, without decoding; any other valid form goes through the
// general decoder.
#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <cstring>

#include "base/table_growth.hpp"
#include "storage/records/id_lists.hpp"
#include "storage/storage.hpp"

namespace vetchdb::storage {

namespace {

constexpr std::size_t kIdElementLen = 18;  // C4 10 + 16 id bytes

// The elements of a canonical list, or none when the bytes are in another form.
std::optional<ByteView> canonical_elements(ByteView bytes) {
    if (bytes.empty()) return std::nullopt;
    std::size_t count, header;
    std::uint8_t b0 = bytes[0];
    if ((b0 & 0xF0) == 0x90) {
        count = b0 & 0x0F;
        header = 1;
    } else if (b0 == 0xDC && bytes.size() >= 3) {
        count = (std::size_t(bytes[1]) << 8) | bytes[2];
        header = 3;
    } else if (b0 == 0xDD && bytes.size() >= 5) {
        count = (std::size_t(bytes[1]) << 24) | (std::size_t(bytes[2]) << 16) | (std::size_t(bytes[3]) << 8) | bytes[4];
        header = 5;
    } else {
        return std::nullopt;
    }
    if (bytes.size() != header + count * kIdElementLen) return std::nullopt;
    for (std::size_t off = header; off < bytes.size(); off += kIdElementLen)
        if (bytes[off] != 0xC4 || bytes[off + 1] != 16) return std::nullopt;
    return bytes.subspan(header);
}

bool element_is(ByteView elements, std::size_t index, const Uuid& id) {
    return std::memcmp(elements.data() + index * kIdElementLen + 2, id.bytes.data(), 16) == 0;
}

Bytes canonical_list(std::size_t count) {
    Bytes out;
    const std::size_t header = count < 16 ? 1 : count <= 0xFFFF ? 3 : 5;
    out.reserve(header + count * kIdElementLen);  // one block, of the list's size
    if (count < 16) {
        out.push_back(static_cast<std::uint8_t>(0x90 | count));
    } else if (count <= 0xFFFF) {
        out.push_back(0xDC);
        append_be(out, count, 2);
    } else {
        out.push_back(0xDD);
        append_be(out, count, 4);
    }
    return out;
}

void append_element(Bytes& out, const Uuid& id) {
    out.push_back(0xC4);
    out.push_back(16);
    out.insert(out.end(), id.bytes.begin(), id.bytes.end());
}

}  // namespace

DbResult<IdListEdit> id_list_with(const std::optional<Bytes>& stored, const Uuid& id) {
    if (!stored) {
        Bytes list = canonical_list(1);
        append_element(list, id);
        return IdListEdit{IdListEdit::Kind::Write, std::move(list)};
    }
    if (auto elements = canonical_elements(*stored)) {
        std::size_t count = elements->size() / kIdElementLen;
        for (std::size_t i = 0; i < count; ++i)
            if (element_is(*elements, i, id)) return IdListEdit{};
        Bytes list = canonical_list(count + 1);
        list.insert(list.end(), elements->begin(), elements->end());
        append_element(list, id);
        return IdListEdit{IdListEdit::Kind::Write, std::move(list)};
    }
    auto ids = TRY(decode_uuid_list(*stored));
    if (std::find(ids.begin(), ids.end(), id) != ids.end()) return IdListEdit{};
    ids.push_back(id);
    return IdListEdit{IdListEdit::Kind::Write, encode_uuid_list(ids)};
}

DbResult<IdListEdit> id_list_without(const std::optional<Bytes>& stored, const Uuid& id) {
    if (!stored) return IdListEdit{};
    Bytes list;
    std::size_t remaining = 0;
    if (auto elements = canonical_elements(*stored)) {
        std::size_t count = elements->size() / kIdElementLen;
        for (std::size_t i = 0; i < count; ++i) remaining += !element_is(*elements, i, id);
        list = canonical_list(remaining);
        for (std::size_t i = 0; i < count; ++i)
            if (!element_is(*elements, i, id))
                list.insert(list.end(), elements->begin() + i * kIdElementLen,
                            elements->begin() + (i + 1) * kIdElementLen);
    } else {
        auto ids = TRY(decode_uuid_list(*stored));
        std::erase(ids, id);
        remaining = ids.size();
        list = encode_uuid_list(ids);
    }
    if (remaining == 0) return IdListEdit{IdListEdit::Kind::Remove, {}};
    return IdListEdit{IdListEdit::Kind::Write, std::move(list)};
}

namespace {

// A run of edits that only add, to no list or to one in the canonical form: the list's elements
// stay as they are and each added id it lacks follows, in the order of its first add. Only the
// added ids are looked up, in a set of their own, however long the list. None (nothing worked
// out) for a run with a removal or a list in another form.
std::optional<IdListEdit> adds_to_canonical(const std::optional<Bytes>& stored,
                                            std::span<const std::pair<Uuid, bool>> edits) {
    if (!std::all_of(edits.begin(), edits.end(), [](const auto& edit) { return edit.second; })) return std::nullopt;
    ByteView elements;
    if (stored) {
        auto canonical = canonical_elements(*stored);
        if (!canonical) return std::nullopt;
        elements = *canonical;
    }
    // Added ids the list does not hold yet (grown outside absl, as every table that may meet a
    // failed allocation: an absl table whose growth fails cannot even be destroyed).
    base::GrowthSafe<absl::flat_hash_set<Uuid, base::MixedUuidHash>> lacking;
    lacking.reserve(edits.size());
    for (const auto& edit : edits) lacking.insert(edit.first);
    for (std::size_t off = 0; off < elements.size() && !lacking.empty(); off += kIdElementLen) {
        Uuid id;
        std::memcpy(id.bytes.data(), elements.data() + off + 2, 16);
        lacking.erase(id);
    }
    if (lacking.empty()) return IdListEdit{};
    Bytes list = canonical_list(elements.size() / kIdElementLen + lacking.size());
    list.insert(list.end(), elements.begin(), elements.end());
    for (const auto& edit : edits)
        if (lacking.erase(edit.first)) append_element(list, edit.first);
    return IdListEdit{IdListEdit::Kind::Write, std::move(list)};
}

}  // namespace

DbResult<IdListEdit> id_list_edited(const std::optional<Bytes>& stored,
                                   std::span<const std::pair<Uuid, bool>> edits) {
    auto one_by_one = [&]() -> DbResult<IdListEdit> {
        std::optional<Bytes> current = stored;
        IdListEdit result;
        for (const auto& [id, add] : edits) {
            IdListEdit edit = add ? TRY(id_list_with(current, id)) : TRY(id_list_without(current, id));
            if (edit.kind == IdListEdit::Kind::None) continue;
            current = edit.kind == IdListEdit::Kind::Write ? std::optional<Bytes>(edit.bytes) : std::nullopt;
            result = std::move(edit);
        }
        return result;
    };
    if (edits.size() <= 1) return one_by_one();
    if (auto added = adds_to_canonical(stored, edits)) return std::move(*added);

    std::vector<Uuid> ids;
    if (stored) {
        if (auto elements = canonical_elements(*stored)) {
            ids.reserve(elements->size() / kIdElementLen);
            for (std::size_t off = 0; off < elements->size(); off += kIdElementLen) {
                Uuid id;
                std::memcpy(id.bytes.data(), elements->data() + off + 2, 16);
                ids.push_back(id);
            }
        } else {
            ids = TRY(decode_uuid_list(*stored));
        }
    }
    base::GrowthSafe<absl::flat_hash_map<Uuid, std::size_t, base::MixedUuidHash>> position;
    position.reserve(ids.size() + edits.size());
    for (std::size_t i = 0; i < ids.size(); ++i)
        if (!position.emplace(ids[i], i).second) return one_by_one();  // a listed duplicate: rare, keep it exact

    // Removed entries are only marked, so a run of removals stays linear; an id added again
    // after its removal goes to the end, as the one-by-one edits would put it.
    std::vector<bool> removed(ids.size(), false);
    bool changed = false;
    for (const auto& [id, add] : edits) {
        auto it = position.find(id);
        if (add) {
            if (it != position.end()) continue;
            position.emplace(id, ids.size());
            ids.push_back(id);
            removed.push_back(false);
        } else {
            if (it != position.end()) {
                removed[it->second] = true;
                position.erase(it);
            }
        }
        changed = true;  // a removal rewrites the list even when the id was not listed
    }
    if (!changed) return IdListEdit{};
    if (position.empty() && stored) return IdListEdit{IdListEdit::Kind::Remove, {}};
    if (position.empty()) return IdListEdit{};
    Bytes list = canonical_list(position.size());
    for (std::size_t i = 0; i < ids.size(); ++i)
        if (!removed[i]) append_element(list, ids[i]);
    return IdListEdit{IdListEdit::Kind::Write, std::move(list)};
}

namespace {

DbResult<void> store_edit(KvTree& tree, const Bytes& key, IdListEdit edit) {
    switch (edit.kind) {
        case IdListEdit::Kind::None: return {};
        case IdListEdit::Kind::Remove: return tree.remove(key);
        case IdListEdit::Kind::Write: return tree.insert(key, edit.bytes);
    }
    return {};
}

}  // namespace

DbResult<void> Storage::add_to_property_index(std::string_view name, const PropertyValue& value, const Uuid& id) {
    auto key = prop_index_key(name, value);
    if (!key) return {};
    auto stored = TRY(prop_idx_v2().get(*key));
    return store_edit(prop_idx_v2(), *key, TRY(id_list_with(stored, id)));
}

DbResult<void> Storage::remove_from_property_index(std::string_view name, const PropertyValue& value, const Uuid& id) {
    auto key = prop_index_key(name, value);
    if (!key) return {};
    auto stored = TRY(prop_idx_v2().get(*key));
    return store_edit(prop_idx_v2(), *key, TRY(id_list_without(stored, id)));
}

DbResult<std::vector<Uuid>> Storage::lookup_property_index(std::string_view name, const PropertyValue& value) const {
    auto key = prop_index_key(name, value);
    if (!key) return std::vector<Uuid>{};
    auto stored = TRY(prop_idx_v2().get(*key));
    if (!stored) return std::vector<Uuid>{};
    return decode_uuid_list(*stored);
}

}  // namespace vetchdb::storage

