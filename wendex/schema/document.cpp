// Documents: encoding values into the node area, reading them back, owned value trees and their
// JSON conversion.
#include "wendex/schema/document.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>

#include "wendex/common/fault.hpp"
#include "wendex/common/vint.hpp"

namespace wendex {

namespace {

// Least significant byte first, eight bytes for any value: 0x0102 is written as 02 01 and six
// zeros. le_u64 reads it back.
void put_u64_le(std::vector<std::uint8_t>& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Lengths are read back as 32-bit VInts, so a larger one must stop here and not be written in a
// form node_vint would refuse.
void put_vint32(std::vector<std::uint8_t>& out, std::size_t v) {
    if (v > 0xFFFF'FFFFu) fault("a document value or its node area reached 4 GiB");
    vint::serialize_to_writer(v, out);
}

// Addresses carry 32-bit numbers. Without this check a larger offset would be cut and silently
// point at some earlier value.
std::uint32_t offset32(std::size_t offset) {
    if (offset > 0xFFFF'FFFFu) fault("a document's node area reached 4 GiB");
    return static_cast<std::uint32_t>(offset);
}

// Reads a u32 VInt at `offset` of the node area: (value, position after it).
std::pair<std::uint32_t, std::size_t> node_vint(std::span<const std::uint8_t> nodes,
                                                std::size_t offset) {
    // Checked first because taking a subspan beyond the end is undefined. An offset equal to the
    // size passes and leaves an empty span for the VInt read to refuse.
    if (offset > nodes.size()) fault("Corrupted data. Invalid VInt 32");
    const auto r = vint::read_u32(nodes.subspan(offset));
    if (!r) fault("Corrupted data. Invalid VInt 32");
    return {r->first, offset + r->second};
}

// The length is compared with what remains after the offset and not added to it, so a huge length
// cannot wrap around and pass.
std::span<const std::uint8_t> node_bytes(std::span<const std::uint8_t> nodes, std::size_t offset,
                                         std::size_t len) {
    if (offset > nodes.size() || len > nodes.size() - offset) {
        fault("a document value runs past the end of its node area");
    }
    return nodes.subspan(offset, len);
}

// The span must hold at least eight bytes; read_value ensures this through node_bytes. Starting
// from the last byte puts b[0] into the lowest eight bits.
std::uint64_t le_u64(std::span<const std::uint8_t> b) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | b[static_cast<std::size_t>(i)];
    return v;
}

// One run address (kind byte + VInt number cut to 32 bits), or nothing when the run ends inside
// it or the kind is invalid ("Invalid value type id: {}", dropped by the iterators).
std::optional<ValueAddress> next_address(std::span<const std::uint8_t>& run) {
    // The run is moved forward only at the very end, so a failed read leaves it where it was.
    // Ending the iteration is up to the caller.
    if (run.empty()) return std::nullopt;
    const std::uint8_t kind = run[0];
    // The valid kinds are 0 to 12; the check must come before the cast to DocValueKind below.
    if (kind > 12) return std::nullopt;
    ByteReader reader(run.subspan(1));
    const auto number = vint::read_u64(reader);
    if (!number) return std::nullopt;
    run = reader.rest();
    return ValueAddress{static_cast<DocValueKind>(kind), static_cast<std::uint32_t>(*number)};
}

}  // namespace

// ---- ValueView ----------------------------------------------------------------------------

ValueView ValueView::str(std::string_view text) {
    ValueView v(LeafKind::Str);
    v.text_ = text;
    return v;
}
ValueView ValueView::u64(std::uint64_t x) {
    ValueView v(LeafKind::U64);
    v.u64_ = x;
    return v;
}
ValueView ValueView::i64(std::int64_t x) {
    ValueView v(LeafKind::I64);
    // Signed values keep their bit pattern in the unsigned slot: -1 becomes all ones. Sharing one
    // slot lets add_value write each eight-byte kind the same way.
    v.u64_ = static_cast<std::uint64_t>(x);
    return v;
}
ValueView ValueView::f64(double x) {
    ValueView v(LeafKind::F64);
    // The bits are copied, not converted, so NaN payloads and the sign of -0.0 survive storage.
    v.u64_ = std::bit_cast<std::uint64_t>(x);
    return v;
}
ValueView ValueView::boolean(bool x) {
    ValueView v(LeafKind::Bool);
    v.u64_ = x ? 1 : 0;
    return v;
}
ValueView ValueView::date(DateTime x) {
    ValueView v(LeafKind::Date);
    v.u64_ = static_cast<std::uint64_t>(x.timestamp_nanos());
    return v;
}
ValueView ValueView::facet(std::string_view encoded) {
    ValueView v(LeafKind::Facet);
    v.text_ = encoded;
    return v;
}
ValueView ValueView::bytes(std::span<const std::uint8_t> b) {
    ValueView v(LeafKind::Bytes);
    // Bytes travel in the same member as Str and Facet, which lets add_value encode the three in
    // one branch.
    v.text_ = {reinterpret_cast<const char*>(b.data()), b.size()};
    return v;
}
ValueView ValueView::ip_addr(const Ipv6Addr& a) {
    ValueView v(LeafKind::IpAddr);
    v.ip_ = a;
    return v;
}
ValueView ValueView::pre_tok_str(PreTokenizedString value) {
    ValueView v(LeafKind::PreTokStr);
    // Held through a shared pointer to a constant, so copies of the view share one token list.
    v.pre_tok_ = std::make_shared<const PreTokenizedString>(std::move(value));
    return v;
}
double ValueView::as_f64() const { return std::bit_cast<double>(u64_); }

std::optional<ValueView> ArrayIter::next() {
    // An iterator walks either the items of an OwnedValue or an address run inside a Document.
    // With neither set it is simply empty.
    if (owned_ != nullptr) {
        if (index_ >= owned_->size()) return std::nullopt;
        return (*owned_)[index_++].view();
    }
    if (doc_ == nullptr) return std::nullopt;
    const auto address = next_address(run_);
    if (!address) {
        // Clearing the run makes the end final: a damaged or finished run yields nothing on later
        // calls too.
        run_ = {};
        return std::nullopt;
    }
    return doc_->read_value(*address);
}

std::optional<std::pair<std::string_view, ValueView>> ObjectIter::next() {
    if (owned_ != nullptr) {
        if (index_ >= owned_->size()) return std::nullopt;
        const auto& [key, value] = (*owned_)[index_++];
        return std::pair<std::string_view, ValueView>{key, value.view()};
    }
    if (doc_ == nullptr) return std::nullopt;
    const auto key_address = next_address(run_);
    // A pair is two addresses in a row, key first. The value is read only if the key was, and a
    // key without a value gives no pair.
    const auto value_address = key_address ? next_address(run_) : std::nullopt;
    if (!value_address) {
        // Needed when the key was read but the value was not: the run has already moved past the
        // key, and another call would take the value's bytes for a key.
        run_ = {};
        return std::nullopt;
    }
    // The key's kind byte is not compared: the document only ever writes Str keys.
    const auto nodes = std::span<const std::uint8_t>(doc_->nodes_);
    // The key's number is the offset of its length, and the text starts right after that VInt.
    const auto [len, after] = node_vint(nodes, key_address->number);
    const auto key = node_bytes(nodes, after, len);
    return std::pair<std::string_view, ValueView>{
        std::string_view(reinterpret_cast<const char*>(key.data()), key.size()),
        doc_->read_value(*value_address)};
}

// ---- OwnedValue ---------------------------------------------------------------------------

OwnedValue OwnedValue::str(std::string text) {
    OwnedValue v;
    v.variant_ = Variant::Str;
    v.text_ = std::move(text);
    return v;
}
OwnedValue OwnedValue::pre_tok_str(PreTokenizedString value) {
    OwnedValue v;
    v.variant_ = Variant::PreTokStr;
    v.pre_tok_ = std::make_shared<const PreTokenizedString>(std::move(value));
    return v;
}
OwnedValue OwnedValue::u64(std::uint64_t x) {
    OwnedValue v;
    v.variant_ = Variant::U64;
    v.scalar_ = x;
    return v;
}
OwnedValue OwnedValue::i64(std::int64_t x) {
    OwnedValue v;
    v.variant_ = Variant::I64;
    // Numbers, booleans and dates share scalar_ as raw bits, and the variant alone says how to
    // read them.
    v.scalar_ = static_cast<std::uint64_t>(x);
    return v;
}
OwnedValue OwnedValue::f64(double x) {
    OwnedValue v;
    v.variant_ = Variant::F64;
    v.scalar_ = std::bit_cast<std::uint64_t>(x);
    return v;
}
OwnedValue OwnedValue::boolean(bool x) {
    OwnedValue v;
    v.variant_ = Variant::Bool;
    v.scalar_ = x ? 1 : 0;
    return v;
}
OwnedValue OwnedValue::date(DateTime x) {
    OwnedValue v;
    v.variant_ = Variant::Date;
    v.scalar_ = static_cast<std::uint64_t>(x.timestamp_nanos());
    return v;
}
OwnedValue OwnedValue::facet(std::string encoded) {
    OwnedValue v;
    v.variant_ = Variant::Facet;
    v.text_ = std::move(encoded);
    return v;
}
OwnedValue OwnedValue::bytes(std::vector<std::uint8_t> b) {
    OwnedValue v;
    v.variant_ = Variant::Bytes;
    v.bytes_ = std::move(b);
    return v;
}
OwnedValue OwnedValue::ip_addr(const Ipv6Addr& a) {
    OwnedValue v;
    v.variant_ = Variant::IpAddr;
    v.ip_ = a;
    return v;
}
OwnedValue OwnedValue::array(ArrayItems items) {
    OwnedValue v;
    v.variant_ = Variant::Array;
    // The items sit behind a shared pointer whose raw address view() passes to the iterator.
    v.array_ = std::make_shared<ArrayItems>(std::move(items));
    return v;
}
OwnedValue OwnedValue::object(ObjectItems items) {
    OwnedValue v;
    v.variant_ = Variant::Object;
    v.object_ = std::make_shared<ObjectItems>(std::move(items));
    return v;
}
double OwnedValue::f64_value() const { return std::bit_cast<double>(scalar_); }

// Arrays and objects are not copied into the view: it carries a raw pointer to the items, so this
// value must stay alive while the view or its iterators are in use.
ValueView OwnedValue::view() const {
    switch (variant_) {
        case Variant::Null: return ValueView::null();
        case Variant::Str: return ValueView::str(text_);
        case Variant::PreTokStr: {
            ValueView v(LeafKind::PreTokStr);
            v.pre_tok_ = pre_tok_;  // immutable, so sharing equals carrying a copy
            return v;
        }
        case Variant::U64: return ValueView::u64(scalar_);
        case Variant::I64: return ValueView::i64(i64_value());
        case Variant::F64: return ValueView::f64(f64_value());
        case Variant::Bool: return ValueView::boolean(bool_value());
        case Variant::Date: return ValueView::date(date_value());
        case Variant::Facet: return ValueView::facet(text_);
        case Variant::Bytes: return ValueView::bytes(bytes_);
        case Variant::IpAddr: return ValueView::ip_addr(ip_);
        case Variant::Array: {
            ValueView v(ValueView::Form::Array);
            v.array_.owned_ = array_.get();
            return v;
        }
        case Variant::Object: {
            ValueView v(ValueView::Form::Object);
            v.object_.owned_ = object_.get();
            return v;
        }
    }
    return ValueView::null();
}

bool operator==(const OwnedValue& a, const OwnedValue& b) {
    // There is no conversion between number types: a signed 1 and an unsigned 1 are different
    // values.
    if (a.variant_ != b.variant_) return false;
    switch (a.variant_) {
        case OwnedValue::Variant::Null: return true;
        case OwnedValue::Variant::Str:
        case OwnedValue::Variant::Facet: return a.text_ == b.text_;
        case OwnedValue::Variant::PreTokStr: return *a.pre_tok_ == *b.pre_tok_;
        case OwnedValue::Variant::Bytes: return a.bytes_ == b.bytes_;
        case OwnedValue::Variant::IpAddr: return a.ip_ == b.ip_;
        case OwnedValue::Variant::Array: return *a.array_ == *b.array_;
        case OwnedValue::Variant::Object: return *a.object_ == *b.object_;
        // For doubles this means that a NaN equals one with the same bits, while 0.0 and -0.0
        // differ.
        default: return a.scalar_ == b.scalar_;  // numbers compared by their bits
    }
}

// Returns the instant in UTC, or nothing for malformed text. The flag, which may be null, is set
// only when the text is well formed but the instant does not fit, so callers can tell "not a date"
// from "a date that cannot be held".
std::optional<DateTime> parse_rfc3339(std::string_view s, bool* out_of_range) {
    if (out_of_range) *out_of_range = false;
    // Reads exactly n ASCII digits; signs, spaces or a text that is too short give nothing.
    const auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
        if (at + n > s.size()) return std::nullopt;
        int v = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (s[i] < '0' || s[i] > '9') return std::nullopt;
            v = v * 10 + (s[i] - '0');
        }
        return v;
    };
    // The fields sit at fixed places: in "2024-02-29T12:30:05Z" the month starts at 5, the hour at
    // 11 and the second at 17.
    const auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
    const auto hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
    // Once the seconds are read, the text is known to have at least 19 characters, which the
    // separator checks below rely on for their indexes.
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
        s[13] != ':' || s[16] != ':') {
        return std::nullopt;
    }
    static constexpr int kDaysInMonth[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is tested before it indexes the table. February allows 29 here, and the leap year
    // test below narrows it.
    if (*month < 1 || *month > 12 || *day < 1 || *day > kDaysInMonth[*month - 1]) return std::nullopt;
    // 2000 is a leap year by the rule of 400, while 1900 is not.
    const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
    if (*month == 2 && *day == 29 && !leap) return std::nullopt;
    // A leap second (60) is accepted and folded into the next second.
    if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
    std::size_t pos = 19;
    std::int64_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t n = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Digits after the ninth are read over but dropped, so the fraction is cut and not
            // rounded.
            if (n < 9) nanos = nanos * 10 + (s[pos] - '0');
            ++n;
            ++pos;
        }
        if (n == 0) return std::nullopt;
        // Scales a short fraction up to nanoseconds: ".5" gives 5 with n = 1, and eight
        // multiplications make it 500,000,000.
        for (std::size_t i = n; i < 9; ++i) nanos *= 10;
    }
    // An offset is required: a date and time without "Z" or a signed offset is not accepted.
    if (pos >= s.size()) return std::nullopt;
    std::int64_t offset_seconds = 0;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        const auto oh = digits(pos + 1, 2), om = digits(pos + 4, 2);
        // The minutes were read from beyond pos + 3, so when both numbers exist the colon's index
        // is within the text. The order of these tests matters.
        if (!oh || !om || s[pos + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
        offset_seconds = (s[pos] == '-' ? -1 : 1) * (*oh * 3600 + *om * 60);
        pos += 6;
    } else {
        return std::nullopt;
    }
    // Anything after the offset makes the whole text invalid.
    if (pos != s.size()) return std::nullopt;
    const std::int64_t days = days_from_civil(*year, static_cast<unsigned>(*month),
                                              static_cast<unsigned>(*day));
    // The offset is subtracted to reach UTC: 12:00:00+02:00 has an offset of 7200 seconds and
    // becomes 10:00:00.
    const std::int64_t seconds =
        days * 86400 + *hour * 3600 + *minute * 60 + *second - offset_seconds;
    // Years 0000-9999 (all this parser reads) stay inside the calendar's range, so the
    // "local datetime out of valid range" fault cannot be reached. Instants outside the 64-bit
    // nanosecond range (before 1677 or after 2262) cannot be held: the caller is told.
    const __int128 total = static_cast<__int128>(seconds) * 1'000'000'000 + nanos;
    // The comparison needs the 128-bit total: the end of year 9999 is about 2.5e20 nanoseconds,
    // well past the 64-bit limit of about 9.2e18.
    if (total < INT64_MIN || total > INT64_MAX) {
        if (out_of_range) *out_of_range = true;
        return std::nullopt;
    }
    return DateTime::from_timestamp_nanos(static_cast<std::int64_t>(total));
}

