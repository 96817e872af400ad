// Documents of the full-text engine and their values.
//
//   OwnedValue  - an owned value tree (leaf, array, object); what the stored-document reader
//                 builds value by value and what JSON converts into.
//   Document    - the compact document: one node area (every value encoded into one growable
//                 byte buffer) and a list of packed 7-byte entries (field id u16, kind u8, u32)
//                 pointing into it. Two allocations whatever the values.
//   ValueView   - the borrowed view of one value of either: a leaf, an array (iterator over
//                 element views) or an object (iterator over key/value pairs). It borrows from
//                 the Document or OwnedValue it comes from (which must outlive it and stay
//                 unchanged), except that a PreTokStr leaf holds its own PreTokenizedString.
//
// Node area layout (VInt = 7-bit groups, least significant first, stop byte has the high bit):
//   Str/Facet/Bytes/PreTokStr(JSON text)   VInt length, bytes
//   U64/I64/F64/Date                       8 bytes little-endian
//   IpAddr                                 16 bytes: the address as a u128 (first octet most
//                                          significant) stored little-endian (last octet first)
//   Null, Bool                             nothing; the address number is 0, or 1/0 for Bool
//   Object/Array                           VInt run length, then a run of addresses (kind byte +
//                                          VInt number); objects hold key, value, key, value ...
// Children always precede the run that points to them; nothing written is ever rewritten.
// Example: the array [1u64, 2u64] in an empty area is 8 + 8 bytes, 84, 02 80 02 88; address
// (Array, 16).
//
// Thread safety: none inside; build a Document on one thread and hand it over whole.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "wendex/common/datetime.hpp"
#include "wendex/common/json.hpp"
#include "wendex/directory/error.hpp"
#include "wendex/schema/schema.hpp"
#include "wendex/schema/term.hpp"
#include "wendex/tokenizer/tokenized_string.hpp"

namespace wendex {

using tokenizer::PreTokenizedString;

// Leaf kinds; the numbers are also the first eleven DocValueKind codes.
enum class LeafKind : std::uint8_t {
    Null = 0, Str = 1, U64 = 2, I64 = 3, F64 = 4, Date = 5, Facet = 6, Bytes = 7, IpAddr = 8,
    Bool = 9, PreTokStr = 10,
};

// Kinds of node-area addresses: the leaf kinds, then Object = 11 and Array = 12.
enum class DocValueKind : std::uint8_t {
    Null = 0, Str = 1, U64 = 2, I64 = 3, F64 = 4, Date = 5, Facet = 6, Bytes = 7, IpAddr = 8,
    Bool = 9, PreTokStr = 10, Object = 11, Array = 12,
};

struct ValueAddress {
    DocValueKind kind = DocValueKind::Null;
    std::uint32_t number = 0;  // offset in the node area; Bool: the value; Null: 0
    friend bool operator==(const ValueAddress&, const ValueAddress&) = default;
};

class OwnedValue;
class Document;
class ValueView;

// Iterates the elements of an array view (of a Document run or of an OwnedValue list).
class ArrayIter {
public:
    std::optional<ValueView> next();

private:
    friend class ValueView;
    friend class Document;
    friend class OwnedValue;
    const Document* doc_ = nullptr;
    std::span<const std::uint8_t> run_;            // Document form
    const std::vector<OwnedValue>* owned_ = nullptr;  // OwnedValue form
    std::size_t index_ = 0;
};

// Iterates the (key, value) pairs of an object view, repeated keys included, in stored order.
class ObjectIter {
public:
    std::optional<std::pair<std::string_view, ValueView>> next();

private:
    friend class ValueView;
    friend class Document;
    friend class OwnedValue;
    const Document* doc_ = nullptr;
    std::span<const std::uint8_t> run_;
    const std::vector<std::pair<std::string, OwnedValue>>* owned_ = nullptr;
    std::size_t index_ = 0;
};

// The iterators inside the Array and Object views of a Document (or an OwnedValue).
using DocumentArrayIter = ArrayIter;
using DocumentObjectIter = ObjectIter;

class ValueView {
public:
    enum class Form : std::uint8_t { Leaf, Array, Object };

    static ValueView null() { return ValueView(LeafKind::Null); }
    static ValueView str(std::string_view text);
    static ValueView u64(std::uint64_t v);
    static ValueView i64(std::int64_t v);
    static ValueView f64(double v);
    static ValueView boolean(bool v);
    static ValueView date(DateTime v);
    static ValueView facet(std::string_view encoded);
    static ValueView bytes(std::span<const std::uint8_t> b);
    static ValueView ip_addr(const Ipv6Addr& a);
    static ValueView pre_tok_str(PreTokenizedString value);

    Form form() const { return form_; }
    bool is_leaf() const { return form_ == Form::Leaf; }
    // Leaf accessors; preconditions: the form is Leaf and the kind matches.
    LeafKind leaf_kind() const { return leaf_kind_; }
    std::string_view as_str() const { return text_; }     // Str, Facet (encoded)
    std::span<const std::uint8_t> as_bytes() const {
        return {reinterpret_cast<const std::uint8_t*>(text_.data()), text_.size()};
    }
    std::uint64_t as_u64() const { return u64_; }
    std::int64_t as_i64() const { return static_cast<std::int64_t>(u64_); }
    double as_f64() const;
    bool as_bool() const { return u64_ != 0; }
    DateTime as_date() const { return DateTime::from_timestamp_nanos(as_i64()); }
    const Ipv6Addr& as_ip_addr() const { return ip_; }
    const PreTokenizedString& as_pre_tok_str() const { return *pre_tok_; }

