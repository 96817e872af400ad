// Schema of a full-text index: the ordered fields, each with a name, a kind and the options
// saying whether it is indexed (and how), stored, fast (columnar) and normalised by which
// analyzer.
//
// Field ids are dense positions in the order fields were added (0, 1, ...), never reused. A
// Schema is immutable and shared by reference counting: any number of threads read it without
// locks. A SchemaBuilder belongs to one thread and is consumed by build(). Two schemas are equal
// when their field entries are equal position by position (names byte-equal, same kind, equal
// options); the name map is not compared.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace wendex {

class Field {
public:
    constexpr explicit Field(std::uint32_t id) : id_(id) {}
    constexpr std::uint32_t field_id() const { return id_; }
    friend constexpr auto operator<=>(Field, Field) = default;

private:
    std::uint32_t id_;
};

enum class RecordOption : std::uint8_t { Basic = 0, WithFreqs = 1, WithFreqsAndPositions = 2 };
std::string_view record_option_name(RecordOption option);  // "Basic", ...

enum class DatePrecision : std::uint8_t {
    Seconds = 0, Milliseconds = 1, Microseconds = 2, Nanoseconds = 3,
};
std::string_view date_precision_name(DatePrecision precision);  // "Seconds", ...

// The name of an analyzer in the tokenizer manager; compared by text.
class TokenizerName {
public:
    TokenizerName() : name_("default") {}
    explicit TokenizerName(std::string name) : name_(std::move(name)) {}
    static TokenizerName default_name() { return TokenizerName("default"); }
    static TokenizerName raw() { return TokenizerName("raw"); }
    const std::string& name() const { return name_; }
    std::string debug() const;  // TokenizerName("raw")
    friend bool operator==(const TokenizerName&, const TokenizerName&) = default;

private:
    std::string name_;
};

struct TextFieldIndexing {
    RecordOption record = RecordOption::Basic;
    bool fieldnorms = true;
    TokenizerName tokenizer;
    std::string debug() const;
    friend bool operator==(const TextFieldIndexing&, const TextFieldIndexing&) = default;
};

// IsEnabled(flag), or EnabledWithTokenizer { with_tokenizer }.
struct FastFieldTextOptions {
    bool with_tokenizer_form = false;
    bool enabled = false;        // IsEnabled
    TokenizerName with_tokenizer;  // EnabledWithTokenizer
    static FastFieldTextOptions is_enabled(bool flag) { return {false, flag, {}}; }
    static FastFieldTextOptions enabled_with_tokenizer(TokenizerName name) {
        return {true, true, std::move(name)};
    }
    bool is_fast() const { return with_tokenizer_form || enabled; }
    std::string debug() const;
    friend bool operator==(const FastFieldTextOptions& a, const FastFieldTextOptions& b) {
        if (a.with_tokenizer_form != b.with_tokenizer_form) return false;
        return a.with_tokenizer_form ? a.with_tokenizer == b.with_tokenizer : a.enabled == b.enabled;
    }
};

struct TextOptions {
    std::optional<TextFieldIndexing> indexing;
    bool stored = false;
    FastFieldTextOptions fast;
    bool coerce = false;
    std::string debug() const;
    friend bool operator==(const TextOptions&, const TextOptions&) = default;
};

// Options of the U64, I64, F64 and Bool kinds.
struct NumericOptions {
    bool indexed = false;
    bool fieldnorms = false;
    bool fast = false;
    bool stored = false;
    bool coerce = false;
    std::string debug() const;
    friend bool operator==(const NumericOptions&, const NumericOptions&) = default;
};

struct DateOptions {
    bool indexed = false;
    bool fieldnorms = false;
    bool fast = false;
    bool stored = false;
    DatePrecision precision = DatePrecision::Seconds;
    std::string debug() const;
    friend bool operator==(const DateOptions&, const DateOptions&) = default;
};

struct FacetOptions {
    bool stored = false;
    std::string debug() const;
    friend bool operator==(const FacetOptions&, const FacetOptions&) = default;
};

struct BytesOptions {
    bool indexed = false;
    bool fieldnorms = false;
    bool fast = false;
    bool stored = false;
    std::string debug() const;
    friend bool operator==(const BytesOptions&, const BytesOptions&) = default;
};

struct JsonObjectOptions {
    bool stored = false;
    std::optional<TextFieldIndexing> indexing;
    FastFieldTextOptions fast;
    bool expand_dots_enabled = false;
    std::string debug() const;
    friend bool operator==(const JsonObjectOptions&, const JsonObjectOptions&) = default;
};

// Note the member order, which differs from the other records.
struct IpAddrOptions {
    bool fast = false;
    bool stored = false;
    bool indexed = false;
    bool fieldnorms = false;
    std::string debug() const;
    friend bool operator==(const IpAddrOptions&, const IpAddrOptions&) = default;
};

class FieldType {
public:
    // Variant numbers; also the index into the type-code table "suifodhbjp".
    enum class Kind : std::uint8_t { Str, U64, I64, F64, Bool, Date, Facet, Bytes, JsonObject, IpAddr };