// Converts recursively. The first element or member that fails ends the conversion, and its error
// is returned for the whole tree.
base::Result<OwnedValue, DeserializeError> OwnedValue::from_json(const json::Value& value) {
    switch (value.type) {
        case json::Type::Null: return OwnedValue();
        case json::Type::Bool: return boolean(value.boolean);
        case json::Type::Number:
            switch (value.number_kind) {
                case json::NumberKind::UInt:
                    // Whole numbers become signed whenever they fit: 5 gives an I64, and only
                    // values from 9223372036854775808 up stay U64. Comparing with a U64 of 5 would
                    // therefore fail.
                    return value.uint_value <= static_cast<std::uint64_t>(INT64_MAX)
                               ? i64(static_cast<std::int64_t>(value.uint_value))
                               : u64(value.uint_value);
                case json::NumberKind::NegInt: return i64(value.int_value);
                case json::NumberKind::Float: return f64(value.float_value);
            }
            return OwnedValue();
        case json::Type::String:
            // A date must begin with a year, so other strings skip the parser. Text such as "12
            // apples" is tried, found malformed and kept as a string.
            if (!value.string.empty() && value.string[0] >= '0' && value.string[0] <= '9') {
                bool out_of_range = false;
                if (const auto date_value = parse_rfc3339(value.string, &out_of_range)) {
                    return date(*date_value);
                }
                // A well-formed date that cannot be held, such as one in the year 3000, is an
                // error and does not fall back to a string.
                if (out_of_range) {
                    return base::fail(DeserializeError::custom("The date field has an invalid format"));
                }
            }
            return str(value.string);
        case json::Type::Array: {
            ArrayItems items;
            items.reserve(value.items.size());
            for (const auto& item : value.items) items.push_back(TRY(from_json(item)));
            return array(std::move(items));
        }
        case json::Type::Object: {
            // One pair per key, ascending byte order, the last occurrence of a key winning.
            std::map<std::string_view, const json::Value*> by_key;
            // Assigning through the map overwrites earlier duplicates: {"b":1,"a":2,"b":3} ends as
            // a = 2, b = 3. The keys are views into the input, which outlives the map.
            for (const auto& member : value.members) by_key[member.key] = &member.value;
            ObjectItems items;
            items.reserve(by_key.size());
            for (const auto& [key, v] : by_key) items.emplace_back(std::string(key), TRY(from_json(*v)));
            return object(std::move(items));
        }
    }
    return OwnedValue();
}

