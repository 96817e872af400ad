// Schema, builder, field-type queries, path resolution and the options' diagnostic texts.
#include "wendex/schema/schema.hpp"

#include <fmt/format.h>

#include "wendex/common/fault.hpp"
#include "wendex/common/io_error.hpp"
#include "wendex/common/json_path.hpp"

namespace wendex {

namespace {

// Answers questions about a schema: which field a name or dotted path means, what a field's
// options allow, and how those options print as diagnostic text. A builder collects the entries
// and a name-to-id map, then moves both into one shared Inner that the Schema reads through a
// pointer to const. Field ids are positions in the entry list, so list and map must stay in step.
// The capability queries visit the options variant held by a FieldType, while the debug texts
// nest, each options type embedding the text of the parts it holds.
const char* flag(bool b) { return b ? "true" : "false"; }

// Doubles as the text for absent indexing, so callers need not test the optional: None when empty,
// otherwise the inner text wrapped in Some(...).
std::string indexing_debug(const std::optional<TextFieldIndexing>& indexing) {
    return indexing ? fmt::format("Some({})", indexing->debug()) : std::string("None");
}

}  // namespace

std::string_view record_option_name(RecordOption option) {
    switch (option) {
        case RecordOption::Basic: return "Basic";
        case RecordOption::WithFreqs: return "WithFreqs";
        case RecordOption::WithFreqsAndPositions: return "WithFreqsAndPositions";
    }
    // Reached only by a value that matches none of the cases; it keeps the function returning a
    // valid name.
    return "Basic";
}

std::string_view date_precision_name(DatePrecision precision) {
    switch (precision) {
        case DatePrecision::Seconds: return "Seconds";
        case DatePrecision::Milliseconds: return "Milliseconds";
        case DatePrecision::Microseconds: return "Microseconds";
        case DatePrecision::Nanoseconds: return "Nanoseconds";
    }
    return "Seconds";
}

std::string TokenizerName::debug() const { return fmt::format("TokenizerName({})", debug_quote(name_)); }

// The doubled braces are fmt escapes that print as single ones.
std::string TextFieldIndexing::debug() const {
    return fmt::format("TextFieldIndexing {{ record: {}, fieldnorms: {}, tokenizer: {} }}",
                       record_option_name(record), flag(fieldnorms), tokenizer.debug());
}

// The two forms exclude each other in the output: when the tokenizer form is set, the enabled flag
// is not printed at all.
std::string FastFieldTextOptions::debug() const {
    if (with_tokenizer_form) {
        return fmt::format("EnabledWithTokenizer {{ with_tokenizer: {} }}", with_tokenizer.debug());
    }
    return fmt::format("IsEnabled({})", flag(enabled));
}

std::string TextOptions::debug() const {
    return fmt::format("TextOptions {{ indexing: {}, stored: {}, fast: {}, coerce: {} }}",
                       indexing_debug(indexing), flag(stored), fast.debug(), flag(coerce));
}

std::string NumericOptions::debug() const {
    return fmt::format(
        "NumericOptions {{ indexed: {}, fieldnorms: {}, fast: {}, stored: {}, coerce: {} }}",
        flag(indexed), flag(fieldnorms), flag(fast), flag(stored), flag(coerce));
}

std::string DateOptions::debug() const {
    return fmt::format(
        "DateOptions {{ indexed: {}, fieldnorms: {}, fast: {}, stored: {}, precision: {} }}",
        flag(indexed), flag(fieldnorms), flag(fast), flag(stored), date_precision_name(precision));
}

std::string FacetOptions::debug() const {
    return fmt::format("FacetOptions {{ stored: {} }}", flag(stored));
}

std::string BytesOptions::debug() const {
    return fmt::format("BytesOptions {{ indexed: {}, fieldnorms: {}, fast: {}, stored: {} }}",
                       flag(indexed), flag(fieldnorms), flag(fast), flag(stored));
}

std::string JsonObjectOptions::debug() const {
    return fmt::format(
        "JsonObjectOptions {{ stored: {}, indexing: {}, fast: {}, expand_dots_enabled: {} }}",
        flag(stored), indexing_debug(indexing), fast.debug(), flag(expand_dots_enabled));
}

std::string IpAddrOptions::debug() const {
    return fmt::format("IpAddrOptions {{ fast: {}, stored: {}, indexed: {}, fieldnorms: {} }}",
                       flag(fast), flag(stored), flag(indexed), flag(fieldnorms));
}

std::string_view FieldType::tag() const {
    // Indexed by the number of the field kind, so the order here must follow the order of the
    // kinds; the same holds for kNames in debug().
    static constexpr std::string_view kTags[] = {"text", "u64",   "i64",         "f64",
                                                 "bool", "date",  "facet",       "bytes",
                                                 "json_object", "ip_addr"};
    return kTags[static_cast<std::size_t>(kind_)];
}

char FieldType::value_type() const { return kValueTypeCodes[static_cast<std::size_t>(kind_)]; }

// The rule depends on the options type, chosen at compile time: text and JSON fields count as
// indexed when they hold an indexing record, facets are indexed unconditionally, and the rest
// carry a plain flag.
bool FieldType::is_indexed() const {
    return std::visit(
        [](const auto& o) -> bool {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, TextOptions> || std::is_same_v<T, JsonObjectOptions>) {
                return o.indexing.has_value();
            } else if constexpr (std::is_same_v<T, FacetOptions>) {
                return true;
            } else {
                return o.indexed;
            }
        },
        options_);
}

bool FieldType::is_fast() const {
    return std::visit(
        [](const auto& o) -> bool {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, TextOptions> || std::is_same_v<T, JsonObjectOptions>) {
                return o.fast.is_fast();
            } else if constexpr (std::is_same_v<T, FacetOptions>) {
                return true;
            } else {
                return o.fast;
            }
        },
        options_);
}