    static FieldType str(TextOptions o) { return FieldType(Kind::Str, std::move(o)); }
    static FieldType u64(NumericOptions o) { return FieldType(Kind::U64, o); }
    static FieldType i64(NumericOptions o) { return FieldType(Kind::I64, o); }
    static FieldType f64(NumericOptions o) { return FieldType(Kind::F64, o); }
    static FieldType boolean(NumericOptions o) { return FieldType(Kind::Bool, o); }
    static FieldType date(DateOptions o) { return FieldType(Kind::Date, o); }
    static FieldType facet(FacetOptions o) { return FieldType(Kind::Facet, o); }
    static FieldType bytes(BytesOptions o) { return FieldType(Kind::Bytes, o); }
    static FieldType json_object(JsonObjectOptions o) {
        return FieldType(Kind::JsonObject, std::move(o));
    }
    static FieldType ip_addr(IpAddrOptions o) { return FieldType(Kind::IpAddr, o); }

    Kind kind() const { return kind_; }
    // The JSON tag: "text", "u64", "i64", "f64", "bool", "date", "facet", "bytes",
    // "json_object", "ip_addr".
    std::string_view tag() const;
    // The one-byte type code of the field's terms.
    char value_type() const;
    bool is_indexed() const;
    bool is_fast() const;
    bool is_stored() const;
    bool has_fieldnorms() const;
    // The record option of an indexed text or JSON field; Basic for other indexed kinds;
    // nothing when not indexed.
    std::optional<RecordOption> index_record_option() const;

    // The options record of the kind (null for another kind).
    const TextOptions* text_options() const { return std::get_if<TextOptions>(&options_); }
    const NumericOptions* numeric_options() const { return std::get_if<NumericOptions>(&options_); }
    const DateOptions* date_options() const { return std::get_if<DateOptions>(&options_); }
    const FacetOptions* facet_options() const { return std::get_if<FacetOptions>(&options_); }
    const BytesOptions* bytes_options() const { return std::get_if<BytesOptions>(&options_); }
    const JsonObjectOptions* json_object_options() const {
        return std::get_if<JsonObjectOptions>(&options_);
    }
    const IpAddrOptions* ip_addr_options() const { return std::get_if<IpAddrOptions>(&options_); }

    std::string debug() const;
    friend bool operator==(const FieldType&, const FieldType&) = default;

private:
    using Options = std::variant<TextOptions, NumericOptions, DateOptions, FacetOptions,
                                 BytesOptions, JsonObjectOptions, IpAddrOptions>;
    FieldType(Kind kind, Options options) : kind_(kind), options_(std::move(options)) {}
    Kind kind_;
    Options options_;
};

inline constexpr std::string_view kValueTypeCodes = "suifodhbjp";

struct FieldEntry {
    std::string name;
    FieldType field_type;
    friend bool operator==(const FieldEntry&, const FieldEntry&) = default;
};

class Schema {
public:
    // An empty schema.
    Schema();

    std::size_t num_fields() const { return inner_->entries.size(); }
    // All entries with their fields, in id order.
    std::vector<std::pair<Field, const FieldEntry*>> fields() const;
    const std::vector<FieldEntry>& entries() const { return inner_->entries; }
    // Precondition: `field` was issued by this schema (a program fault otherwise).
    const FieldEntry& field_entry(Field field) const;
    std::optional<Field> field_by_name(std::string_view name) const;
    // Resolves "name" or "name.json.sub.path" (backslash escapes a dot); returns the field and the
    // sub-path as written (escapes kept), the longest matching field name winning.
    std::optional<std::pair<Field, std::string_view>> field_by_path(std::string_view full_path) const;

    friend bool operator==(const Schema& a, const Schema& b) {
        return a.inner_ == b.inner_ || a.inner_->entries == b.inner_->entries;
    }

private:
    friend class SchemaBuilder;
    // Lets the name map be searched with a string_view without building a string.
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const noexcept {
            return std::hash<std::string_view>()(name);
        }
    };
    using NameMap = std::unordered_map<std::string, std::uint32_t, NameHash, std::equal_to<>>;
    struct Inner {
        std::vector<FieldEntry> entries;
        NameMap by_name;
    };
    explicit Schema(std::shared_ptr<const Inner> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<const Inner> inner_;
};

class SchemaBuilder {
public:
    SchemaBuilder() = default;
    // Appends the entry; its id is the number of fields before it. A repeated name is a program
    // fault ("Field already exists in schema <name>"); callers reading outside data check first.
    Field add_field(FieldEntry entry);
    Field add_text_field(std::string name, TextOptions options) {
        return add_field({std::move(name), FieldType::str(std::move(options))});
    }
    bool contains(std::string_view name) const { return by_name_.find(name) != by_name_.end(); }
    Schema build() &&;

private:
    std::vector<FieldEntry> entries_;
    Schema::NameMap by_name_;
};

}  // namespace wendex