// ---- Document -----------------------------------------------------------------------------

Document::Document() {
    nodes_.reserve(1024);
    entries_.reserve(4);
}

// The value's bytes go into the node area, and a small entry records the field and where to find
// them. Adding a field twice makes two entries.
void Document::add_entry(Field field, const ValueView& value) {
    // The entry stores the id in 16 bits; without the check, id 65536 would be recorded as field
    // 0.
    if (field.field_id() > 0xFFFF) fault("support only up to u16::MAX field ids");
    const ValueAddress address = add_value_tree(value);
    entries_.push_back(FieldValueEntry{static_cast<std::uint16_t>(field.field_id()), address.kind,
                                       address.number});
}

// Writes one leaf and returns its address. The number in it depends on the kind: the value itself
// for Bool, 0 for Null, and otherwise the offset where the bytes start.
ValueAddress Document::add_value(const ValueView& leaf) {
    // Taken before anything is appended, since the address must point at the first byte written.
    const std::uint32_t p = offset32(nodes_.size());
    // The cast needs both enums to give the same kind the same number; read_value casts the other
    // way.
    const auto kind = static_cast<DocValueKind>(leaf.leaf_kind());
    switch (leaf.leaf_kind()) {
        case LeafKind::Null: return {kind, 0};
        case LeafKind::Bool: return {kind, leaf.as_bool() ? 1u : 0u};
        case LeafKind::U64:
        case LeafKind::I64:
        case LeafKind::F64:
        case LeafKind::Date:
            put_u64_le(nodes_, leaf.u64_);
            return {kind, p};
        case LeafKind::IpAddr:
            // The address is stored last byte first, and read_value reverses it again. The two
            // loops must change together.
            for (int i = 15; i >= 0; --i) nodes_.push_back(leaf.ip_[static_cast<std::size_t>(i)]);
            return {kind, p};
        case LeafKind::Str:
        case LeafKind::Facet:
        case LeafKind::Bytes:
            // The length goes before the bytes, because nothing in the node area marks where a
            // value ends.
            put_vint32(nodes_, leaf.text_.size());
            nodes_.insert(nodes_.end(), leaf.text_.begin(), leaf.text_.end());
            return {kind, p};
        case LeafKind::PreTokStr: {
            // Tokenized text is stored as JSON and parsed again each time it is read.
            const std::string json_text = tokenizer::pre_tokenized_to_json(*leaf.pre_tok_);
            put_vint32(nodes_, json_text.size());
            nodes_.insert(nodes_.end(), json_text.begin(), json_text.end());
            return {kind, p};
        }
    }
    return {DocValueKind::Null, 0};
}

