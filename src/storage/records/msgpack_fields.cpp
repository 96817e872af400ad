// Field readers and the struct reader of the stored records (see msgpack_fields.hpp).
#include "storage/records/msgpack_fields.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/thread.hpp"
#include "types/text_format.hpp"
#include "types/value_codec.hpp"

namespace vetchdb::records {
namespace {

using msgpack::Header;
using msgpack::ItemKind;

// Reads and writes the single fields that record codecs are built from, and walks whole records.
// Readers start from an item's header, branch on its kind and then take the payload or the nested
// items; the _from_header forms serve callers that have already consumed the header. Containers
// are bracketed by enter and leave on the reader, and leave is reached only on success, so a
// reader that has failed should not be used further. Errors are plain strings for the codecs to
// wrap. The scratch functions at the end lend encode_sized one buffer per thread.
std::string_view as_chars(std::span<const std::uint8_t> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::string wrong_marker(const Header& h) { return fmt::format("wrong msgpack marker {}", msgpack::marker_name(h.marker)); }

MpResult<std::string> describe(msgpack::Reader& in, const Header& h) { return in.describe(h); }

// Always returns a failure: the type mismatch, or the error from describing the item if that fails
// first. Callers wrap it in TRY, so the code after such a call is not reached and a return there
// only satisfies the signature.
MpResult<void> fail_type(msgpack::Reader& in, const Header& h, std::string_view expected) {
    const std::string desc = TRY(describe(in, h));
    return base::fail(msgpack::invalid_type(desc, expected));
}

// Reservation caps: 1 MiB worth of elements.
constexpr std::size_t kMaxMapReserve = 18724;

}  // namespace

MpResult<void> read_struct(msgpack::Reader& in, const StructSpec& spec,
                           const std::function<MpResult<void>(std::size_t, msgpack::Reader&)>& read_field) {
    const std::size_t count = spec.fields.size();
    const Header h = TRY(in.read_header());
    switch (h.kind) {
        case ItemKind::Array: {
            TRY(in.enter());
            // Reads no more than the known fields, so the callback never sees an index out of
            // range. With 4 fields, a 3-item array reads 3 and then fails as too short; a 5-item
            // array reads 4 and then fails as too long. A bad field among those read is reported
            // ahead of the wrong length.
            const std::size_t present = h.length < count ? static_cast<std::size_t>(h.length) : count;
            for (std::size_t i = 0; i < present; ++i) TRY(read_field(i, in));
            if (h.length < count)
                return base::fail(msgpack::invalid_length(h.length, fmt::format("struct {} with {} elements", spec.name, count)));
            if (h.length > count) return base::fail(fmt::format("array had incorrect length, expected {}", count));
            in.leave();
            return {};
        }
        case ItemKind::Map: {
            TRY(in.enter());
            // Bit i records that field i was given, which limits a spec to 32 fields.
            std::uint32_t seen = 0;
            for (std::uint64_t e = 0; e < h.length; ++e) {
                const Header key = TRY(in.read_header());
                std::optional<std::size_t> field;
                if (key.kind == ItemKind::Str || key.kind == ItemKind::Bin) {
                    // Name bytes are compared as they are, without a UTF-8 check, so a malformed
                    // name is just an unknown one.
                    const auto name = as_chars(TRY(in.read_payload(key.length)));
                    for (std::size_t i = 0; i < count; ++i)
                        if (spec.fields[i] == name) field = i;
                } else if (key.kind == ItemKind::UInt) {
                    // An integer key is a field position. One at or past the count leaves field
                    // empty and is treated like an unknown name.
                    if (key.u < count) field = static_cast<std::size_t>(key.u);
                } else if (key.kind == ItemKind::Reserved) {
                    return base::fail(wrong_marker(key));
                } else {
                    TRY(fail_type(in, key, "field identifier"));
                }
                if (!field) {
                    // The unknown key's value must still be consumed, or the next loop step would
                    // take it for a key.
                    TRY(in.skip_value());
                    continue;
                }
                // Names and positions share the same bits, so in a record whose field 3 is
                // version, the key "version" followed by the key 3 is a duplicate: both map to bit
                // 8.
                if (seen & (1u << *field)) return base::fail(fmt::format("duplicate field `{}`", spec.fields[*field]));
                seen |= 1u << *field;
                TRY(read_field(*field, in));
            }
            in.leave();
            // Checked only after the whole map is read, since keys may come in any order. The
            // first missing field in declaration order is the one named. An absent optional field
            // gets no callback, so the record keeps its initial value.
            for (std::size_t i = 0; i < count; ++i)
                if (!(seen & (1u << i)) && !(spec.optional_mask & (1u << i)))
                    return base::fail(fmt::format("missing field `{}`", spec.fields[i]));
            return {};
        }
        case ItemKind::Bin: {
            // A byte string reads as a sequence of small integers.
            const auto bytes = TRY(in.read_payload(h.length));
            if (bytes.empty())
                return base::fail(msgpack::invalid_length(0, fmt::format("struct {} with {} elements", spec.name, count)));
            // A bin never decodes as a record: its first byte would have to be field 0. A bin
            // starting with byte 7 is reported as integer `7` where the spec's expected text was
            // wanted.
            return base::fail(msgpack::invalid_type(fmt::format("integer `{}`", bytes[0]), spec.first_field_expected));
        }
        case ItemKind::Reserved: return base::fail(wrong_marker(h));
        default: return fail_type(in, h, fmt::format("struct {}", spec.name));
    }
}

// A str is taken as raw id bytes only when it is not valid UTF-8; a readable string, even one of
// 16 characters, is a type error that quotes it. A bin goes straight to the length test.
MpResult<Uuid> uuid_from_header(msgpack::Reader& in, const Header& h) {
    if (h.kind == ItemKind::Bin || h.kind == ItemKind::Str) {
        const auto bytes = TRY(in.read_payload(h.length));
        if (h.kind == ItemKind::Str && text::is_valid_utf8(as_chars(bytes))) {
            std::string desc = "string ";
            text::append_debug_quoted(desc, as_chars(bytes));
            return base::fail(msgpack::invalid_type(desc, "bytes"));
        }
        if (bytes.size() != 16)
            return base::fail(fmt::format("UUID parsing failed: invalid length: expected 16 bytes, found {}", bytes.size()));
        return Uuid::from_bytes(bytes.data());
    }
    if (h.kind == ItemKind::Reserved) return base::fail(wrong_marker(h));
    TRY(fail_type(in, h, "bytes"));
    return Uuid{};
}

MpResult<Uuid> read_uuid(msgpack::Reader& in) {
    const Header h = TRY(in.read_header());
    return uuid_from_header(in, h);
}

// Accepts a bin as text too, provided its bytes are valid UTF-8; the two kinds differ only in the
// message for bad bytes. The view is usable only while the reader's input stays alive.
MpResult<std::string_view> read_text_view(msgpack::Reader& in) {
    const Header h = TRY(in.read_header());
    if (h.kind == ItemKind::Str || h.kind == ItemKind::Bin) {
        const auto bytes = TRY(in.read_payload(h.length));
        if (auto fault = text::find_utf8_fault(bytes.data(), bytes.size())) {
            if (h.kind == ItemKind::Str) return base::fail(fmt::format("string found to be invalid utf8: {}", fault->to_string()));
            return base::fail(msgpack::invalid_value("byte array", "a string"));
        }
        return as_chars(bytes);
    }
    if (h.kind == ItemKind::Reserved) return base::fail(wrong_marker(h));
    TRY(fail_type(in, h, "a string"));
    return std::string_view();
}

MpResult<std::string> read_text(msgpack::Reader& in) { return std::string(TRY(read_text_view(in))); }

// The expected text only shapes the messages; no range narrower than 64 bits is enforced here.
// Signed items pass when they are not negative, so a signed 5 gives 5 and -1 fails.
MpResult<std::uint64_t> u64_from_header(msgpack::Reader& in, const Header& h, std::string_view expected) {
    if (h.kind == ItemKind::UInt) return h.u;
    if (h.kind == ItemKind::SInt) {
        if (h.i >= 0) return static_cast<std::uint64_t>(h.i);
        return base::fail(msgpack::invalid_value(fmt::format("integer `{}`", h.i), expected));
    }
    if (h.kind == ItemKind::Reserved) return base::fail(wrong_marker(h));
    TRY(fail_type(in, h, expected));
    return std::uint64_t{0};
}

MpResult<std::uint64_t> read_u64(msgpack::Reader& in) {
    const Header h = TRY(in.read_header());
    return u64_from_header(in, h, "u64");
}

MpResult<std::optional<std::uint64_t>> read_opt_u64(msgpack::Reader& in) {
    const Header h = TRY(in.read_header());
    // Nil means no value, which keeps it distinct from a stored 0.
    if (h.kind == ItemKind::Nil) return std::optional<std::uint64_t>();
    return std::optional<std::uint64_t>(TRY(u64_from_header(in, h, "u64")));
}

MpResult<std::uint32_t> read_u32(msgpack::Reader& in) {
    const Header h = TRY(in.read_header());
    const std::uint64_t v = TRY(u64_from_header(in, h, "u32"));
    // The narrowing cast needs this test: 4294967295 passes, while 4294967296 would otherwise turn
    // into 0.
    if (v > 0xFFFFFFFFull) return base::fail(msgpack::invalid_value(fmt::format("integer `{}`", v), "u32"));
    return static_cast<std::uint32_t>(v);
}

MpResult<PropertyMap> read_properties(msgpack::Reader& in) { return read_selected_properties(in, PropertySelection::all()); }

MpResult<PropertyMap> read_selected_properties(msgpack::Reader& in, const PropertySelection& selection) {
    const Header h = TRY(in.read_header());
    if (h.kind != ItemKind::Map) {
        if (h.kind == ItemKind::Reserved) return base::fail(wrong_marker(h));
        // Never falls through, as fail_type fails in all cases; the code below can rely on h being
        // a map.
        TRY(fail_type(in, h, "a map"));
    }
    TRY(in.enter());
    PropertyMap props;
    // Reserves only when every name is kept, because a selection may keep few of them. The cap
    // stops a false length in the header from forcing a huge allocation.
    if (selection.is_all()) props.reserve(static_cast<std::size_t>(h.length < kMaxMapReserve ? h.length : kMaxMapReserve));
    for (std::uint64_t i = 0; i < h.length; ++i) {
        // Names are decoded before the selection is asked, so an unselected name with bad UTF-8
        // still fails the read.
        const std::string_view name = TRY(read_text_view(in));
        if (!selection.wants(name)) {
            TRY(in.skip_value());
            continue;
        }
        PropertyValue value = TRY(value_from_msgpack(in));
        props.insert_or_assign(std::string(name), std::move(value));  // a later duplicate wins
    }
    in.leave();
    return props;
}

MpResult<std::uint64_t> count_properties(msgpack::Reader& in) {
    const Header h = TRY(in.read_header());
    if (h.kind != ItemKind::Map) {
        if (h.kind == ItemKind::Reserved) return base::fail(wrong_marker(h));
        TRY(fail_type(in, h, "a map"));
    }
    TRY(in.enter());
    // Names view the record's bytes; a repeated name counts once, as in read_properties. A
    // short map is checked pairwise without allocating, a long one sorted.
    constexpr std::uint64_t kShort = 16;
    std::string_view short_names[kShort];
    std::size_t short_distinct = 0;
    std::vector<std::string_view> long_names;
    if (h.length > kShort) long_names.reserve(static_cast<std::size_t>(h.length < kMaxMapReserve ? h.length : kMaxMapReserve));
    for (std::uint64_t i = 0; i < h.length; ++i) {
        const std::string_view name = TRY(read_text_view(in));
        TRY(in.skip_value());
        if (h.length > kShort) {
            long_names.push_back(name);
        } else if (std::find(short_names, short_names + short_distinct, name) == short_names + short_distinct) {
            short_names[short_distinct++] = name;
        }
    }
    in.leave();
    if (h.length <= kShort) return std::uint64_t{short_distinct};
    // Sorting puts equal names side by side, which std::unique needs in order to drop repeats.
    // With 17 entries and one name given twice, the result is 16.
    std::sort(long_names.begin(), long_names.end());
    return static_cast<std::uint64_t>(std::unique(long_names.begin(), long_names.end()) - long_names.begin());
}

namespace {

// Takes a variant by name or by index. The index is cast directly, so the order of kNodeKindNames
// has to match the values of NodeKind.
MpResult<NodeKind> kind_from_key(msgpack::Reader& in, const Header& h) {
    if (h.kind == ItemKind::Str || h.kind == ItemKind::Bin) {
        const auto name = as_chars(TRY(in.read_payload(h.length)));
        if (auto k = node_kind_from_name(name)) return *k;
        std::string shown(name);
        // Replaces each byte of a malformed name with a question mark, so the error message itself
        // stays valid UTF-8.
        if (!text::is_valid_utf8(shown)) shown = std::string(name.size(), '?');
        return base::fail(msgpack::unknown_variant(shown, kNodeKindNames));
    }
    if (h.kind == ItemKind::UInt) {
        if (h.u < kNodeKindNames.size()) return static_cast<NodeKind>(h.u);
        return base::fail(msgpack::invalid_value(fmt::format("integer `{}`", h.u), "variant index 0 <= i < 6"));
    }
    if (h.kind == ItemKind::Reserved) return base::fail(wrong_marker(h));
    TRY(fail_type(in, h, "variant identifier"));
    return NodeKind::Individual;
}

}  // namespace

// Accepts two forms: the bare variant, or a map of one entry whose key is the variant and whose
// value is nil. The header read here is passed on in the bare form, as it cannot be read twice.
MpResult<NodeKind> read_node_kind(msgpack::Reader& in) {
    const Header h = TRY(in.read_header());
    if (h.kind != ItemKind::Map) return kind_from_key(in, h);
    if (h.length != 1) return base::fail(fmt::format("array had incorrect length, expected {}", h.length));
    TRY(in.enter());
    const Header key = TRY(in.read_header());
    const NodeKind kind = TRY(kind_from_key(in, key));
    // The variants carry no data, so nil is the only value accepted, and it has to be consumed to
    // leave the reader after the map.
    const Header unit = TRY(in.read_header());
    if (unit.kind != ItemKind::Nil) return base::fail(wrong_marker(unit));
    in.leave();
    return kind;
}

MpResult<std::vector<float>> read_f32_vector(msgpack::Reader& in) {
    const Header h = TRY(in.read_header());
    std::vector<float> out;
    if (h.kind == ItemKind::Bin) {
        const auto bytes = TRY(in.read_payload(h.length));
        out.reserve(bytes.size());
        // Each byte is one number from 0 to 255, not a piece of raw float data: the bytes 1, 2
        // give 1.0 and 2.0.
        for (auto b : bytes) out.push_back(static_cast<float>(b));
        return out;
    }
    if (h.kind != ItemKind::Array) {
        if (h.kind == ItemKind::Reserved) return base::fail(wrong_marker(h));
        TRY(fail_type(in, h, "a sequence"));
    }
    TRY(in.enter());
    out.reserve(msgpack::capped_reserve(h.length, sizeof(float)));
    for (std::uint64_t i = 0; i < h.length; ++i) {
        const Header e = TRY(in.read_header());
        switch (e.kind) {
            case ItemKind::F32:
            // Doubles are narrowed to the nearest float, so precision may be lost without an
            // error. The integer cases below behave alike: 16777217 becomes 16777216.
            case ItemKind::F64: out.push_back(static_cast<float>(e.f)); break;
            case ItemKind::UInt: out.push_back(static_cast<float>(e.u)); break;
            case ItemKind::SInt: out.push_back(static_cast<float>(e.i)); break;
            case ItemKind::Reserved: return base::fail(wrong_marker(e));
            // Ends the function, since fail_type never succeeds; no element is silently left out
            // of the vector.
            default: TRY(fail_type(in, e, "f32"));
        }
    }
    in.leave();
    return out;
}

void write_uuid(msgpack::Buffer& out, const Uuid& id) { msgpack::write_bin(out, id.bytes); }

// Writes an item even when there is no value, so positions in an array record do not shift;
// read_opt_u64 turns the nil back into an empty optional.
void write_opt_u64(msgpack::Buffer& out, const std::optional<std::uint64_t>& v) {
    if (v)
        msgpack::write_uint(out, *v);
    else
        msgpack::write_nil(out);
}

MpResult<void> write_text(msgpack::Buffer& out, std::string_view s) {
    // MessagePack lengths have at most 32 bits. Both checks come before the write, so a rejected
    // text adds nothing to the buffer.
    if (!msgpack::fits_u32(s.size())) return base::fail(std::string("length exceeds 2^32 - 1"));
    TRY(check_text(s));
    msgpack::write_str(out, s);
    return {};
}

MpResult<void> write_properties(msgpack::Buffer& out, const PropertyMap& props, int depth) {
    // The map is itself one level, hence the added 1, and its values are written with that deeper
    // count. With depth 1 for an enclosing record array, the map is level 2 and values are told
    // that 2 levels are open.
    if (depth + 1 > msgpack::kMaxDepth) return base::fail(std::string(kDepthExceeded));
    if (!msgpack::fits_u32(props.size())) return base::fail(std::string("length exceeds 2^32 - 1"));
    msgpack::write_map_header(out, props.size());
    for (const auto& [name, value] : props) {
        TRY(write_text(out, name));
        TRY(value_to_msgpack(out, value, depth + 1));
    }
    return {};
}

MpResult<void> write_f32_vector(msgpack::Buffer& out, std::span<const float> v) {
    if (!msgpack::fits_u32(v.size())) return base::fail(std::string("length exceeds 2^32 - 1"));
    msgpack::write_array_header(out, v.size());
    // Writes float 32 even for whole numbers, so an element takes 5 bytes whatever its value.
    for (float f : v) msgpack::write_f32(out, f);
    return {};
}

namespace {

// A scratch buffer grown past this by a large record is freed when given back, so a thread
// does not keep a large block for the small records that follow.
constexpr std::size_t kScratchKeep = std::size_t{64} << 10;

// The taken flag marks the buffer as lent out, so a nested encode cannot clear bytes that the
// outer one is still writing.
struct Scratch {
    msgpack::Buffer bytes;
    bool taken = false;
};

thread_local constinit Scratch* t_scratch = nullptr;  // base::thread_block

}  // namespace

msgpack::Buffer* take_scratch() {
    Scratch* scratch = base::thread_block(t_scratch);
    // On null, encode_sized falls back to a buffer of its own, so a nested encode still works,
    // only without the reuse.
    if (scratch == nullptr || scratch->taken) return nullptr;
    scratch->taken = true;
    // Cleared when taken rather than when returned, which also drops the partial bytes of an
    // encode that failed.
    scratch->bytes.clear();
    return &scratch->bytes;
}

// Must run on the thread that took the buffer, because the flag is reached through that thread's
// own pointer.
void give_back_scratch(msgpack::Buffer* bytes) {
    // Tests capacity, not size, since the memory held is what matters: 65536 bytes are kept,
    // anything above is released. Swapping with an empty temporary hands the old block to it to be
    // freed, whereas clear would keep a vector's storage.
    if (bytes->capacity() > kScratchKeep) msgpack::Buffer().swap(*bytes);
    t_scratch->taken = false;
}

}  // namespace vetchdb::records
