// Version lists and node-id lists (layout in FORMAT.md).
#include "storage/records/id_lists.hpp"

#include "storage/records/msgpack_fields.hpp"

namespace vetchdb::storage {
namespace {

using msgpack::Header;
using msgpack::ItemKind;

// Reads the list header: an array, or a bin read as a list of its bytes.
template <class T, class FromHeader, class FromByte>
base::Result<std::vector<T>, std::string> read_list(msgpack::Reader& in, FromHeader element, FromByte from_byte) {
    // The header decides the form: a bin gives one element per byte through from_byte, an array
    // gives one per item through element, and everything else is an error.
    const Header h = TRY(in.read_header());
    std::vector<T> out;
    if (h.kind == ItemKind::Bin) {
        const auto bytes = TRY(in.read_payload(h.length));
        for (auto b : bytes) out.push_back(TRY(from_byte(b)));
        return out;
    }
    if (h.kind != ItemKind::Array) {
        // A reserved marker gets its own message, while other kinds are described and reported as
        // a type mismatch.
        if (h.kind == ItemKind::Reserved) return base::fail(fmt::format("wrong msgpack marker {}", msgpack::marker_name(h.marker)));
        const std::string desc = TRY(in.describe(h));
        return base::fail(msgpack::invalid_type(desc, "a sequence"));
    }
    TRY(in.enter());
    // The length comes from the input and may claim far more elements than there are bytes, so the
    // reservation is capped. The vector still grows past the cap if the elements are really there.
    out.reserve(msgpack::capped_reserve(h.length, sizeof(T)));
    for (std::uint64_t i = 0; i < h.length; ++i) {
        // The element's header is consumed here, which is why the callbacks use the _from_header
        // readers; read_u64 or read_uuid would read a second header.
        const Header e = TRY(in.read_header());
        out.push_back(TRY(element(e)));
    }
    in.leave();
    return out;
}

}  // namespace

msgpack::Buffer encode_u64_list(std::span<const std::uint64_t> values) {
    // The callback never fails, so the result holds a buffer and can be dereferenced unchecked. A
    // step added here that can fail would need a check first. For example, 7 and 300 become 0x92,
    // 0x07, 0xCD 0x01 0x2C.
    return *records::encode_sized([&](msgpack::Buffer& out) -> records::MpResult<void> {
        msgpack::write_array_header(out, values.size());
        for (auto v : values) msgpack::write_uint(out, v);
        return {};
    });
}

msgpack::Buffer encode_uuid_list(std::span<const Uuid> ids) {
    return *records::encode_sized([&](msgpack::Buffer& out) -> records::MpResult<void> {
        msgpack::write_array_header(out, ids.size());
        for (const auto& id : ids) records::write_uuid(out, id);
        return {};
    });
}

base::Result<std::vector<std::uint64_t>, DbError> decode_u64_list(std::span<const std::uint8_t> bytes) {
    msgpack::Reader in(bytes);
    auto list = read_list<std::uint64_t>(
        in, [&](const Header& h) { return records::u64_from_header(in, h, "u64"); },
        [](std::uint8_t b) -> base::Result<std::uint64_t, std::string> { return b; });
    if (!list) return base::fail(records::deserialize_error(list.error()));
    return std::move(*list);
}

base::Result<std::vector<Uuid>, DbError> decode_uuid_list(std::span<const std::uint8_t> bytes) {
    msgpack::Reader in(bytes);
    auto list = read_list<Uuid>(
        in, [&](const Header& h) { return records::uuid_from_header(in, h); },
        [](std::uint8_t b) -> base::Result<Uuid, std::string> {
            // No byte can stand for an id, so a bin fails at its first byte, while an empty bin
            // never gets here and decodes to an empty list.
            return base::fail(msgpack::invalid_type(fmt::format("integer `{}`", b), "bytes"));
        });
    if (!list) return base::fail(records::deserialize_error(list.error()));
    return std::move(*list);
}

}  // namespace vetchdb::storage