// Writes the form next_address reads: one kind byte, then the number as a VInt.
void Document::append_address(std::vector<std::uint8_t>& run, ValueAddress address) {
    run.push_back(static_cast<std::uint8_t>(address.kind));
    vint::serialize_to_writer(address.number, run);
}

// The returned address points at the run's length, not at its first element, as read_value
// expects.
ValueAddress Document::append_run(DocValueKind kind, const std::vector<std::uint8_t>& run) {
    const std::uint32_t p = offset32(nodes_.size());
    put_vint32(nodes_, run.size());
    nodes_.insert(nodes_.end(), run.begin(), run.end());
    return {kind, p};
}

// Children are written before their parent, whose run of addresses follows them. For ["a", true]
// the text takes bytes 0 and 1, the boolean takes none, and the run starts at 2 with the addresses
// (Str, 0) and (Bool, 1).
ValueAddress Document::add_value_tree(const ValueView& value) {
    switch (value.form()) {
        case ValueView::Form::Leaf:
            return add_value(value);
        case ValueView::Form::Array: {
            // The run is collected apart from the node area because encoding the elements appends
            // to that area too; their bytes would otherwise land between the addresses.
            std::vector<std::uint8_t> run;
            auto it = value.array_iter();
            while (auto element = it.next()) append_address(run, add_value_tree(*element));
            return append_run(DocValueKind::Array, run);
        }
        case ValueView::Form::Object: {
            std::vector<std::uint8_t> run;
            auto it = value.object_iter();
            while (auto pair = it.next()) {
                // Keys are written as ordinary Str leaves, each time anew. ObjectIter relies on
                // this and on the key coming before its value.
                append_address(run, add_value(ValueView::str(pair->first)));
                append_address(run, add_value_tree(pair->second));
            }
            return append_run(DocValueKind::Object, run);
        }
    }
    return {DocValueKind::Null, 0};
}

