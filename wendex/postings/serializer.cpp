// Postings, positions and field serializers.
#include "wendex/postings/serializer.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "wendex/bitpacker/block128.hpp"
#include "wendex/common/fault.hpp"
#include "wendex/common/vint.hpp"

namespace wendex {

namespace {

// Counts the bits up to the highest set one: 0 gives 0, 5 gives 3. The OR of a block's values has
// the same highest bit as its largest value, so it can stand in for the maximum.
std::uint32_t num_bits(std::uint32_t value) { return 32 - std::countl_zero(value); }

// Shifts fix the order as little-endian whatever the host's byte order.
void push_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}

// Packs one block of 128 values at the end of `out`. The destination pointer is taken after the
// resize, which may move the buffer. At width 0 nothing is packed: the width byte kept elsewhere
// says that every value is 0.
void append_packed(std::vector<std::uint8_t>& out, const std::uint32_t* values,
                   std::uint32_t width) {
    const std::size_t at = out.size();
    out.resize(at + bitpacker::block128_bytes(width));
    if (width > 0) bitpacker::pack128(values, width, out.data() + at);
}

}  // namespace

PostingsSerializer::PostingsSerializer(RecordOption field_option,
                                       std::optional<FieldNormReader> fieldnorms)
    : field_option_(field_option), fieldnorms_(std::move(fieldnorms)) {}

// Besides dropping the previous term's bytes, the resets set the base of the deltas: flush_block
// takes an empty `skip_` to mean the term's first block, and a term shorter than one block
// measures its tail from doc 0.
void PostingsSerializer::new_term(bool wants_freqs) {
    block_len_ = 0;
    last_doc_in_prev_block_ = 0;
    postings_.clear();
    skip_.clear();
    term_has_freqs_ = wants_freqs && field_option_ != RecordOption::Basic;
}

void PostingsSerializer::write_doc(std::uint32_t doc, std::uint32_t tf) {
    docs_[block_len_] = doc;
    tfs_[block_len_] = tf;
    // Flushing at once keeps `block_len_` below 128 between calls, so a term of exactly 128
    // documents has one full block and an empty tail.
    if (++block_len_ == kBlockLen) flush_block();
}

void PostingsSerializer::flush_block() {
    std::array<std::uint32_t, kBlockLen> values;
    // The term's first block measures from "-1" so that its first value is the first doc.
    std::uint32_t prev = skip_.empty() ? 0xFFFFFFFFu : last_doc_in_prev_block_;
    std::uint32_t ored = 0;
    for (std::size_t i = 0; i < kBlockLen; ++i) {
        // Unsigned wrap-around makes the first block work: doc 5 gives 5 - 0xFFFFFFFF - 1 = 5.
        // Later, doc 301 after doc 300 gives 0, so a run of consecutive docs packs at width 0. A
        // repeated doc would wrap to 0xFFFFFFFF.
        values[i] = docs_[i] - prev - 1;
        prev = docs_[i];
        ored |= values[i];
    }
    const std::uint32_t doc_width = num_bits(ored);
    // Reached by a gap value of 2^31 or more, which includes the wrapped value of a repeated doc.
    if (doc_width >= 32) {
        fault("bitwidth needs to be less than 32, but got " + std::to_string(doc_width));
    }
    append_packed(postings_, values.data(), doc_width);
    last_doc_in_prev_block_ = docs_[kBlockLen - 1];
    push_u32(skip_, last_doc_in_prev_block_);
    // The width is at most 31 here and fits the low five bits, so 0x40 never overlaps it: width 5
    // is stored as 0x45.
    skip_.push_back(static_cast<std::uint8_t>(doc_width | 0x40));
    if (term_has_freqs_) {
        std::uint32_t max_stored = 0;
        std::uint32_t max_tf = 0;
        std::uint32_t sum = 0;
        for (std::size_t i = 0; i < kBlockLen; ++i) {
            // Relies on tf >= 1, as 0 would wrap to the largest u32. A block whose terms all occur
            // once stores zeros, hence width 0 and no frequency bytes.
            values[i] = tfs_[i] - 1;
            max_stored = std::max(max_stored, values[i]);
            max_tf = std::max(max_tf, tfs_[i]);
            sum += tfs_[i];
        }
        const std::uint32_t tf_width = num_bits(max_stored);
        append_packed(postings_, values.data(), tf_width);
        skip_.push_back(static_cast<std::uint8_t>(tf_width));
        // Lets a reader pass over the block and still know where the next block's position deltas
        // begin, without unpacking the frequencies.
        if (field_option_ == RecordOption::WithFreqsAndPositions) push_u32(skip_, sum);
        std::uint8_t min_id = 0;
        if (fieldnorms_) {
            // Starts at the largest id so that the first document's id always replaces it or
            // equals it.
            min_id = 255;
            for (std::size_t i = 0; i < kBlockLen; ++i) {
                if (docs_[i] >= fieldnorms_->num_docs()) {
                    fault("a fieldnorm reader must cover every document of the postings");
                }
                min_id = std::min(min_id, fieldnorms_->fieldnorm_id(docs_[i]));
            }
        }
        skip_.push_back(min_id);
        skip_.push_back(static_cast<std::uint8_t>(std::min<std::uint32_t>(max_tf, 255)));
    }
    block_len_ = 0;
}

