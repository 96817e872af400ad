// Writers of a field's postings (".idx") and positions (".pos") sections and of its term
// dictionary (".term" section), term by term.
//
// Postings of one term with doc_freq documents (n_full = doc_freq / 128 full blocks):
//   [VInt skip length | one skip entry per full block]   only when doc_freq >= 128
//   n_full blocks: 128 doc values (16 * w_d bytes) [| 128 tf - 1 values (16 * w_f bytes)]
//   tail: VInt doc deltas [| VInt term frequencies as they are]
// Doc values of a block: doc_i - doc_(i-1) - 1, doc_(-1) being the last doc of the previous
// block (the first block: v_0 = doc_0). Tail deltas from the last doc of the last full block
// (0 without one).
// Skip entry (little-endian): u32 last doc | u8 w_d | 0x40 | with freqs: u8 w_f |
//   positions field with freqs: u32 sum of the block's frequencies |
//   with freqs: u8 block-max fieldnorm id | u8 block-max term frequency.
// The block-max pair is the block's SMALLEST fieldnorm id (0 without fieldnorms) and its
// LARGEST term frequency (capped at 255, which readers take as "255 or more"). BM25 grows with
// tf and shrinks with the field length, so the pair bounds every document of the block under
// any average field length: a reader may skip a block whose bound cannot beat its threshold.
// A term has frequencies when the caller records them and the field's option is not Basic; a
// term without frequencies in a frequencies field has 5-byte skip entries and no tf values.
//
// Positions of one term (positions fields only; a docs-only term writes the single byte 80):
//   VInt n | n width bytes | n blocks of 128 bit-packed deltas | the remaining deltas as VInts
// Deltas: per document the first position, then differences to the previous position; blocks
// run across documents.
//
// Field section of ".term": the term dictionary (termdict/term_dictionary.hpp) then u32 LE 1
// (the FST dictionary type). Field section of ".idx": u64 LE total token count, then the
// postings of every term; TermInfo postings ranges are relative to the byte after the u64.
//
// Every writer here belongs to the one thread writing the segment.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "wendex/common/byte_sink.hpp"
#include "wendex/common/io_error.hpp"
#include "wendex/directory/composite_file.hpp"
#include "wendex/directory/terminating_write.hpp"
#include "wendex/fieldnorm/fieldnorm.hpp"
#include "wendex/schema/schema.hpp"
#include "wendex/termdict/term_dictionary.hpp"
#include "wendex/termdict/term_info.hpp"

namespace wendex {

inline constexpr std::size_t kBlockLen = 128;

class PostingsSerializer {
public:
    PostingsSerializer(RecordOption field_option, std::optional<FieldNormReader> fieldnorms);

    void new_term(bool wants_freqs);
    // Documents in strictly increasing order.
    void write_doc(std::uint32_t doc, std::uint32_t tf);
    // Writes the term's skip data and postings to `out`.
    base::Result<void, IoError> close_term(std::uint32_t doc_freq, ByteSink& out);
    bool term_has_freqs() const { return term_has_freqs_; }

private:
    void flush_block();

    RecordOption field_option_;
    std::optional<FieldNormReader> fieldnorms_;
    bool term_has_freqs_ = false;
    std::array<std::uint32_t, kBlockLen> docs_{};
    std::array<std::uint32_t, kBlockLen> tfs_{};
    std::size_t block_len_ = 0;
    std::uint32_t last_doc_in_prev_block_ = 0;
    std::vector<std::uint8_t> postings_;
    std::vector<std::uint8_t> skip_;
};

class PositionSerializer {
public:
    void write_position_deltas(std::span<const std::uint32_t> deltas);
    base::Result<void, IoError> close_term(ByteSink& out);
    std::uint64_t written_bytes() const { return written_; }

private:
    void flush_block();

    std::array<std::uint32_t, kBlockLen> block_{};
    std::size_t block_len_ = 0;
    std::vector<std::uint8_t> widths_;
    std::vector<std::uint8_t> buffer_;
    std::uint64_t written_ = 0;
};

// Writes one field's terms into its sections of ".term", ".idx" and ".pos". Terms come in
// strictly increasing byte order: new_term, write_doc for each document in increasing order,
// close_term; then close once.
class FieldSerializer {
public:
    // Writes the ".idx" header (u64 total_num_tokens) and starts the term dictionary.
    static base::Result<std::unique_ptr<FieldSerializer>, IoError> open(
        RecordOption option, std::uint64_t total_num_tokens,
        std::optional<FieldNormReader> fieldnorms, TerminatingWrite& term_out,
        TerminatingWrite& postings_out, TerminatingWrite& positions_out);

    // Fails (kind Other, the dictionary's message) for a term not greater than the previous one;
    // the term is then not opened.
    base::Result<void, IoError> new_term(std::span<const std::uint8_t> term, std::uint32_t doc_freq,
                                         bool record_freqs);
    // `position_deltas` must hold `tf` deltas in a positions field (a program fault otherwise);
    // it is ignored elsewhere.
    void write_doc(std::uint32_t doc, std::uint32_t tf, std::span<const std::uint32_t> position_deltas);
    base::Result<void, IoError> close_term();
    base::Result<void, IoError> close();

private:
    FieldSerializer(RecordOption option, std::optional<FieldNormReader> fieldnorms,
                    TerminatingWrite& term_out, TerminatingWrite& postings_out,
                    TerminatingWrite& positions_out);

    RecordOption option_;
    TerminatingWriteSink term_sink_;
    TerminatingWriteSink postings_sink_;
    TerminatingWriteSink positions_sink_;
    std::uint64_t postings_start_ = 0;
    PostingsSerializer postings_;
    std::optional<PositionSerializer> positions_;
    std::optional<TermDictionaryBuilder> dictionary_;
    TermInfo current_;
    bool term_open_ = false;
};

// The ".term", ".idx" and ".pos" composite files of a segment.
class InvertedIndexSerializer {
public:
    InvertedIndexSerializer(Schema schema, std::unique_ptr<TerminatingWrite> terms,
                            std::unique_ptr<TerminatingWrite> postings,
                            std::unique_ptr<TerminatingWrite> positions);

    // Registers the field's sections. The returned serializer writes into them and must be
    // closed before the next field is opened or this serializer is closed.
    base::Result<std::unique_ptr<FieldSerializer>, IoError> new_field(
        Field field, std::uint64_t total_num_tokens, std::optional<FieldNormReader> fieldnorms);
    base::Result<void, IoError> close();

private:
    Schema schema_;
    CompositeWrite terms_;
    CompositeWrite postings_;
    CompositeWrite positions_;
};

// The ".fieldnorm" composite file: one section per field, one id byte per document.
class FieldNormsSerializer {
public:
    explicit FieldNormsSerializer(std::unique_ptr<TerminatingWrite> out) : file_(std::move(out)) {}
    base::Result<void, IoError> serialize_field(Field field, std::span<const std::uint8_t> ids);
    base::Result<void, IoError> close() { return file_.close(); }

private:
    CompositeWrite file_;
};

}  // namespace wendex
