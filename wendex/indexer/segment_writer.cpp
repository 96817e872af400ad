// Indexing documents into an in-memory segment and writing it.
#include "wendex/indexer/segment_writer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "base/log.hpp"
#include "wendex/indexer/document_check.hpp"
#include "wendex/index/segment_reader_open.hpp"
#include "wendex/schema/term.hpp"
#include "wendex/tokenizer/facet_tokenizer.hpp"
#include "wendex/tokenizer/tokenized_string.hpp"

namespace wendex {

namespace {

// Builds one segment from a stream of documents and writes its files.
// index_documents_with_opstamps() feeds batches to add_document() until the memory threshold is
// reached or no batch is left, then finalize() consumes the writer. Each document goes to the fast
// fields, the postings and the document store under the same id, max_doc_. Terms are built in the
// shared term_buffer_, whose first four bytes are the field id, and gather in context_ unsorted;
// write_postings() sorts them at the end. finalize() writes the fieldnorms first, then postings,
// fast fields and the store's end.
constexpr std::string_view kWriterTarget = "wendex::indexer::segment_writer";
constexpr std::string_view kIndexWriterTarget = "wendex::indexer::index_writer";

// High byte first, so that 258 becomes 0, 0, 1, 2. The ids in the term keys are written this way
// and write_postings() reads them back with load_u32_be().
void append_u32_be(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

std::uint32_t load_u32_be(const std::uint8_t* p) {
    // Each byte is widened before its shift: as a plain int, a first byte of 128 or more would be
    // shifted into the sign bit. Four readable bytes are required.
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

template <std::size_t N>
void append(std::vector<std::uint8_t>& out, const std::array<std::uint8_t, N>& bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Appends the type code and value bytes of a JSON number leaf (not NaN or infinite).
void append_json_f64(std::vector<std::uint8_t>& out, double v) {
    constexpr double kTwo63 = 9223372036854775808.0;
    constexpr double kTwo64 = 18446744073709551616.0;
    // Exact integers only: 2^63 and 2^64 would saturate onto another value, so they stay floats
    // (the query side reads number texts the same way).
    if (v == std::trunc(v)) {
        // Both casts below are defined only within the target's range, which these bounds ensure;
        // -2^63 is included because it is exactly the lowest int64. So 3.0 is written as 'i' with
        // 3, 1e19 as 'u', and 2.5 as 'f'.
        if (v >= -kTwo63 && v < kTwo63) {
            out.push_back('i');
            append(out, encode_i64_term(static_cast<std::int64_t>(v)));
            return;
        }
        if (v > kTwo63 && v < kTwo64) {
            out.push_back('u');
            append(out, encode_u64_term(static_cast<std::uint64_t>(v)));
            return;
        }
    }
    out.push_back('f');
    append(out, encode_f64_term(v));
}

// Orders by unsigned byte value, and a prefix comes before the longer text: "ab" before "abc". The
// length check keeps memcmp() from getting the null pointer that an empty span may hold.
bool less_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    const std::size_t n = std::min(a.size(), b.size());
    const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
    return c != 0 ? c < 0 : a.size() < b.size();
}

}  // namespace

// Returns a power of two from 2^10 to 2^19, the largest one whose size times 8 stays below a third
// of the budget. For a third of 1,000,000 it would be 2^16, as 8 << 16 is 524,288 while 8 << 17 is
// 1,048,576; a third of 5,000,000 reaches the cap of 2^19.
WendexResult<std::size_t> initial_table_size(std::uint64_t budget) {
    if (budget < kMinPerThreadMemoryBudget) {
        return base::fail(WendexError::invalid_argument(fmt::format(
            "per thread memory budget (={}) is too small. Raise the memory budget or lower the "
            "number of threads.",
            budget)));
    }
    const std::uint64_t third = budget / 3;
    std::size_t k = 10;
    while (k < 19 && (std::uint64_t{8} << (k + 1)) < third) ++k;
    return std::size_t{1} << k;
}

PostingsWriter postings_writer_for(const FieldType& type) {
    const auto record = type.index_record_option();
    // Only text and JSON fields can record more than document ids; for the other kinds the record
    // option is ignored.
    RecorderKind kind = RecorderKind::Docs;
    if (type.kind() == FieldType::Kind::Str || type.kind() == FieldType::Kind::JsonObject) {
        switch (record.value_or(RecordOption::Basic)) {
            case RecordOption::Basic: kind = RecorderKind::Docs; break;
            case RecordOption::WithFreqs: kind = RecorderKind::DocsFreqs; break;
            case RecordOption::WithFreqsAndPositions: kind = RecorderKind::DocsFreqsPositions; break;
        }
    }
    return type.kind() == FieldType::Kind::JsonObject ? PostingsWriter::json(kind)
                                                      : PostingsWriter::plain(kind);
}

// Checks the budget before any file is opened. An error later on returns early and drops the
// writer together with its opened serializer.
WendexResult<std::unique_ptr<SegmentWriter>> SegmentWriter::for_segment(std::uint64_t budget,
                                                                        Segment segment) {
    const std::size_t buckets = TRY(initial_table_size(budget));
    std::unique_ptr<SegmentWriter> writer(new SegmentWriter(segment));
    writer->serializer_ = TRY(SegmentSerializer::for_segment(segment));
    const Schema& schema = segment.schema();
    const auto& tokenizers = segment.index().tokenizers();
    // Both lists are indexed by field id and keep a slot for fields that are not indexed.
    writer->postings_writers_.resize(schema.num_fields());
    writer->analyzers_.resize(schema.num_fields());
    for (const auto& [field, entry] : schema.fields()) {
        writer->postings_writers_[field.field_id()] = postings_writer_for(entry->field_type);
        const TextFieldIndexing* indexing = nullptr;
        if (const auto* text = entry->field_type.text_options(); text && text->indexing) {
            indexing = &*text->indexing;
        }
        if (const auto* json = entry->field_type.json_object_options(); json && json->indexing) {
            indexing = &*json->indexing;
        }
        const std::string& name = indexing ? indexing->tokenizer.name() : std::string("default");
        auto analyzer = tokenizers.get(name);
        // A missing tokenizer is an error only where the field is indexed; otherwise the "default"
        // lookup has no effect.
        if (!analyzer && indexing) {
            return base::fail(
                WendexError::schema_error("Error getting tokenizer for field: " + entry->name));
        }
        // A slot left null is what index_field() later reads as "not indexed" for text and JSON
        // fields.
        if (indexing) writer->analyzers_[field.field_id()] = std::move(analyzer);
    }
    writer->context_ = std::make_unique<IndexingContext>(buckets);
    writer->fieldnorms_.emplace(schema);
    writer->fast_fields_ =
        TRY(FastFieldsWriter::from_schema(schema, segment.index().fast_field_tokenizers()));
    writer->doc_opstamps_.reserve(1000);
    writer->term_buffer_.reserve(20);
    return writer;
}

SegmentWriter::~SegmentWriter() = default;

// What the flush threshold is compared with. context_ and serializer_ are checked because
// finalize() releases them.
std::uint64_t SegmentWriter::mem_usage() const {
    std::uint64_t total = fieldnorms_->mem_usage() + fast_fields_->mem_usage();
    if (context_) total += context_->mem_usage();
    if (serializer_) total += serializer_->store_writer().mem_usage();
    return total;
}

// Starts the terms of a field. Later code cuts the buffer back to header_len_ instead of building
// the field id again for every value.
void SegmentWriter::set_header(std::uint32_t field) {
    term_buffer_.clear();
    append_u32_be(term_buffer_, field);
    header_len_ = 4;
}

std::uint32_t SegmentWriter::path_id(const std::string& path) {
    auto& map = context_->path_to_unordered_id;
    // The size is read before the insertion, so new paths get 0, 1, 2 and so on in order of
    // arrival, and a known path keeps its id. write_postings() relies on the ids having no gaps.
    auto [it, inserted] = map.try_emplace(path, static_cast<std::uint32_t>(map.size()));
    return it->second;
}

// Walks the value recursively with json_path_ as the current path and records a term for each
// usable leaf. A term's key is the field id (4 bytes), the path id (4 bytes), a type code and the
// value bytes.
void SegmentWriter::index_json_value(std::uint32_t doc, PostingsWriter& writer,
                                     tokenizer::TextAnalyzer& analyzer, const ValueView& value) {
    switch (value.form()) {
        case ValueView::Form::Object:
            for (auto it = value.object_iter(); auto item = it.next();) {
                // A key that contains a zero byte is left out with everything below it.
                if (item->first.find('\0') != std::string_view::npos) continue;
                json_path_.push(item->first);
                index_json_value(doc, writer, analyzer, item->second);
                // Each push is matched by a pop, so the next key starts from the parent's path
                // again.
                json_path_.pop();
            }
            return;
        case ValueView::Form::Array:
            // Elements add nothing to the path: {"a": [1, 2]} gives two terms under the path of
            // "a".
            for (auto it = value.array_iter(); auto element = it.next();) {
                index_json_value(doc, writer, analyzer, *element);
            }
            return;
        case ValueView::Form::Leaf: break;
    }
    const LeafKind kind = value.leaf_kind();
    if (kind == LeafKind::Null) return;
    // append_json_f64() takes finite numbers only, so NaN and the infinities end here without a
    // term.
    if (kind == LeafKind::F64 && !std::isfinite(value.as_f64())) return;
    if (kind != LeafKind::Str && kind != LeafKind::U64 && kind != LeafKind::I64 &&
        kind != LeafKind::F64 && kind != LeafKind::Date && kind != LeafKind::Bool) {
        return;  // refused by the document check
    }
    const std::uint32_t id = path_id(json_path_.as_str());
    term_buffer_.resize(header_len_);
    append_u32_be(term_buffer_, id);
    switch (kind) {
        case LeafKind::Str: {
            term_buffer_.push_back('s');
            auto stream = analyzer.token_stream(value.as_str());
            // The position is kept per path, so several texts under one path, such as an array of
            // strings, continue one count rather than each starting at 0.
            writer.index_tokens(doc, stream, term_buffer_, *context_, positions_per_path_[id]);
            break;
        }
        case LeafKind::U64:
            // Values below 2^63 take the signed form, so one number has one term however it
            // arrived: 5 as U64, as I64 or as 5.0 gives the same bytes. Only larger values need
            // 'u'.
            if (value.as_u64() >> 63) {
                term_buffer_.push_back('u');
                append(term_buffer_, encode_u64_term(value.as_u64()));
            } else {
                term_buffer_.push_back('i');
                append(term_buffer_, encode_i64_term(static_cast<std::int64_t>(value.as_u64())));
            }
            writer.record_term(doc, 0, term_buffer_, *context_);
            break;
        case LeafKind::I64:
            term_buffer_.push_back('i');
            append(term_buffer_, encode_i64_term(value.as_i64()));
            writer.record_term(doc, 0, term_buffer_, *context_);
            break;
        case LeafKind::F64:
            append_json_f64(term_buffer_, value.as_f64());
            writer.record_term(doc, 0, term_buffer_, *context_);
            break;
        case LeafKind::Date:
            term_buffer_.push_back('d');
            append(term_buffer_, encode_i64_term(date_term_nanos(value.as_date())));
            writer.record_term(doc, 0, term_buffer_, *context_);
            break;
        case LeafKind::Bool:
            term_buffer_.push_back('o');
            append(term_buffer_, encode_u64_term(value.as_bool() ? 1 : 0));
            writer.record_term(doc, 0, term_buffer_, *context_);
            break;
        default: break;
    }
    term_buffer_.resize(header_len_);
}

// Expects all values that the document has for this field in one call: token positions run on from
// value to value, and the fieldnorm is recorded once, at the end.
void SegmentWriter::index_field(std::uint32_t doc, Field field,
                                std::span<const ValueView* const> values) {
    const FieldEntry& entry = segment_.schema().field_entry(field);
    const FieldType& type = entry.field_type;
    const std::uint32_t id = field.field_id();
    PostingsWriter& writer = *postings_writers_[id];
    set_header(id);
    switch (type.kind()) {
        case FieldType::Kind::Str: {
            if (!analyzers_[id]) return;  // not indexed
            // Declared outside the loop so that the count covers all values; num_tokens is then
            // the total recorded as the fieldnorm. Two values of 3 and 4 tokens record 7.
            IndexingPosition position;
            for (const ValueView* value : values) {
                if (!value->is_leaf()) continue;
                if (value->leaf_kind() == LeafKind::Str) {
                    auto stream = analyzers_[id]->token_stream(value->as_str());
                    writer.index_tokens(doc, stream, term_buffer_, *context_, position);
                } else if (value->leaf_kind() == LeafKind::PreTokStr) {
                    tokenizer::PreTokenizedStream stream(value->as_pre_tok_str());
                    writer.index_tokens(doc, stream, term_buffer_, *context_, position);
                }
            }
            fieldnorms_->record(doc, id, position.num_tokens);
            return;
        }
        case FieldType::Kind::Facet: {
            tokenizer::FacetTokenizer facet_tokenizer;
            for (const ValueView* value : values) {
                // Unlike text, each facet starts from a fresh position, and no fieldnorm is
                // recorded.
                IndexingPosition position;
                auto stream = facet_tokenizer.token_stream(value->as_str());
                writer.index_tokens(doc, stream, term_buffer_, *context_, position);
            }
            return;
        }
        case FieldType::Kind::JsonObject: {
            if (!analyzers_[id]) return;
            // Path ids live as long as the segment, but positions belong to one document and
            // field, so they are cleared at each call.
            positions_per_path_.clear();
            for (const ValueView* value : values) {
                json_path_.clear();
                // json_path_ is shared by all JSON fields, so the field's own setting has to be
                // applied before each value.
                json_path_.set_expand_dots(type.json_object_options()->expand_dots_enabled);
                index_json_value(doc, writer, *analyzers_[id], *value);
            }
            return;
        }
        default: break;
    }
    if (!type.is_indexed()) return;
    for (const ValueView* value : values) {
        // Removes the previous value's bytes; without this the second value's term would contain
        // the first.
        term_buffer_.resize(header_len_);
        switch (type.kind()) {
            case FieldType::Kind::U64: append(term_buffer_, encode_u64_term(value->as_u64())); break;
            case FieldType::Kind::I64: append(term_buffer_, encode_i64_term(value->as_i64())); break;
            case FieldType::Kind::F64: append(term_buffer_, encode_f64_term(value->as_f64())); break;
            case FieldType::Kind::Bool:
                append(term_buffer_, encode_u64_term(value->as_bool() ? 1 : 0));
                break;
            case FieldType::Kind::Date:
                append(term_buffer_, encode_i64_term(date_term_nanos(value->as_date())));
                break;
            case FieldType::Kind::Bytes: {
                auto bytes = value->as_bytes();
                term_buffer_.insert(term_buffer_.end(), bytes.begin(), bytes.end());
                break;
            }
            case FieldType::Kind::IpAddr: append(term_buffer_, value->as_ip_addr()); break;
            default: break;
        }
        writer.record_term(doc, 0, term_buffer_, *context_);
    }
    // For these kinds the fieldnorm counts values, not tokens.
    fieldnorms_->record(doc, id, static_cast<std::uint32_t>(values.size()));
}

WendexResult<void> SegmentWriter::add_document(const AddOperation& operation) {
    const Document& doc = operation.document;
    // Runs before anything is changed, so a refused document takes no id and leaves no trace in
    // the columns or postings. The code after it relies on the values matching the schema.
    TRY(check_document(segment_.schema(), doc, segment_.index().fast_field_tokenizers()));
    const std::uint32_t doc_id = max_doc_;
    // The position in this list is the document id, so exactly one stamp is added per document.
    doc_opstamps_.push_back(operation.opstamp);
    fast_fields_->add_document(doc);

    std::vector<std::pair<Field, ValueView>> entries = doc.entries();
    // Stable, because the order of values within a field decides the token positions. Fields 0, 2,
    // 0 become 0, 0, 2, which gives two index_field() calls, the first with two values.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<const ValueView*> group;
    for (std::size_t i = 0; i < entries.size();) {
        const Field field = entries[i].first;
        group.clear();
        // The pointers refer into `entries`, which must not change while the groups are being
        // indexed.
        for (; i < entries.size() && entries[i].first == field; ++i) group.push_back(&entries[i].second);
        index_field(doc_id, field, group);
    }
    TRY(serializer_->store_writer().add_document(doc, segment_.schema()));
    // Raised last: until here doc_id and max_doc_ are equal, and max_doc_ counts the documents
    // taken in completely.
    ++max_doc_;
    return {};
}

// Sorts everything gathered in context_ and writes it field by field. Needs the fieldnorms filled
// up to the last document, as they are handed to the field serializers.
WendexResult<void> SegmentWriter::write_postings() {
    IndexingContext& context = *context_;
    // JSON paths renumbered in the byte order of their texts.
    std::vector<std::pair<std::string_view, std::uint32_t>> paths(context.path_to_unordered_id.begin(),
                                                                  context.path_to_unordered_id.end());
    std::sort(paths.begin(), paths.end(), [](const auto& a, const auto& b) {
        return less_bytes({reinterpret_cast<const std::uint8_t*>(a.first.data()), a.first.size()},
                          {reinterpret_cast<const std::uint8_t*>(b.first.data()), b.first.size()});
    });
    // Maps an arrival id to its rank. With "b" seen first (id 0) and "a" second (id 1), ordered_of
    // is {1, 0} and ordered_paths is {"a", "b"}.
    std::vector<std::uint32_t> ordered_of(paths.size());
    std::vector<std::string> ordered_paths;
    ordered_paths.reserve(paths.size());
    for (std::size_t rank = 0; rank < paths.size(); ++rank) {
        ordered_of[paths[rank].second] = static_cast<std::uint32_t>(rank);
        ordered_paths.emplace_back(paths[rank].first);
    }

    std::vector<TermEntry> terms;
    terms.reserve(context.term_index.len());
    for (const auto& [key_text, value_addr] : context.term_index.entries(context.term_index_arena)) {
        std::span<const std::uint8_t> key(reinterpret_cast<const std::uint8_t*>(key_text.data()),
                                          key_text.size());
        TermEntry entry;
        entry.field = load_u32_be(key.data());
        entry.record = value_addr;
        // Splits the key as index_field() and index_json_value() built it: a JSON term starts
        // after 8 bytes and still begins with its type code, while a plain term starts after the 4
        // bytes of the field id.
        if (postings_writers_[entry.field]->is_json()) {
            entry.ordered_path_id = ordered_of[load_u32_be(key.data() + 4)];
            entry.term = key.subspan(8);
        } else {
            entry.term = key.subspan(4);
        }
        terms.push_back(entry);
    }
    // Paths compare by rank, not by the id inside the key, which only reflects the order of
    // arrival; comparing whole keys would put JSON terms in the wrong order.
    std::sort(terms.begin(), terms.end(), [](const TermEntry& a, const TermEntry& b) {
        if (a.field != b.field) return a.field < b.field;
        if (a.ordered_path_id != b.ordered_path_id) return a.ordered_path_id < b.ordered_path_id;
        return less_bytes(a.term, b.term);
    });

    InvertedIndexSerializer& inverted = serializer_->inverted_index();
    // Each pass takes the run of terms of one field. The sort has made the runs contiguous, and a
    // field without terms is not opened at all.
    for (std::size_t begin = 0; begin < terms.size();) {
        const std::uint32_t field = terms[begin].field;
        std::size_t end = begin;
        while (end < terms.size() && terms[end].field == field) ++end;
        // The ids just written to the fieldnorms file, taken from memory rather than read back
        // (mapping and unmapping that file cost more than the whole of a small segment).
        std::optional<FieldNormReader> reader;
        if (const auto* ids = fieldnorms_->ids(field)) reader = FieldNormReader::from_bytes(OwnedBytes(*ids));
        const PostingsWriter& writer = *postings_writers_[field];
        auto field_serializer =
            TRY(inverted.new_field(Field(field), writer.total_num_tokens(), std::move(reader)));
        TRY(writer.serialize(std::span(terms).subspan(begin, end - begin), ordered_paths, context,
                             *field_serializer));
        // Closed before the next pass opens another field on the same serializer.
        TRY(field_serializer->close());
        begin = end;
    }
    return {};
}

WendexResult<std::vector<Opstamp>> SegmentWriter::finalize() && {
    // index_field() is not called for a field that a document lacks, so the fieldnorms can be
    // short; they are filled up to the document count before being written.
    fieldnorms_->fill_up_to(max_doc_);
    VLOG_DEBUG(kWriterTarget, "remap-and-write");
    {
        // Taken out and closed here, ahead of the postings. serializer_->close() then finds it
        // gone and does not close it again.
        auto norms = serializer_->take_fieldnorms_serializer();
        for (std::uint32_t field = 0; field < segment_.schema().num_fields(); ++field) {
            if (const auto* ids = fieldnorms_->ids(field)) TRY(norms->serialize_field(Field(field), *ids));
        }
        TRY(norms->close());
    }
    TRY(write_postings());
    // Not earlier: write_postings() reads the terms and their records from it. Releasing it now
    // frees that memory before the fast fields are serialized.
    context_.reset();
    VLOG_DEBUG(kWriterTarget, "fastfield-serialize");
    {
        TerminatingWriteSink sink(serializer_->fast_field_write());
        TRY(fast_fields_->serialize(sink));
    }
    VLOG_DEBUG(kWriterTarget, "serializer-close");
    // Comes after the fast fields are written, because it terminates their file.
    TRY(serializer_->close());
    serializer_.reset();
    return std::move(doc_opstamps_);
}

WendexResult<SegmentMeta> index_documents(std::uint64_t budget, Segment segment, AddBatch batch,
                                          const std::function<std::optional<AddBatch>()>& next_batch) {
    WrittenSegment written = TRY(index_documents_with_opstamps(budget, std::move(segment), std::move(batch), next_batch));
    return std::move(written.meta);
}

WendexResult<WrittenSegment> index_documents_with_opstamps(
    std::uint64_t budget, Segment segment, AddBatch batch,
    const std::function<std::optional<AddBatch>()>& next_batch) {
    auto writer = TRY(SegmentWriter::for_segment(budget, segment));
    // A budget no larger than the margin gives 0 instead of wrapping around to a huge number; the
    // segment is then flushed after its first batch.
    const std::uint64_t threshold = budget > kFlushMargin ? budget - kFlushMargin : 0;
    while (true) {
        // A batch is indexed whole before memory is checked, so it is not split between segments,
        // and usage may pass the threshold by as much as one batch adds.
        for (const AddOperation& operation : batch) TRY(writer->add_document(operation));
        if (writer->mem_usage() >= threshold) {
            VLOG_INFO(kIndexWriterTarget, "Buffer limit reached, flushing segment with maxdoc={}.",
                      writer->max_doc());
            break;
        }
        // Asked for only while there is room, so no batch is fetched that this segment would not
        // index.
        std::optional<AddBatch> next = next_batch();
        if (!next) break;
        batch = std::move(*next);
    }
    // Read before finalize(), which consumes the writer.
    const std::uint32_t max_doc = writer->max_doc();
    std::vector<Opstamp> stamps = TRY(std::move(*writer).finalize());
    return WrittenSegment{segment.with_max_doc(max_doc).meta(), std::move(stamps)};
}

}  // namespace wendex