bool FieldType::is_stored() const {
    // Needs no branching by type because each options type in the variant has a stored member.
    return std::visit([](const auto& o) -> bool { return o.stored; }, options_);
}

bool FieldType::has_fieldnorms() const {
    return std::visit(
        [](const auto& o) -> bool {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, TextOptions> || std::is_same_v<T, JsonObjectOptions>) {
                // The optional must be tested first, since fieldnorms lives inside the indexing
                // record for text and JSON fields.
                return o.indexing && o.indexing->fieldnorms;
            } else if constexpr (std::is_same_v<T, FacetOptions>) {
                return false;
            } else {
                return o.fieldnorms;
            }
        },
        options_);
}

// Only text and JSON fields choose their own record option. Other kinds give Basic when indexed,
// so a facet gives Basic every time, and a field that is not indexed gives nothing.
std::optional<RecordOption> FieldType::index_record_option() const {
    if (const auto* text = text_options()) {
        if (text->indexing) return text->indexing->record;
        return std::nullopt;
    }
    if (const auto* json = json_object_options()) {
        if (json->indexing) return json->indexing->record;
        return std::nullopt;
    }
    if (is_indexed()) return RecordOption::Basic;
    return std::nullopt;
}

std::string FieldType::debug() const {
    static constexpr std::string_view kNames[] = {"Str",   "U64",   "I64",        "F64",
                                                  "Bool",  "Date",  "Facet",      "Bytes",
                                                  "JsonObject", "IpAddr"};
    const std::string inner = std::visit([](const auto& o) { return o.debug(); }, options_);
    return fmt::format("{}({})", kNames[static_cast<std::size_t>(kind_)], inner);
}

// Even an empty schema owns an Inner, because the other methods dereference inner_ without a null
// check.
Schema::Schema() : inner_(std::make_shared<const Inner>()) {}

// The pointers lead into the shared Inner, so they stay valid only while some Schema holding it is
// alive.
std::vector<std::pair<Field, const FieldEntry*>> Schema::fields() const {
    std::vector<std::pair<Field, const FieldEntry*>> out;
    out.reserve(inner_->entries.size());
    for (std::size_t i = 0; i < inner_->entries.size(); ++i) {
        out.emplace_back(Field(static_cast<std::uint32_t>(i)), &inner_->entries[i]);
    }
    return out;
}

const FieldEntry& Schema::field_entry(Field field) const {
    // Ids run from 0 to size - 1; a Field taken from a larger schema would otherwise index past
    // the end of the entries.
    if (field.field_id() >= inner_->entries.size()) {
        fault(fmt::format("field id {} is not a field of this schema ({} fields)",
                          field.field_id(), inner_->entries.size()));
    }
    return inner_->entries[field.field_id()];
}

std::optional<Field> Schema::field_by_name(std::string_view name) const {
    auto it = inner_->by_name.find(name);
    if (it == inner_->by_name.end()) return std::nullopt;
    return Field(it->second);
}

// Resolves a path to a field plus the remaining path inside it, preferring the longest field name.
// With fields "a" and "a.b", the path "a.b.c" splits at 1 and 3; the split at 3 is tried first and
// gives "a.b" with rest "c". The rest is a view into full_path, so the caller's text must outlive
// it, and its escapes are left as they were.
std::optional<std::pair<Field, std::string_view>> Schema::field_by_path(
    std::string_view full_path) const {
    // A field named exactly like the whole path wins over any split, and leaves an empty rest.
    if (auto field = field_by_name(full_path)) return std::pair{*field, std::string_view()};

    std::vector<std::size_t> split_points;
    bool escaped = false;
    for (std::size_t i = 0; i < full_path.size(); ++i) {
        const char c = full_path[i];
        // A character after a backslash is skipped, so an escaped dot is no split point: in
        // "a\.b.c" only the dot at index 4 is recorded.
        if (escaped) {
            escaped = false;
        } else if (c == '\\') {
            escaped = true;
        } else if (c == '.') {
            split_points.push_back(i);
        }
    }
    // Walking backwards tries the longest prefix first.
    for (auto it = split_points.rbegin(); it != split_points.rend(); ++it) {
        const std::string_view prefix = full_path.substr(0, *it);
        const std::string_view rest = full_path.substr(*it + 1);
        if (auto field = field_by_name(prefix)) return std::pair{*field, rest};
        // The raw prefix matched no field, so its parsed segments are joined with plain dots and
        // looked up once more.
        std::string joined;
        bool first = true;
        for (const std::string& segment : json_path::split_json_path(prefix)) {
            if (!first) joined.push_back('.');
            joined += segment;
            first = false;
        }
        if (auto field = field_by_name(joined)) return std::pair{*field, rest};
    }
    return std::nullopt;
}

Field SchemaBuilder::add_field(FieldEntry entry) {
    const auto id = static_cast<std::uint32_t>(entries_.size());
    // The name is copied into the map before the entry is moved below; the reverse order would
    // read a moved-from name. A failed insertion means a duplicate name, which is a program fault.
    if (!by_name_.emplace(entry.name, id).second) {
        fault(fmt::format("Field already exists in schema {}", entry.name));
    }
    entries_.push_back(std::move(entry));
    return Field(id);
}

// Callable only on an rvalue builder, since the entries and the map are moved out. The Inner is
// filled while still mutable and becomes const once the Schema takes it.
Schema SchemaBuilder::build() && {
    auto inner = std::make_shared<Schema::Inner>();
    inner->entries = std::move(entries_);
    inner->by_name = std::move(by_name_);
    return Schema(std::move(inner));
}

}  // namespace wendex