// The index must be below the number of entries. The value is decoded on each call.
std::pair<Field, ValueView> Document::entry(std::size_t i) const {
    const FieldValueEntry& e = entries_[i];
    return {Field(e.field), read_value(ValueAddress{e.kind, e.number})};
}

std::vector<std::pair<Field, ValueView>> Document::entries() const {
    std::vector<std::pair<Field, ValueView>> out;
    out.reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) out.push_back(entry(i));
    return out;
}

// The inverse of add_value and append_run. Strings, arrays and objects point into the node area,
// so the views are good only while this document lives and its node area does not move, which
// adding an entry can cause.
ValueView Document::read_value(ValueAddress address) const {
    const auto nodes = std::span<const std::uint8_t>(nodes_);
    const std::size_t at = address.number;
    switch (address.kind) {
        case DocValueKind::Null: return ValueView::null();
        // No node bytes exist for a boolean; the address number is the value.
        case DocValueKind::Bool: return ValueView::boolean(address.number != 0);
        case DocValueKind::U64:
        case DocValueKind::I64:
        case DocValueKind::F64:
        case DocValueKind::Date: {
            ValueView v(static_cast<LeafKind>(address.kind));
            // All four kinds are eight raw bytes, so the bits are restored as they are and the
            // kind decides their meaning.
            v.u64_ = le_u64(node_bytes(nodes, at, 8));
            return v;
        }
        case DocValueKind::IpAddr: {
            const auto b = node_bytes(nodes, at, 16);
            Ipv6Addr addr{};
            for (std::size_t i = 0; i < 16; ++i) addr[i] = b[15 - i];
            return ValueView::ip_addr(addr);
        }
        case DocValueKind::Str:
        case DocValueKind::Facet:
        case DocValueKind::Bytes:
        case DocValueKind::PreTokStr: {
            const auto [len, after] = node_vint(nodes, at);
            const auto b = node_bytes(nodes, after, len);
            const std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
            if (address.kind == DocValueKind::PreTokStr) {
                auto parsed = tokenizer::pre_tokenized_from_json(text);
                // The text was produced by add_value, so a parse failure means damaged nodes and
                // is a fault, not an error to return.
                if (!parsed) fault("Failed to parse string data as PreTokenizedString.");
                return ValueView::pre_tok_str(std::move(*parsed));
            }
            ValueView v(static_cast<LeafKind>(address.kind));
            v.text_ = text;
            return v;
        }
        case DocValueKind::Object:
        case DocValueKind::Array: {
            const auto [len, after] = node_vint(nodes, at);
            const auto run = node_bytes(nodes, after, len);
            if (address.kind == DocValueKind::Array) {
                ValueView v(ValueView::Form::Array);
                // Nothing inside the array is decoded yet: the iterator gets the document and the
                // run, and next() reads one element at a time, so a damaged element shows only
                // when it is reached.
                v.array_.doc_ = this;
                v.array_.run_ = run;
                return v;
            }
            ValueView v(ValueView::Form::Object);
            v.object_.doc_ = this;
            v.object_.run_ = run;
            return v;
        }
    }
    // Reached only for a kind outside the cases above, since each of those returns or faults.
    fault("Invalid value type id");
}

}  // namespace wendex