// Writes the remaining, fewer than 128, documents as a tail, then the skip data ahead of the
// postings. The skip data is complete only now, which is why both are held in memory until the
// term ends. `doc_freq` must be the number of write_doc calls since new_term.
base::Result<void, IoError> PostingsSerializer::close_term(std::uint32_t doc_freq, ByteSink& out) {
    if (block_len_ > 0) {
        std::uint32_t prev = last_doc_in_prev_block_;
        for (std::size_t i = 0; i < block_len_; ++i) {
            // Unlike in a full block, no 1 is subtracted: docs 5 and 9 of a short term give 5 and
            // 4, and doc 301 after a block ending at 300 gives 1.
            vint::serialize_to_writer(docs_[i] - prev, postings_);
            prev = docs_[i];
        }
        if (term_has_freqs_) {
            for (std::size_t i = 0; i < block_len_; ++i) {
                vint::serialize_to_writer(tfs_[i], postings_);
            }
        }
        block_len_ = 0;
    }
    // For 300 documents without frequencies there are two full blocks and a tail of 44; the header
    // holds the skip data's length in bytes, 2 * 5 = 10, not the number of entries.
    if (doc_freq >= kBlockLen) {
        std::vector<std::uint8_t> header;
        vint::serialize_to_writer(skip_.size(), header);
        TRY(out.write_all(header));
        TRY(out.write_all(skip_));
    }
    TRY(out.write_all(postings_));
    postings_.clear();
    skip_.clear();
    return {};
}

// Deltas of successive documents share blocks with no mark between them, so calls must follow
// document order and a reader finds a document's deltas by summing frequencies.
void PositionSerializer::write_position_deltas(std::span<const std::uint32_t> deltas) {
    for (std::uint32_t delta : deltas) {
        block_[block_len_] = delta;
        if (++block_len_ == kBlockLen) flush_block();
    }
}

// Called only with all 128 entries filled. Width 32 is accepted here, unlike for doc values.
void PositionSerializer::flush_block() {
    std::uint32_t ored = 0;
    for (std::uint32_t v : block_) ored |= v;
    const std::uint32_t width = num_bits(ored);
    widths_.push_back(static_cast<std::uint8_t>(width));
    append_packed(buffer_, block_.data(), width);
    block_len_ = 0;
}

// The leftover deltas go behind the packed blocks in the same buffer: 130 deltas give one width
// byte, one block and two VInts. Resetting `block_len_` also prepares the next term, as this class
// has no new_term.
base::Result<void, IoError> PositionSerializer::close_term(ByteSink& out) {
    for (std::size_t i = 0; i < block_len_; ++i) vint::serialize_to_writer(block_[i], buffer_);
    block_len_ = 0;
    std::vector<std::uint8_t> header;
    vint::serialize_to_writer(widths_.size(), header);
    TRY(out.write_all(header));
    TRY(out.write_all(widths_));
    TRY(out.write_all(buffer_));
    // Runs on across the terms of the field; FieldSerializer reads it before and after a term to
    // get its byte range.
    written_ += header.size() + widths_.size() + buffer_.size();
    widths_.clear();
    buffer_.clear();
    return {};
}

FieldSerializer::FieldSerializer(RecordOption option, std::optional<FieldNormReader> fieldnorms,
                                 TerminatingWrite& term_out, TerminatingWrite& postings_out,
                                 TerminatingWrite& positions_out)
    : option_(option), term_sink_(term_out), postings_sink_(postings_out),
      positions_sink_(positions_out), postings_(option, std::move(fieldnorms)) {
    // Whether `positions_` is set is what the other methods test to know a positions field.
    if (option == RecordOption::WithFreqsAndPositions) positions_.emplace();
}

base::Result<std::unique_ptr<FieldSerializer>, IoError> FieldSerializer::open(
    RecordOption option, std::uint64_t total_num_tokens, std::optional<FieldNormReader> fieldnorms,
    TerminatingWrite& term_out, TerminatingWrite& postings_out, TerminatingWrite& positions_out) {
    // The constructor is private, so make_unique cannot reach it. The steps that can fail follow
    // construction, where their error can be returned.
    std::unique_ptr<FieldSerializer> field(new FieldSerializer(
        option, std::move(fieldnorms), term_out, postings_out, positions_out));
    std::uint8_t header[8];
    for (int k = 0; k < 8; ++k) header[k] = static_cast<std::uint8_t>(total_num_tokens >> (8 * k));
    TRY(field->postings_sink_.write_all(header));
    // Taken after the token count is written, so the first term's postings range starts at 0.
    field->postings_start_ = field->postings_sink_.written();
    field->dictionary_.emplace(TRY(TermDictionaryBuilder::create(field->term_sink_)));
    return field;
}

