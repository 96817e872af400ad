// FastFieldsWriter: feeds every value of every fast field of an in-memory segment into one
// ColumnarWriter (one column per field; for JSON fields one column per path and value kind) and
// writes them into the segment's ".fast" file.
//
// Columns declared at creation, by field kind: text (fast option on) a Str column; u64, i64,
// f64 a numerical column of that type; bool, date, bytes, ip_addr their own column; facet a Str
// column with the values of a row sorted. JSON fields declare nothing: their columns are named
// field name, 0x01, then the path's keys joined by 0x01 (dots expanded when the field says so),
// and appear as values arrive, leaves nested 20 levels or more below the root object skipped.
//
// Values must have passed check_document (indexer/document_check.hpp): a leaf of the wrong kind
// in a numerical column is a broken caller contract of the column writer. Single owner.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "wendex/columnar/columnar/writer.hpp"
#include "wendex/common/byte_sink.hpp"
#include "wendex/common/json_path.hpp"
#include "wendex/directory/error.hpp"
#include "wendex/schema/document.hpp"
#include "wendex/schema/schema.hpp"
#include "wendex/tokenizer/text_analyzer.hpp"
#include "wendex/tokenizer/tokenizer_manager.hpp"

namespace wendex {

inline constexpr std::uint32_t kJsonFastFieldDepthLimit = 20;

class FastFieldsWriter {
public:
    // InvalidArgument "Tokenizer {} not found" for a fast tokenizer missing from `tokenizers`.
    static WendexResult<std::unique_ptr<FastFieldsWriter>> from_schema(
        const Schema& schema, const tokenizer::TokenizerManager& tokenizers);

    // Records every (field, value) entry of `doc` as document num_docs(), then counts it.
    void add_document(const Document& doc);
    std::size_t mem_usage() const { return columnar_.mem_usage(); }
    std::uint32_t num_docs() const { return num_docs_; }
    base::Result<void, IoError> serialize(ByteSink& out) { return columnar_.serialize(num_docs_, out); }

private:
    struct FieldState {
        std::optional<std::string> column;  // set when the field is fast
        FieldType::Kind kind = FieldType::Kind::Str;
        std::optional<tokenizer::TextAnalyzer> tokenizer;
        DatePrecision precision = DatePrecision::Seconds;
        bool expand_dots = false;
    };
    FastFieldsWriter() = default;

    void add_value(std::uint32_t doc, FieldState& field, const ValueView& value);
    void record_text(std::uint32_t doc, FieldState& field, const std::string& column,
                     std::string_view text);
    void record_json_entries(std::uint32_t doc, FieldState& field, ObjectIter entries,
                             std::uint32_t depth);
    void record_json_value(std::uint32_t doc, FieldState& field, const ValueView& value,
                           std::uint32_t depth);

    columnar::ColumnarWriter columnar_;
    std::vector<FieldState> fields_;
    JsonPathWriter path_;
    std::uint32_t num_docs_ = 0;
};

// A date truncated toward zero to the precision (nanoseconds).
std::int64_t truncate_date_nanos(std::int64_t nanos, DatePrecision precision);

}  // namespace wendex
