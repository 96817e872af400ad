// Field readers and the struct reader shared by the stored records' MessagePack decoders:
// identifiers, texts, unsigned integers, property maps, node kinds, float vectors, and the
// array-or-map struct form with its exact decoder messages. Internal to vetch_storage.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/uuid.hpp"
#include "storage/records/node_edge.hpp"
#include "types/msgpack.hpp"
#include "types/property_value.hpp"

namespace vetchdb::records {

template <class T>
using MpResult = base::Result<T, std::string>;

// Shape of one record for the struct reader.
struct StructSpec {
    std::string_view name;                    // "Node": messages say "struct Node"
    std::span<const std::string_view> fields;  // declaration order
    std::uint32_t optional_mask = 0;           // bit i: field i may be missing in the map form
    std::string_view first_field_expected;    // expected text of field 0 (for a bin record)
};

// Reads a record in array form (positional) or map form (by name or position), calling
// `read_field(i, in)` for each field given. Fails on missing, duplicate and surplus fields
// with the decoder's messages.
MpResult<void> read_struct(msgpack::Reader& in, const StructSpec& spec,
                           const std::function<MpResult<void>(std::size_t, msgpack::Reader&)>& read_field);

MpResult<Uuid> read_uuid(msgpack::Reader& in);
MpResult<std::string> read_text(msgpack::Reader& in);
// read_text without the copy: the text views the reader's bytes.
MpResult<std::string_view> read_text_view(msgpack::Reader& in);
MpResult<std::uint64_t> read_u64(msgpack::Reader& in);
MpResult<std::optional<std::uint64_t>> read_opt_u64(msgpack::Reader& in);
MpResult<std::uint32_t> read_u32(msgpack::Reader& in);
MpResult<PropertyMap> read_properties(msgpack::Reader& in);
// read_properties keeping only the selected names; the other values are skipped (well-formed
// MessagePack within the nesting budget, contents not decoded).
MpResult<PropertyMap> read_selected_properties(msgpack::Reader& in, const PropertySelection& selection);
// The number of distinct names of a property map, as read_properties would keep them; the names
// are checked as there, the values only skipped (well-formed MessagePack within the nesting
// budget, their contents not decoded).
MpResult<std::uint64_t> count_properties(msgpack::Reader& in);
MpResult<NodeKind> read_node_kind(msgpack::Reader& in);
MpResult<std::vector<float>> read_f32_vector(msgpack::Reader& in);
// For a list element that must be an unsigned integer or an identifier.
MpResult<std::uint64_t> u64_from_header(msgpack::Reader& in, const msgpack::Header& h, std::string_view expected);
MpResult<Uuid> uuid_from_header(msgpack::Reader& in, const msgpack::Header& h);

void write_uuid(msgpack::Buffer& out, const Uuid& id);
void write_opt_u64(msgpack::Buffer& out, const std::optional<std::uint64_t>& v);
MpResult<void> write_text(msgpack::Buffer& out, std::string_view s);
// `depth`: levels open around the map (the map itself is one more).
MpResult<void> write_properties(msgpack::Buffer& out, const PropertyMap& props, int depth);
MpResult<void> write_f32_vector(msgpack::Buffer& out, std::span<const float> v);

// This thread's scratch buffer, empty, for encode_sized; null while it is in use (a record
// encoded inside another's encoding). Give it back with give_back_scratch.
msgpack::Buffer* take_scratch();
void give_back_scratch(msgpack::Buffer* scratch);

// The bytes `write(out)` appends to an empty buffer, returned in a buffer of exactly their
// size. They are written into a buffer that this thread keeps from one record to the next, so
// a record costs one allocation instead of one per doubling of a buffer grown from empty
// (about seven for a node record of a hundred bytes), and holds no unused room. `write`
// returns MpResult<void>; its failure is returned as is.
template <class Write>
MpResult<msgpack::Buffer> encode_sized(Write&& write) {
    msgpack::Buffer* scratch = take_scratch();
    if (!scratch) {
        msgpack::Buffer out;
        TRY(write(out));
        return out;
    }
    struct GiveBack {
        msgpack::Buffer* scratch;
        ~GiveBack() { give_back_scratch(scratch); }
    } give_back{scratch};
    TRY(write(*scratch));
    return msgpack::Buffer(scratch->begin(), scratch->end());
}

// encode_sized for a record's own encoder: a failure becomes the records' serialize error.
template <class Write>
base::Result<msgpack::Buffer, DbError> encode_record(Write&& write) {
    auto bytes = encode_sized(std::forward<Write>(write));
    if (!bytes) return base::fail(serialize_error(bytes.error()));
    return std::move(*bytes);
}

}  // namespace vetchdb::records
