// Recording term occurrences into the arena and replaying them into the field serializer.
#include "wendex/postings/postings_writer.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "wendex/common/fault.hpp"
#include "wendex/common/vint.hpp"

namespace wendex {

namespace {

// Collects term occurrences while documents are indexed and later replays them, term by term, into
// a FieldSerializer. record appends VInts to a list per term and keeps the unfinished state, such
// as the last doc and the pending frequency, in the term index; index_tokens calls it for each
// token it keeps and record_term for a single ready key. serialize then hands each entry to
// serialize_term, which decodes the list. What record writes and serialize_term reads must change
// together, and the docs of a term must arrive in rising order, because only their differences are
// stored.
constexpr std::string_view kLogTarget = "wendex::postings::postings_writer";

void append_vint(stacker::ExpUnrolledLinkedList& list, stacker::MemoryArena& arena,
                 std::uint32_t value) {
    // Sized for the longest u64 VInt, so no u32 value can overrun it.
    std::uint8_t buffer[vint::kMaxU64Len];
    const std::size_t len = vint::encode_u64(value, buffer);
    list.append(arena, std::span<const std::uint8_t>(buffer, len));
}

// Lists are written by this file only: a VInt that does not decode is a broken invariant.
std::uint32_t next_vint(ByteReader& reader) {
    auto value = vint::read_u64(reader);
    if (!value || *value > 0xFFFFFFFFu) fault("Corrupted data. Invalid VInt 32");
    return static_cast<std::uint32_t>(*value);
}

}  // namespace

void PostingsWriter::record(RecorderKind kind, std::uint32_t doc, std::uint32_t position,
                            std::span<const std::uint8_t> key, IndexingContext& context) {
    // List bytes go to an arena of their own, so appending inside an upsert callback does not
    // touch the arena that upsert was given.
    stacker::MemoryArena& arena = context.list_arena;
    switch (kind) {
        case RecorderKind::Docs:
            context.term_index.upsert<DocsRecord>(
                key, context.term_index_arena, [&](std::optional<DocsRecord> old) {
                    DocsRecord rec = old.value_or(DocsRecord{});
                    // A repeat within one doc adds nothing. The first delta counts from the
                    // default last_doc, which has to be 0 as serialize_term starts from 0; without
                    // the !old test, doc 0 would be lost.
                    if (!old || doc != rec.last_doc) {
                        append_vint(rec.list, arena, doc - rec.last_doc);
                        rec.last_doc = doc;
                    }
                    return rec;
                });
            break;
        case RecorderKind::DocsFreqs:
            context.term_index.upsert<DocsFreqsRecord>(
                key, context.term_index_arena, [&](std::optional<DocsFreqsRecord> old) {
                    DocsFreqsRecord rec;
                    if (!old) {
                        append_vint(rec.list, arena, doc);
                        rec.last_doc = doc;
                        rec.pending_tf = 1;
                        rec.doc_count = 1;
                        return rec;
                    }
                    rec = *old;
                    if (doc != rec.last_doc) {
                        // A doc's frequency is known only once the next doc arrives, so it waits
                        // in pending_tf until then. Occurrences in docs 4, 4 and 7 leave 4, 2, 3
                        // in the list and a pending 1.
                        append_vint(rec.list, arena, rec.pending_tf);
                        append_vint(rec.list, arena, doc - rec.last_doc);
                        ++rec.doc_count;
                        // Starts at 0 because the increment below also counts the first occurrence
                        // in the new doc.
                        rec.pending_tf = 0;
                        rec.last_doc = doc;
                    }
                    ++rec.pending_tf;
                    return rec;
                });
            break;
        case RecorderKind::DocsFreqsPositions:
            context.term_index.upsert<DocsFreqsPositionsRecord>(
                key, context.term_index_arena, [&](std::optional<DocsFreqsPositionsRecord> old) {
                    DocsFreqsPositionsRecord rec;
                    if (!old) {
                        append_vint(rec.list, arena, doc);
                        rec.last_doc = doc;
                        rec.doc_count = 1;
                    } else {
                        rec = *old;
                        if (doc != rec.last_doc) {
                            // A 0 closes the previous doc's positions, which is why positions are
                            // stored plus 1. Doc 2 at positions 0 and 3, then doc 5 at position 1,
                            // gives 2, 1, 4, 0, 3, 2.
                            append_vint(rec.list, arena, 0);
                            append_vint(rec.list, arena, doc - rec.last_doc);
                            ++rec.doc_count;
                            rec.last_doc = doc;
                        }
                    }
                    append_vint(rec.list, arena, position + 1);
                    return rec;
                });
            break;
    }
}

void PostingsWriter::record_term(std::uint32_t doc, std::uint32_t position,
                                 std::span<const std::uint8_t> key, IndexingContext& context) {
    ++other_tokens_;
    // In a JSON field these terms are kept as Docs whatever kind_ is, and serialize relies on that
    // when it chooses a kind by type code.
    record(json_ ? RecorderKind::Docs : kind_, doc, position, key, context);
}

void PostingsWriter::index_tokens(std::uint32_t doc, tokenizer::TokenStream& stream,
                                  std::vector<std::uint8_t>& term_buffer, IndexingContext& context,
                                  IndexingPosition& position) {
    // What the caller left in term_buffer is the prefix of every key built here; the buffer is cut
    // back to it before each token and again at the end.
    const std::size_t prefix_len = term_buffer.size();
    const std::uint32_t start = position.end_position;
    std::uint32_t running_end = start;
    std::uint32_t count = 0;
    while (stream.advance()) {
        const tokenizer::Token& token = stream.token();
        // JSON keys carry 9 bytes before the token: keep every key within the term index's limit.
        if (token.text.size() > kMaxTokenLen ||
            prefix_len + token.text.size() > stacker::kMaxKeyLen) {
            VLOG_WARN(kLogTarget,
                      "A token exceeding MAX_TOKEN_LEN ({}>{}) was dropped. Search for "
                      "MAX_TOKEN_LEN in the documentation for more information.",
                      token.text.size(), kMaxTokenLen);
            // A dropped token is not counted and does not extend running_end, but the tokens after
            // it keep their own positions, so the gap remains.
            continue;
        }
        term_buffer.resize(prefix_len);
        term_buffer.insert(term_buffer.end(), token.text.begin(), token.text.end());
        const std::uint32_t at = start + static_cast<std::uint32_t>(token.position);
        running_end = std::max(running_end, at + static_cast<std::uint32_t>(token.position_length));
        ++text_tokens_;
        record(kind_, doc, at, term_buffer, context);
        ++count;
    }
    // The extra 1 keeps the last token of this stream and the first of the next from being
    // adjacent: tokens at 0, 1 and 2 of length 1 end at 3, and the next stream starts at 4. A
    // stream without tokens moves the position by 1 too.
    position.end_position = running_end + 1;
    position.num_tokens += count;
    term_buffer.resize(prefix_len);
}

base::Result<void, IoError> PostingsWriter::serialize_term(
    RecorderKind kind, std::span<const std::uint8_t> term, stacker::Addr record,
    const IndexingContext& context, FieldSerializer& serializer, std::vector<std::uint8_t>& buffer,
    std::vector<std::uint32_t>& deltas) const {
    const stacker::MemoryArena& arena = context.term_index_arena;
    // buffer and deltas are scratch space owned by serialize, reused so that their capacity
    // carries over from term to term.
    buffer.clear();
    std::uint32_t pending_tf = 0;
    // Stays 0 for Docs, where no count is read, and new_term receives that 0.
    std::uint32_t doc_count = 0;
    switch (kind) {
        case RecorderKind::Docs: {
            const auto rec = arena.read<DocsRecord>(record);
            rec.list.read_to_end(context.list_arena, buffer);
            break;
        }
        case RecorderKind::DocsFreqs: {
            const auto rec = arena.read<DocsFreqsRecord>(record);
            rec.list.read_to_end(context.list_arena, buffer);
            pending_tf = rec.pending_tf;
            doc_count = rec.doc_count;
            break;
        }
        case RecorderKind::DocsFreqsPositions: {
            const auto rec = arena.read<DocsFreqsPositionsRecord>(record);
            rec.list.read_to_end(context.list_arena, buffer);
            doc_count = rec.doc_count;
            break;
        }
    }
    const bool freqs = kind != RecorderKind::Docs;
    TRY(serializer.new_term(term, doc_count, freqs));
    ByteReader reader(buffer);
    std::uint32_t doc = 0;
    while (!reader.empty()) {
        doc += next_vint(reader);
        switch (kind) {
            case RecorderKind::Docs:
                serializer.write_doc(doc, 0, {});
                break;
            case RecorderKind::DocsFreqs: {
                // Only the last doc has no frequency in the list, so running out of bytes here
                // means that it is still in the record.
                const std::uint32_t tf = reader.empty() ? pending_tf : next_vint(reader);
                serializer.write_doc(doc, tf, {});
                break;
            }
            case RecorderKind::DocsFreqsPositions: {
                deltas.clear();
                std::uint32_t prev = 0;
                while (!reader.empty()) {
                    const std::uint32_t v = next_vint(reader);
                    // The last doc has no closing 0; for it the end of the list ends the loop.
                    if (v == 0) break;
                    // Positions 2, 5 and 6 are in the list as 3, 6 and 7 and go out as the
                    // differences 2, 3 and 1.
                    deltas.push_back(v - 1 - prev);
                    prev = v - 1;
                }
                // The number of positions is the frequency, so the list does not hold one
                // separately.
                serializer.write_doc(doc, static_cast<std::uint32_t>(deltas.size()), deltas);
                break;
            }
        }
    }
    return serializer.close_term();
}

base::Result<void, IoError> PostingsWriter::serialize(std::span<const TermEntry> entries,
                                                      const std::vector<std::string>& ordered_paths,
                                                      const IndexingContext& context,
                                                      FieldSerializer& serializer) const {
    std::vector<std::uint8_t> buffer;
    std::vector<std::uint32_t> deltas;
    if (!json_) {
        for (const TermEntry& entry : entries) {
            TRY(serialize_term(kind_, entry.term, entry.record, context, serializer, buffer, deltas));
        }
        return {};
    }
    std::vector<std::uint8_t> term;
    term.reserve(48);
    std::size_t prefix_len = 0;
    std::optional<std::uint32_t> path_id;
    for (const TermEntry& entry : entries) {
        // The prefix is rebuilt only when the path changes, so neighbouring entries of one path
        // share it. The empty optional makes the first entry build it even for path id 0.
        if (path_id != entry.ordered_path_id) {
            path_id = entry.ordered_path_id;
            term.clear();
            for (char c : ordered_paths[entry.ordered_path_id]) {
                // A 0 byte marks the end of the path in the key, so one inside the path is
                // replaced by the character '0'.
                term.push_back(c == '\0' ? std::uint8_t{'0'} : static_cast<std::uint8_t>(c));
            }
            term.push_back(0);
            prefix_len = term.size();
        }
        term.resize(prefix_len);
        term.insert(term.end(), entry.term.begin(), entry.term.end());
        // Must precede the switch, which reads the first byte of the term.
        if (entry.term.empty()) fault("Invalid type code in JSON term");
        RecorderKind kind = RecorderKind::Docs;
        switch (entry.term[0]) {
            // The kind has to be the one the list was recorded with, or its VInts would be
            // misread: token text follows kind_, and the codes below keep Docs, as record_term
            // does for JSON.
            case 's': kind = kind_; break;
            case 'b': case 'd': case 'f': case 'h': case 'i': case 'j': case 'o': case 'p': case 'u':
                break;
            default: fault("Invalid type code in JSON term");
        }
        TRY(serialize_term(kind, term, entry.record, context, serializer, buffer, deltas));
    }
    return {};
}

}  // namespace wendex