base::Result<void, IoError> FieldSerializer::new_term(std::span<const std::uint8_t> term,
                                                      std::uint32_t /*doc_freq*/,
                                                      bool record_freqs) {
    if (term_open_) fault("Called new_term, while the previous term was not closed.");
    // Comes before `term_open_` is set, so a refused term leaves nothing for close_term to write.
    TRY(dictionary_->add_term(term));
    term_open_ = true;
    postings_.new_term(record_freqs);
    const std::uint64_t postings_at = postings_sink_.written() - postings_start_;
    const std::uint64_t positions_at = positions_ ? positions_->written_bytes() : 0;
    // Both ranges start empty; close_term moves their ends once the bytes are out, and write_doc
    // counts `doc_freq` up from 0.
    current_ = TermInfo{0, {postings_at, postings_at}, {positions_at, positions_at}};
    return {};
}

void FieldSerializer::write_doc(std::uint32_t doc, std::uint32_t tf,
                                std::span<const std::uint32_t> position_deltas) {
    ++current_.doc_freq;
    postings_.write_doc(doc, tf);
    if (positions_) {
        // A mismatch would shift the deltas of every later document of the term, since their start
        // is a sum of frequencies. A docs-only term has no such sum and is exempt.
        if (position_deltas.size() != tf && postings_.term_has_freqs()) {
            fault("a term frequency must equal the number of its position deltas");
        }
        positions_->write_position_deltas(position_deltas);
    }
}

// Does nothing without an open term, so close() can call it unconditionally. The flag is cleared
// before the writes, so a term whose write failed is not written again by close().
base::Result<void, IoError> FieldSerializer::close_term() {
    if (!term_open_) return {};
    term_open_ = false;
    TRY(postings_.close_term(current_.doc_freq, postings_sink_));
    current_.postings_byte_range.end = postings_sink_.written() - postings_start_;
    if (positions_) {
        TRY(positions_->close_term(positions_sink_));
        current_.positions_byte_range.end = positions_->written_bytes();
    }
    // Completes the entry begun by add_term in new_term, now that the ranges and the document
    // count are final.
    return dictionary_->add_term_info(current_);
}

// The order matters for the term section: the last term must reach the dictionary before finish()
// consumes the builder, and the type word must follow the dictionary's bytes. The term output is
// therefore flushed last.
base::Result<void, IoError> FieldSerializer::close() {
    TRY(close_term());
    TRY(positions_sink_.writer().flush());
    TRY(postings_sink_.writer().flush());
    TRY(std::move(*dictionary_).finish());
    dictionary_.reset();
    std::uint8_t kind[4] = {static_cast<std::uint8_t>(kDictionaryTypeFst), 0, 0, 0};
    TRY(term_sink_.write_all(kind));
    return term_sink_.writer().flush();
}

InvertedIndexSerializer::InvertedIndexSerializer(Schema schema,
                                                 std::unique_ptr<TerminatingWrite> terms,
                                                 std::unique_ptr<TerminatingWrite> postings,
                                                 std::unique_ptr<TerminatingWrite> positions)
    : schema_(std::move(schema)), terms_(std::move(terms)), postings_(std::move(postings)),
      positions_(std::move(positions)) {}

base::Result<std::unique_ptr<FieldSerializer>, IoError> InvertedIndexSerializer::new_field(
    Field field, std::uint64_t total_num_tokens, std::optional<FieldNormReader> fieldnorms) {
    const FieldType& type = schema_.field_entry(field).field_type;
    // Fields other than text and JSON keep this docs-only option, as does a text or JSON field
    // with no record option set.
    RecordOption option = RecordOption::Basic;
    if (type.kind() == FieldType::Kind::Str || type.kind() == FieldType::Kind::JsonObject) {
        option = type.index_record_option().value_or(RecordOption::Basic);
    }
    TerminatingWrite& term_out = terms_.for_field(field.field_id());
    TerminatingWrite& postings_out = postings_.for_field(field.field_id());
    TerminatingWrite& positions_out = positions_.for_field(field.field_id());
    return FieldSerializer::open(option, total_num_tokens, std::move(fieldnorms), term_out,
                                 postings_out, positions_out);
}

// Stops at the first failure, leaving the files after it unclosed.
base::Result<void, IoError> InvertedIndexSerializer::close() {
    TRY(terms_.close());
    TRY(postings_.close());
    return positions_.close();
}

// The ids go out with no length or header, so `ids[d]` is byte d of the field's section.
base::Result<void, IoError> FieldNormsSerializer::serialize_field(Field field,
                                                                  std::span<const std::uint8_t> ids) {
    TerminatingWrite& out = file_.for_field(field.field_id());
    TRY(out.write_all(ids));
    return out.flush();
}

}  // namespace wendex
