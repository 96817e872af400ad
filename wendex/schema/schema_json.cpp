// Schema JSON writer and reader.
#include "wendex/schema/schema_json.hpp"

#include <fmt/format.h>

namespace wendex {

namespace {

using json::Error;
using json::Record;
using json::Type;
using json::Value;

// These spellings are what read_record_option matches, so a new enumerator needs a line in both
// functions and in the reader's error text. They differ from the enumerator names: WithFreqs is
// written as "freq".
std::string_view record_option_json(RecordOption option) {
    switch (option) {
        case RecordOption::Basic: return "basic";
        case RecordOption::WithFreqs: return "freq";
        case RecordOption::WithFreqsAndPositions: return "position";
    }
    // The switch returns for each enumerator, so this is reached only by a number cast from
    // outside the enum, which would otherwise run off the end of the function.
    return "basic";
}

// Pairs with read_precision: both lists have to hold the same words, or a schema that was written
// could not be read back.
std::string_view precision_json(DatePrecision precision) {
    switch (precision) {
        case DatePrecision::Seconds: return "seconds";
        case DatePrecision::Milliseconds: return "milliseconds";
        case DatePrecision::Microseconds: return "microseconds";
        case DatePrecision::Nanoseconds: return "nanoseconds";
    }
    return "seconds";
}

// All three members are written even when they hold their defaults, so the text does not depend on
// the defaults read_indexing fills in.
void write_indexing(const TextFieldIndexing& indexing, json::Writer& w) {
    w.begin_object();
    w.key("record");
    w.string(record_option_json(indexing.record));
    w.key("fieldnorms");
    w.boolean(indexing.fieldnorms);
    w.key("tokenizer");
    w.string(indexing.tokenizer.name());
    w.end_object();
}

// The form flag decides the JSON shape. For the tokenizer form, `enabled` is not written, since
// enabled_with_tokenizer sets it again on reading and equality ignores it there.
void write_fast(const FastFieldTextOptions& fast, json::Writer& w) {
    if (fast.with_tokenizer_form) {
        w.begin_object();
        w.key("with_tokenizer");
        w.string(fast.with_tokenizer.name());
        w.end_object();
    } else {
        w.boolean(fast.enabled);
    }
}

void flag_member(json::Writer& w, std::string_view name, bool value) {
    w.key(name);
    w.boolean(value);
}

// The flags the numeric, date and bytes options share, in their written order.
template <class Options>
void write_common_flags(json::Writer& w, const Options& o) {
    // This order matches the first four names that read_options declares for these kinds, which
    // matters when a record is given as an array. IpAddrOptions has the same four flags but
    // another order, so it does not go through this helper.
    flag_member(w, "indexed", o.indexed);
    flag_member(w, "fieldnorms", o.fieldnorms);
    flag_member(w, "fast", o.fast);
    flag_member(w, "stored", o.stored);
}

// The option pointers are dereferenced without a null test because a FieldType can only be made by
// its factories, each of which pairs a kind with its own options record. A new kind needs a case
// here, in read_options and in the read_kind table.
void write_options(const FieldType& type, json::Writer& w) {
    w.begin_object();
    switch (type.kind()) {
        case FieldType::Kind::Str: {
            const TextOptions& o = *type.text_options();
            // A text field that is not indexed leaves the member out, while a JSON field writes
            // null below. read_optional_indexing turns both into an empty optional, so either form
            // survives a round trip.
            if (o.indexing) {
                w.key("indexing");
                write_indexing(*o.indexing, w);
            }
            flag_member(w, "stored", o.stored);
            w.key("fast");
            write_fast(o.fast, w);
            // Written only when set; the reader takes a missing "coerce" as false, so nothing is
            // lost by leaving it out.
            if (o.coerce) flag_member(w, "coerce", true);
            break;
        }
        case FieldType::Kind::U64:
        case FieldType::Kind::I64:
        case FieldType::Kind::F64:
        case FieldType::Kind::Bool: {
            const NumericOptions& o = *type.numeric_options();
            write_common_flags(w, o);
            if (o.coerce) flag_member(w, "coerce", true);
            break;
        }
        case FieldType::Kind::Date: {
            const DateOptions& o = *type.date_options();
            write_common_flags(w, o);
            w.key("precision");
            w.string(precision_json(o.precision));
            break;
        }
        case FieldType::Kind::Facet: flag_member(w, "stored", type.facet_options()->stored); break;
        case FieldType::Kind::Bytes: {
            const BytesOptions& o = *type.bytes_options();
            write_common_flags(w, o);
            break;
        }
        case FieldType::Kind::JsonObject: {
            const JsonObjectOptions& o = *type.json_object_options();
            flag_member(w, "stored", o.stored);
            w.key("indexing");
            if (o.indexing) {
                write_indexing(*o.indexing, w);
            } else {
                w.null();
            }
            w.key("fast");
            write_fast(o.fast, w);
            flag_member(w, "expand_dots_enabled", o.expand_dots_enabled);
            break;
        }
        case FieldType::Kind::IpAddr: {
            const IpAddrOptions& o = *type.ip_addr_options();
            // The order follows the IpAddrOptions members and the name list in read_options, with
            // "fast" first and "indexed" third.
            flag_member(w, "fast", o.fast);
            flag_member(w, "stored", o.stored);
            flag_member(w, "indexed", o.indexed);
            flag_member(w, "fieldnorms", o.fieldnorms);
            break;
        }
    }
    w.end_object();
}

// A unit-variant name: a string, or an object with the name as its single key (value null).
base::Result<std::pair<std::string, const Value*>, Error> variant_name(const Value& v) {
    // The name is copied, but the second half of the pair points into the parsed tree, so it is
    // valid only while that tree lives. Callers use it just to place an "unknown variant" error.
    if (v.type == Type::String) return std::pair{v.string, &v};
    if (v.type == Type::Object) {
        // {"basic": null} gives the name "basic". An empty object or one with two keys is refused
        // here, and {"basic": 1} is refused by the null test below.
        if (v.members.size() != 1) {
            return base::fail(json::invalid_value(v, "map with a single key"));
        }
        const json::Member& m = v.members.front();
        if (!m.value.is_null()) return base::fail(json::invalid_type(m.value, "unit variant"));
        return std::pair{m.key, &v};
    }
    return base::fail(json::invalid_type(v, "string or map"));
}

// Takes the value itself rather than an offset so that the error points at the start of the
// offending text, for example "unknown variant `foo`, expected one of `basic`, `freq`,
// `position`".
Error unknown_variant(const Value& at, const std::string& name, std::string_view expected) {
    return json::data_error_at(at.start,
                               fmt::format("unknown variant `{}`, expected {}", name, expected));
}

base::Result<RecordOption, Error> read_record_option(const Value& v) {
    auto [name, at] = TRY(variant_name(v));
    if (name == "basic") return RecordOption::Basic;
    if (name == "freq") return RecordOption::WithFreqs;
    if (name == "position") return RecordOption::WithFreqsAndPositions;
    return base::fail(unknown_variant(*at, name, "one of `basic`, `freq`, `position`"));
}

base::Result<DatePrecision, Error> read_precision(const Value& v) {
    auto [name, at] = TRY(variant_name(v));
    if (name == "seconds") return DatePrecision::Seconds;
    if (name == "milliseconds") return DatePrecision::Milliseconds;
    if (name == "microseconds") return DatePrecision::Microseconds;
    if (name == "nanoseconds") return DatePrecision::Nanoseconds;
    return base::fail(unknown_variant(
        *at, name, "one of `seconds`, `milliseconds`, `microseconds`, `nanoseconds`"));
}

// The tags have to agree with what FieldType::tag() returns, since write_schema_json writes that.
// The match is exact, so "Text" is refused, and the list in the error text is kept by hand beside
// the table.
base::Result<FieldType::Kind, Error> read_kind(const Value& v) {
    auto [name, at] = TRY(variant_name(v));
    static constexpr std::pair<std::string_view, FieldType::Kind> kKinds[] = {
        {"text", FieldType::Kind::Str},     {"u64", FieldType::Kind::U64},
        {"i64", FieldType::Kind::I64},      {"f64", FieldType::Kind::F64},
        {"bool", FieldType::Kind::Bool},    {"date", FieldType::Kind::Date},
        {"facet", FieldType::Kind::Facet},  {"bytes", FieldType::Kind::Bytes},
        {"json_object", FieldType::Kind::JsonObject}, {"ip_addr", FieldType::Kind::IpAddr}};
    for (const auto& [tag, kind] : kKinds) {
        if (name == tag) return kind;
    }
    return base::fail(unknown_variant(*at, name,
                                      "one of `text`, `u64`, `i64`, `f64`, `bool`, `date`, "
                                      "`facet`, `bytes`, `json_object`, `ip_addr`"));
}

// Field i of `r` as a flag: `fallback` when missing (or, when null_is_default, null).
base::Result<bool, Error> optional_flag(const Record& r, std::size_t i, bool fallback,
                                        bool null_is_default = false) {
    // A null pointer means the member is missing, whereas is_null() means it was written as null.
    // Without null_is_default, a written null goes on to as_bool and does not select the fallback.
    const Value* v = r.get(i);
    if (v == nullptr || (null_is_default && v->is_null())) return fallback;
    return json::as_bool(*v);
}

base::Result<bool, Error> required_flag(const Record& r, std::size_t i) {
    return json::as_bool(*TRY(r.required(i)));
}

// Indices passed to the record refer to positions in the name list given to Record::open, so the
// list and the calls have to change together. With no members given the result is Basic,
// fieldnorms true and the tokenizer "default".
base::Result<TextFieldIndexing, Error> read_indexing(const Value& v) {
    const Record r =
        TRY(Record::open(v, "struct TextFieldIndexing", {"record", "fieldnorms", "tokenizer"}));
    TextFieldIndexing out;
    if (const Value* rec = r.get(0)) out.record = TRY(read_record_option(*rec));
    out.fieldnorms = TRY(optional_flag(r, 1, true));
    if (const Value* tok = r.get(2)) out.tokenizer = TokenizerName(TRY(json::as_string(*tok)));
    return out;
}

base::Result<std::optional<TextFieldIndexing>, Error> read_optional_indexing(const Value* v) {
    // Missing and null both mean "not indexed". An empty object is different: it goes to
    // read_indexing and gives an indexed field with default settings.
    if (v == nullptr || v->is_null()) return std::optional<TextFieldIndexing>();
    return std::optional<TextFieldIndexing>(TRY(read_indexing(*v)));
}

base::Result<FastFieldTextOptions, Error> read_fast(const Value& v) {
    // Tries the two shapes in turn. In an object, the first "with_tokenizer" member holding a
    // string decides and other members are passed over; a bare string, a number or null matches
    // neither shape and gets the one shared error.
    if (v.type == Type::Bool) return FastFieldTextOptions::is_enabled(v.boolean);
    if (v.type == Type::Object) {
        for (const json::Member& m : v.members) {
            if (m.key == "with_tokenizer" && m.value.type == Type::String) {
                return FastFieldTextOptions::enabled_with_tokenizer(TokenizerName(m.value.string));
            }
        }
    }
    return base::fail(json::data_error_at(
        v.start, "data did not match any variant of untagged enum FastFieldTextOptions"));
}

// Reads the options record that belongs to `kind`. Members are read one after another and the
// first failure returns, so the order of the reads decides which error is reported when several
// members are bad.
base::Result<FieldType, Error> read_options(FieldType::Kind kind, const Value& v) {
    switch (kind) {
        case FieldType::Kind::Str: {
            const Record r = TRY(
                Record::open(v, "struct TextOptions", {"indexing", "stored", "fast", "coerce"}));
            TextOptions o;
            o.indexing = TRY(read_optional_indexing(r.get(0)));
            o.stored = TRY(optional_flag(r, 1, false));
            // A missing member keeps the default, which is not fast. A null is present, so it
            // reaches read_fast and is refused.
            if (const Value* fast = r.get(2)) o.fast = TRY(read_fast(*fast));
            o.coerce = TRY(optional_flag(r, 3, false));
            return FieldType::str(std::move(o));
        }
        case FieldType::Kind::U64:
        case FieldType::Kind::I64:
        case FieldType::Kind::F64:
        case FieldType::Kind::Bool: {
            const Record r =
                TRY(Record::open(v, "struct NumericOptionsDeser",
                                 {"indexed", "fieldnorms", "fast", "stored", "coerce"}));
            NumericOptions o;
            o.indexed = TRY(required_flag(r, 0));
            // The fallback is the value of "indexed", so that flag has to be read first. For
            // example, {"indexed": true, "stored": false} gives fieldnorms true, and so does an
            // explicit null.
            o.fieldnorms = TRY(optional_flag(r, 1, o.indexed, /*null_is_default=*/true));
            o.fast = TRY(optional_flag(r, 2, false));
            o.stored = TRY(required_flag(r, 3));
            o.coerce = TRY(optional_flag(r, 4, false));
            // The four kinds share one record type, so the kind has to be carried over by choosing
            // the factory; the last return is left for Bool.
            if (kind == FieldType::Kind::U64) return FieldType::u64(o);
            if (kind == FieldType::Kind::I64) return FieldType::i64(o);
            if (kind == FieldType::Kind::F64) return FieldType::f64(o);
            return FieldType::boolean(o);
        }
        case FieldType::Kind::Date: {
            const Record r = TRY(Record::open(
                v, "struct DateOptions", {"indexed", "fieldnorms", "fast", "stored", "precision"}));
            DateOptions o;
            o.indexed = TRY(required_flag(r, 0));
            // Unlike the numeric and bytes kinds, a date must state its fieldnorms; there is no
            // falling back to "indexed".
            o.fieldnorms = TRY(required_flag(r, 1));
            o.fast = TRY(optional_flag(r, 2, false));
            o.stored = TRY(required_flag(r, 3));
            if (const Value* p = r.get(4)) o.precision = TRY(read_precision(*p));
            return FieldType::date(o);
        }
        case FieldType::Kind::Facet: {
            const Record r = TRY(Record::open(v, "struct FacetOptions", {"stored"}));
            FacetOptions o;
            o.stored = TRY(required_flag(r, 0));
            return FieldType::facet(o);
        }
        case FieldType::Kind::Bytes: {
            const Record r = TRY(Record::open(v, "struct BytesOptionsDeser",
                                              {"indexed", "fieldnorms", "fast", "stored"}));
            BytesOptions o;
            o.indexed = TRY(required_flag(r, 0));
            o.fieldnorms = TRY(optional_flag(r, 1, o.indexed, /*null_is_default=*/true));
            // Required here, although the numeric and date kinds take a missing "fast" as false.
            o.fast = TRY(required_flag(r, 2));
            o.stored = TRY(required_flag(r, 3));
            return FieldType::bytes(o);
        }
        case FieldType::Kind::JsonObject: {
            const Record r =
                TRY(Record::open(v, "struct JsonObjectOptions",
                                 {"stored", "indexing", "fast", "expand_dots_enabled"}));
            JsonObjectOptions o;
            o.stored = TRY(required_flag(r, 0));
            o.indexing = TRY(read_optional_indexing(r.get(1)));
            // The inner TRY fails when the member is missing, the outer one when its shape is
            // wrong. A text field, by contrast, may leave "fast" out.
            o.fast = TRY(read_fast(*TRY(r.required(2))));
            o.expand_dots_enabled = TRY(optional_flag(r, 3, false));
            return FieldType::json_object(std::move(o));
        }
        case FieldType::Kind::IpAddr: {
            const Record r = TRY(Record::open(v, "struct IpAddrOptions",
                                              {"fast", "stored", "indexed", "fieldnorms"}));
            IpAddrOptions o;
            o.fast = TRY(required_flag(r, 0));
            o.stored = TRY(required_flag(r, 1));
            o.indexed = TRY(required_flag(r, 2));
            o.fieldnorms = TRY(required_flag(r, 3));
            return FieldType::ip_addr(o);
        }
    }
    return base::fail(json::invalid_type(v, "field options"));
}

// The kind has to be known before the options can be read, because it selects the record they are
// checked against. The members are therefore taken by name index in this order, whatever their
// order in the JSON object.
base::Result<FieldEntry, Error> read_field_entry(const Value& v) {
    const Record r =
        TRY(Record::open(v, "struct FieldEntry", {"name", "type", "options"}, /*allow_array=*/false));
    std::string name = TRY(json::as_string(*TRY(r.required(0))));
    const Value* type = TRY(r.required(1));
    const FieldType::Kind kind = TRY(read_kind(*type));
    const Value* options = TRY(r.required(2));
    FieldType field_type = TRY(read_options(kind, *options));
    return FieldEntry{std::move(name), std::move(field_type)};
}

}  // namespace

// No id is written: an entry's position in the array is its field id, so the entries must go out
// in schema order.
void write_schema_json(const Schema& schema, json::Writer& writer) {
    writer.begin_array();
    for (const FieldEntry& entry : schema.entries()) {
        writer.begin_object();
        writer.key("name");
        writer.string(entry.name);
        writer.key("type");
        writer.string(entry.field_type.tag());
        writer.key("options");
        write_options(entry.field_type, writer);
        writer.end_object();
    }
    writer.end_array();
}

// An empty array gives an empty schema. The first bad entry ends the read with its error, and the
// partly filled builder is dropped.
base::Result<Schema, json::Error> read_schema_json(const json::Value& value) {
    if (value.type != Type::Array) return base::fail(json::invalid_type(value, "struct Schema"));
    SchemaBuilder builder;
    for (const Value& item : value.items) {
        FieldEntry entry = TRY(read_field_entry(item));
        // Tested before add_field, where a repeated name is a program fault and not an error that
        // can be returned. The entry has been read in full by now, so the error is placed at its
        // end.
        if (builder.contains(entry.name)) {
            return base::fail(json::data_error_at(
                item.end, fmt::format("Field already exists in schema {}", entry.name)));
        }
        builder.add_field(std::move(entry));
    }
    // build() can only be called on an rvalue, because it consumes the builder; hence the move of
    // a local variable.
    return std::move(builder).build();
}

}  // namespace wendex