    // Precondition: the form is Array / Object.
    ArrayIter array_iter() const { return array_; }
    ObjectIter object_iter() const { return object_; }

private:
    friend class Document;
    friend class OwnedValue;
    explicit ValueView(LeafKind kind) : leaf_kind_(kind) {}
    ValueView(Form form) : form_(form) {}

    Form form_ = Form::Leaf;
    LeafKind leaf_kind_ = LeafKind::Null;
    std::uint64_t u64_ = 0;  // U64, I64, F64 bits, Date, Bool
    std::string_view text_;  // Str, Facet, Bytes
    Ipv6Addr ip_{};
    std::shared_ptr<const PreTokenizedString> pre_tok_;
    ArrayIter array_;
    ObjectIter object_;
};

class OwnedValue {
public:
    enum class Variant : std::uint8_t {
        Null, Str, PreTokStr, U64, I64, F64, Bool, Date, Facet, Bytes, Array, Object, IpAddr,
    };
    using ArrayItems = std::vector<OwnedValue>;
    using ObjectItems = std::vector<std::pair<std::string, OwnedValue>>;

    OwnedValue() = default;  // Null
    static OwnedValue str(std::string text);
    static OwnedValue pre_tok_str(PreTokenizedString value);
    static OwnedValue u64(std::uint64_t v);
    static OwnedValue i64(std::int64_t v);
    static OwnedValue f64(double v);
    static OwnedValue boolean(bool v);
    static OwnedValue date(DateTime v);
    static OwnedValue facet(std::string encoded);
    static OwnedValue bytes(std::vector<std::uint8_t> b);
    static OwnedValue ip_addr(const Ipv6Addr& a);
    static OwnedValue array(ArrayItems items);
    static OwnedValue object(ObjectItems items);

    // JSON conversion: null/bool; non-negative integers up to 2^63-1 -> I64, above -> U64;
    // negative integers -> I64; other numbers -> F64; a string starting with an ASCII digit that
    // reads as an RFC 3339 date-time -> Date (UTC nanoseconds), else Str; arrays in order;
    // objects by ascending key bytes, one pair per key (a repeated key keeps its last value).
    // A date-time outside the 64-bit nanosecond range (before 1677, after 2262) is refused with
    // DeserializeError Custom "The date field has an invalid format" (as the query parser
    // refuses it).
    static base::Result<OwnedValue, DeserializeError> from_json(const json::Value& value);

    Variant variant() const { return variant_; }
    const std::string& text() const { return text_; }  // Str, Facet
    const std::vector<std::uint8_t>& byte_string() const { return bytes_; }
    std::uint64_t u64_value() const { return scalar_; }
    std::int64_t i64_value() const { return static_cast<std::int64_t>(scalar_); }
    double f64_value() const;
    bool bool_value() const { return scalar_ != 0; }
    DateTime date_value() const { return DateTime::from_timestamp_nanos(i64_value()); }
    const Ipv6Addr& ip_value() const { return ip_; }
    const PreTokenizedString& pre_tok_value() const { return *pre_tok_; }
    const ArrayItems& array_items() const { return *array_; }
    const ObjectItems& object_items() const { return *object_; }

    ValueView view() const;

    friend bool operator==(const OwnedValue& a, const OwnedValue& b);

private:
    Variant variant_ = Variant::Null;
    std::uint64_t scalar_ = 0;
    std::string text_;
    std::vector<std::uint8_t> bytes_;
    Ipv6Addr ip_{};
    std::shared_ptr<const PreTokenizedString> pre_tok_;
    std::shared_ptr<ArrayItems> array_;
    std::shared_ptr<ObjectItems> object_;
};

// Parses an RFC 3339 date-time ("2024-01-01T00:00:00Z", "1970-01-01T01:00:00+01:00",
// fractions up to nanoseconds); nothing when the text is not one, or when it names an instant
// outside the 64-bit nanosecond range (then *out_of_range, when given, is set).
std::optional<DateTime> parse_rfc3339(std::string_view text, bool* out_of_range = nullptr);

#pragma pack(push, 1)
struct FieldValueEntry {
    std::uint16_t field = 0;
    DocValueKind kind = DocValueKind::Null;
    std::uint32_t number = 0;
};
#pragma pack(pop)
static_assert(sizeof(FieldValueEntry) == 7);

class Document {
public:
    Document();

    // Precondition: field id <= 65535 (program fault "support only up to u16::MAX field ids").
    void add_entry(Field field, const ValueView& value);
    ValueAddress add_value(const ValueView& leaf);
    ValueAddress add_value_tree(const ValueView& value);

    std::size_t num_entries() const { return entries_.size(); }
    // Entry i as (field, view); precondition: i < num_entries().
    std::pair<Field, ValueView> entry(std::size_t i) const;
    // All entries in the order of adding.
    std::vector<std::pair<Field, ValueView>> entries() const;
    // The view of an address written by this document; the node area is trusted (a read outside
    // it is a program fault).
    ValueView read_value(ValueAddress address) const;

    const std::vector<std::uint8_t>& node_area() const { return nodes_; }
    const std::vector<FieldValueEntry>& raw_entries() const { return entries_; }

private:
    friend class ArrayIter;
    friend class ObjectIter;
    void append_address(std::vector<std::uint8_t>& run, ValueAddress address);
    ValueAddress append_run(DocValueKind kind, const std::vector<std::uint8_t>& run);

    std::vector<std::uint8_t> nodes_;
    std::vector<FieldValueEntry> entries_;
};

}  // namespace wendex
