// SegmentWriter: builds one segment in memory from documents (inverted index over the arena term
// index, fieldnorms, fast-field columns, stored documents written as they come) and writes it
// through a SegmentSerializer. index_documents drives one writer over batches of operations.
//
// Term keys (what the postings writers record): u32 BE field id, then
//   u64 8 bytes BE | i64 value XOR 2^63, BE | f64 order-preserving bits, BE | bool 0/1 as u64 |
//   date whole seconds (truncated toward zero) as i64 | bytes as they are | ip 16 bytes |
//   text and facet: the token text;
// JSON fields: u32 BE path id (order of first sight in the segment), type code, value: numbers
// normalised so that equal values give one term (u64 < 2^63, i64 and integral floats in
// [-2^63, 2^63) as 'i'; larger u64 and integral floats in (2^63, 2^64) as 'u'; other finite
// floats, 2^63 and 2^64 included, as 'f'; infinities, NaN and null not indexed), dates 'd' (whole seconds), bools 'o', text 's' + token.
// At serialization, JSON path ids are renumbered in the byte order of the path texts and terms
// go to the field serializers sorted by (field, ordered path id, bytes).
//
// Every document passes check_document first: a refused document changes nothing. Owned and
// used by one indexing thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "wendex/common/json_path.hpp"
#include "wendex/directory/error.hpp"
#include "wendex/fastfield/fast_fields_writer.hpp"
#include "wendex/fieldnorm/fieldnorm.hpp"
#include "wendex/index/index.hpp"
#include "wendex/indexer/segment_serializer.hpp"
#include "wendex/postings/postings_writer.hpp"
#include "wendex/schema/document.hpp"
#include "wendex/tokenizer/text_analyzer.hpp"

namespace wendex {

inline constexpr std::uint64_t kMinPerThreadMemoryBudget = 24'579;
inline constexpr std::uint64_t kFlushMargin = 1'000'000;

struct AddOperation {
    Opstamp opstamp = 0;
    Document document;
};
using AddBatch = std::vector<AddOperation>;

// Initial term-index bucket count for a per-thread budget: 2^k for the largest k in 10..19 with
// 8 * 2^k < budget / 3. InvalidArgument below 24,579 bytes.
WendexResult<std::size_t> initial_table_size(std::uint64_t per_thread_budget);

// The postings writer kind of a field.
PostingsWriter postings_writer_for(const FieldType& type);

class SegmentWriter {
public:
    static WendexResult<std::unique_ptr<SegmentWriter>> for_segment(std::uint64_t memory_budget,
                                                                     Segment segment);
    ~SegmentWriter();

    // Checks, then indexes the document as document max_doc().
    WendexResult<void> add_document(const AddOperation& operation);
    // Reserved bytes of the term index, arenas, fieldnorm lists, columns and the store's block.
    std::uint64_t mem_usage() const;
    std::uint32_t max_doc() const { return max_doc_; }
    const Segment& segment() const { return segment_; }
    // Writes every file of the segment and returns the opstamp of each document, in id order.
    WendexResult<std::vector<Opstamp>> finalize() &&;

private:
    SegmentWriter(Segment segment) : segment_(std::move(segment)) {}

    void index_field(std::uint32_t doc, Field field, std::span<const ValueView* const> values);
    void index_json_value(std::uint32_t doc, PostingsWriter& writer, tokenizer::TextAnalyzer& analyzer,
                          const ValueView& value);
    std::uint32_t path_id(const std::string& path);
    void set_header(std::uint32_t field);
    WendexResult<void> write_postings();

    Segment segment_;
    std::uint32_t max_doc_ = 0;
    std::unique_ptr<IndexingContext> context_;
    std::vector<std::optional<PostingsWriter>> postings_writers_;
    std::vector<std::optional<tokenizer::TextAnalyzer>> analyzers_;
    std::optional<FieldNormsWriter> fieldnorms_;
    std::unique_ptr<FastFieldsWriter> fast_fields_;
    std::unique_ptr<SegmentSerializer> serializer_;
    std::vector<std::uint8_t> term_buffer_;
    std::vector<Opstamp> doc_opstamps_;
    JsonPathWriter json_path_;
    std::unordered_map<std::uint32_t, IndexingPosition> positions_per_path_;
    std::size_t header_len_ = 4;
};

// Builds one segment from `batch` and the batches `next_batch` returns (nothing once the
// channel is closed and drained), until the writer's memory reaches the budget minus 1,000,000
// bytes (checked between batches; budgets below 1,000,000 flush after every batch) or the
// batches end; then writes it. Returns the segment's meta with its max_doc. The first error
// drops the segment (its files are never listed in a meta and garbage collection removes them).
WendexResult<SegmentMeta> index_documents(std::uint64_t memory_budget, Segment segment, AddBatch batch,
                                          const std::function<std::optional<AddBatch>()>& next_batch);

// The same, also returning the opstamp of each document of the segment (in id order), which the
// index writer needs to apply deletes stamped between its documents.
struct WrittenSegment {
    SegmentMeta meta;
    std::vector<Opstamp> doc_opstamps;
};
WendexResult<WrittenSegment> index_documents_with_opstamps(
    std::uint64_t memory_budget, Segment segment, AddBatch batch,
    const std::function<std::optional<AddBatch>()>& next_batch);

}  // namespace wendex
