// Recording fast-field values of documents into the column writer.
#include "wendex/fastfield/fast_fields_writer.hpp"

namespace wendex {

using columnar::ColumnType;

// Feeds the values of documents into one column writer. from_schema builds one FieldState per
// field id and declares the columns whose type is known in advance; a state whose column stays
// unset makes add_document skip the field. add_value records plain leaves under the field's column
// and hands objects to record_json_entries and record_json_value, which call each other and keep
// the current key path in the shared path_. Rows are numbered by num_docs_, so documents must be
// added in the order of their ids.
std::int64_t truncate_date_nanos(std::int64_t nanos, DatePrecision precision) {
    std::int64_t unit = 1;
    switch (precision) {
        case DatePrecision::Seconds: unit = 1'000'000'000; break;
        case DatePrecision::Milliseconds: unit = 1'000'000; break;
        case DatePrecision::Microseconds: unit = 1'000; break;
        case DatePrecision::Nanoseconds: unit = 1; break;
    }
    // Integer division drops the remainder toward zero: with Milliseconds, 1'234'567 becomes
    // 1'000'000 and -1'234'567 becomes -1'000'000, not -2'000'000.
    return nanos / unit * unit;
}

namespace {

WendexResult<std::optional<tokenizer::TextAnalyzer>> fast_tokenizer(
    const FastFieldTextOptions& fast, const tokenizer::TokenizerManager& tokenizers) {
    // Without a tokenizer the result is empty, which record_text takes as the sign to store the
    // text whole. That is a success, unlike a name the manager does not know.
    if (!fast.with_tokenizer_form) return std::optional<tokenizer::TextAnalyzer>();
    auto analyzer = tokenizers.get(fast.with_tokenizer.name());
    if (!analyzer) {
        return base::fail(
            WendexError::invalid_argument("Tokenizer " + fast.with_tokenizer.name() + " not found"));
    }
    return std::optional<tokenizer::TextAnalyzer>(std::move(*analyzer));
}

// Whether a leaf goes into the column of a field of `kind` (the document check refuses other
// leaves in fixed-kind fields; text fields skip them, as their indexing does).
bool leaf_fits_field(FieldType::Kind kind, LeafKind leaf) {
    switch (kind) {
        case FieldType::Kind::Str: return leaf == LeafKind::Str || leaf == LeafKind::PreTokStr;
        case FieldType::Kind::U64: return leaf == LeafKind::U64;
        case FieldType::Kind::I64: return leaf == LeafKind::I64;
        case FieldType::Kind::F64: return leaf == LeafKind::F64;
        case FieldType::Kind::Bool: return leaf == LeafKind::Bool;
        case FieldType::Kind::Date: return leaf == LeafKind::Date;
        case FieldType::Kind::Facet: return leaf == LeafKind::Facet;
        case FieldType::Kind::Bytes: return leaf == LeafKind::Bytes;
        case FieldType::Kind::IpAddr: return leaf == LeafKind::IpAddr;
        // Lets through a leaf that stands directly in a JSON field, outside an object; add_value
        // records it under the bare field name, the name resolve_column_name gives for an empty
        // rest.
        case FieldType::Kind::JsonObject: return true;
    }
    return false;
}

}  // namespace

WendexResult<std::unique_ptr<FastFieldsWriter>> FastFieldsWriter::from_schema(
    const Schema& schema, const tokenizer::TokenizerManager& tokenizers) {
    std::unique_ptr<FastFieldsWriter> writer(new FastFieldsWriter());
    // Sized once for the whole schema so that a field id is the index of its state. Fields that
    // are not fast keep an entry too, with no column.
    writer->fields_.resize(schema.num_fields());
    for (const auto& [field, entry] : schema.fields()) {
        FieldState& state = writer->fields_[field.field_id()];
        const FieldType& type = entry->field_type;
        state.kind = type.kind();
        const std::string& name = entry->name;
        switch (type.kind()) {
            case FieldType::Kind::Str:
                // The continue here and in the cases below leaves the loop iteration, not just the
                // switch, and so skips the assignment of state.column at the end. A break reaches
                // it and makes the field fast.
                if (!type.text_options()->fast.is_fast()) continue;
                state.tokenizer = TRY(fast_tokenizer(type.text_options()->fast, tokenizers));
                writer->columnar_.record_column_type(name, ColumnType::Str, false);
                break;
            case FieldType::Kind::U64:
            case FieldType::Kind::I64:
            case FieldType::Kind::F64:
                if (!type.numeric_options()->fast) continue;
                writer->columnar_.record_column_type(
                    name,
                    type.kind() == FieldType::Kind::U64   ? ColumnType::U64
                    : type.kind() == FieldType::Kind::I64 ? ColumnType::I64
                                                          : ColumnType::F64,
                    false);
                break;
            case FieldType::Kind::Bool:
                if (!type.numeric_options()->fast) continue;
                writer->columnar_.record_column_type(name, ColumnType::Bool, false);
                break;
            case FieldType::Kind::Date:
                if (!type.date_options()->fast) continue;
                state.precision = type.date_options()->precision;
                writer->columnar_.record_column_type(name, ColumnType::DateTime, false);
                break;
            case FieldType::Kind::Bytes:
                if (!type.bytes_options()->fast) continue;
                writer->columnar_.record_column_type(name, ColumnType::Bytes, false);
                break;
            case FieldType::Kind::IpAddr:
                if (!type.ip_addr_options()->fast) continue;
                writer->columnar_.record_column_type(name, ColumnType::IpAddr, false);
                break;
            case FieldType::Kind::Facet:
                // The true flag sets this column apart from the others declared here: the values
                // of a row are sorted.
                writer->columnar_.record_column_type(name, ColumnType::Str, true);
                break;
            // No column is declared, since paths and value kinds are known only once documents
            // arrive. Only the state needed to record them is kept.
            case FieldType::Kind::JsonObject:
                if (!type.json_object_options()->fast.is_fast()) continue;
                state.tokenizer = TRY(fast_tokenizer(type.json_object_options()->fast, tokenizers));
                state.expand_dots = type.json_object_options()->expand_dots_enabled;
                break;
        }
        state.column = name;
    }
    return writer;
}

// A field that occurs several times in a document adds several values to the same row, because
// num_docs_ moves on only after the last entry. A document without fast values is counted as well,
// which keeps row numbers equal to document ids.
void FastFieldsWriter::add_document(const Document& doc) {
    for (std::size_t i = 0; i < doc.num_entries(); ++i) {
        auto [field, value] = doc.entry(i);
        if (field.field_id() >= fields_.size()) continue;
        FieldState& state = fields_[field.field_id()];
        if (state.column) add_value(num_docs_, state, value);
    }
    ++num_docs_;
}

// With a tokenizer, each token becomes a value of its own in the row, so one text can add many
// values, or none when the stream yields no token.
void FastFieldsWriter::record_text(std::uint32_t doc, FieldState& field, const std::string& column,
                                   std::string_view text) {
    if (!field.tokenizer) {
        columnar_.record_str(doc, column, text);
        return;
    }
    auto stream = field.tokenizer->token_stream(text);
    while (stream.advance()) columnar_.record_str(doc, column, stream.token().text);
}

// Arrays are flattened by recursion: [1, [2, 3]] in a u64 field adds three values to one row, and
// an empty array adds none. An object in a field of another kind than JSON is dropped.
void FastFieldsWriter::add_value(std::uint32_t doc, FieldState& field, const ValueView& value) {
    const std::string& column = *field.column;
    if (value.form() == ValueView::Form::Array) {
        for (auto it = value.array_iter(); auto element = it.next();) add_value(doc, field, *element);
        return;
    }
    if (value.form() == ValueView::Form::Object) {
        if (field.kind != FieldType::Kind::JsonObject) return;
        // path_ is shared by all JSON fields, so it is cleared before each root object. Expansion
        // is off while the field name is pushed and takes the field's setting only for the keys;
        // resolve_column_name relies on the same order.
        path_.clear();
        path_.set_expand_dots(false);
        path_.push(column);
        path_.set_expand_dots(field.expand_dots);
        // Entries of the root object start with the full depth limit of 20, and each object or
        // array inside uses up one: in {"a": {"b": 1}} the leaf is reached with 19.
        record_json_entries(doc, field, value.object_iter(), kJsonFastFieldDepthLimit);
        return;
    }
    // Must come before the switch, which picks the record call by the leaf's kind alone and would
    // otherwise write, say, text into a column declared as numerical.
    if (!leaf_fits_field(field.kind, value.leaf_kind())) return;
    switch (value.leaf_kind()) {
        case LeafKind::Null: break;
        case LeafKind::Str: record_text(doc, field, column, value.as_str()); break;
        case LeafKind::U64: columnar_.record_numerical(doc, column, value.as_u64()); break;
        case LeafKind::I64: columnar_.record_numerical(doc, column, value.as_i64()); break;
        case LeafKind::F64: columnar_.record_numerical(doc, column, value.as_f64()); break;
        case LeafKind::Date:
            columnar_.record_datetime(
                doc, column, truncate_date_nanos(value.as_date().timestamp_nanos(), field.precision));
            break;
        // A facet does not go through record_text, so it is stored as one whole string.
        case LeafKind::Facet: columnar_.record_str(doc, column, value.as_str()); break;
        case LeafKind::Bytes: columnar_.record_bytes(doc, column, value.as_bytes()); break;
        case LeafKind::IpAddr: columnar_.record_ip_addr(doc, column, value.as_ip_addr()); break;
        case LeafKind::Bool: columnar_.record_bool(doc, column, value.as_bool()); break;
        // Text that arrives already split keeps its own tokens, and the field's tokenizer is not
        // applied.
        case LeafKind::PreTokStr:
            for (const auto& token : value.as_pre_tok_str().tokens) {
                columnar_.record_str(doc, column, token.text);
            }
            break;
    }
}

// Each key is on path_ only while its value is recorded, so siblings start from the same prefix.
// For field f, {"a": {"b": 1}, "c": 2} records under f, a, b and then under f, c. A push without
// its pop would shift the names of the keys that follow.
void FastFieldsWriter::record_json_entries(std::uint32_t doc, FieldState& field, ObjectIter entries,
                                           std::uint32_t depth) {
    while (auto entry = entries.next()) {
        path_.push(entry->first);
        record_json_value(doc, field, entry->second, depth);
        path_.pop();
    }
}

// Array elements leave path_ alone, so [1, 2] adds two values to the same column and positions are
// not kept. Arrays use up depth like objects do, and at depth 0 the value is dropped without an
// error.
void FastFieldsWriter::record_json_value(std::uint32_t doc, FieldState& field,
                                         const ValueView& value, std::uint32_t depth) {
    if (depth == 0) return;
    if (value.form() == ValueView::Form::Object) {
        record_json_entries(doc, field, value.object_iter(), depth - 1);
        return;
    }
    if (value.form() == ValueView::Form::Array) {
        for (auto it = value.array_iter(); auto element = it.next();) {
            record_json_value(doc, field, *element, depth - 1);
        }
        return;
    }
    const std::string& column = path_.as_str();
    switch (value.leaf_kind()) {
        case LeafKind::Str: record_text(doc, field, column, value.as_str()); break;
        case LeafKind::U64: columnar_.record_numerical(doc, column, value.as_u64()); break;
        case LeafKind::I64: columnar_.record_numerical(doc, column, value.as_i64()); break;
        case LeafKind::F64: columnar_.record_numerical(doc, column, value.as_f64()); break;
        case LeafKind::Date:
            // Unlike the date case in add_value, no precision is applied, so dates inside objects
            // keep their nanoseconds.
            columnar_.record_datetime(doc, column, value.as_date().timestamp_nanos());
            break;
        case LeafKind::Bool: columnar_.record_bool(doc, column, value.as_bool()); break;
        // Refused by the document check; nothing is recorded for them.
        default: break;
    }
}

}  // namespace wendex
