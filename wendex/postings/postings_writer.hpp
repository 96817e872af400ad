// Postings writers: how an in-memory segment records each occurrence of a term in its term index
// (an arena hash map from term key to a fixed-size recorder record) and replays the terms of one
// field, in term order, into a FieldSerializer when the segment is written.
//
// Term key: u32 BE field id | for JSON fields u32 BE path id | value bytes (JSON: type code
// first). Recorder records begin with the term's unrolled list head; the list holds VInts
// (7-bit groups, least significant first, high bit on the last byte):
//   Docs           per document VInt(doc - previous doc), the first from 0
//   DocsFreqs      per document VInt(doc delta) then VInt(tf), except the last document, whose
//                  tf stays in `pending_tf`
//   DocsFreqsPos   per document VInt(doc delta), VInt(position + 1) per occurrence; VInt(0)
//                  closes a document when the next one starts
// Example (positions): doc 5 at positions 2, 4, 7, doc 9 at 0 -> 85 83 85 88 80 84 81.
//
// A writer and its IndexingContext belong to the one thread building the segment.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"
#include "wendex/common/io_error.hpp"
#include "wendex/postings/serializer.hpp"
#include "wendex/stacker/arena_hashmap.hpp"
#include "wendex/stacker/expull.hpp"
#include "wendex/stacker/memory_arena.hpp"
#include "wendex/tokenizer/token.hpp"

namespace wendex {

// Tokens longer than this are dropped (the term key must fit the hash map's 16-bit length).
inline constexpr std::size_t kMaxTokenLen = 65530;

enum class RecorderKind : std::uint8_t { Docs, DocsFreqs, DocsFreqsPositions };

struct DocsRecord {
    stacker::ExpUnrolledLinkedList list;
    std::uint32_t last_doc = 0;
};
struct DocsFreqsRecord {
    stacker::ExpUnrolledLinkedList list;
    std::uint32_t last_doc = 0;
    std::uint32_t pending_tf = 0;
    std::uint32_t doc_count = 0;
};
struct DocsFreqsPositionsRecord {
    stacker::ExpUnrolledLinkedList list;
    std::uint32_t last_doc = 0;
    std::uint32_t doc_count = 0;
};

// The term index of one in-memory segment: the hash map with its own arena, the arena of the
// terms' lists, and the JSON path map (path text -> path id in order of first sight).
struct IndexingContext {
    // The table starts at kFirstBuckets at most and grows as terms come: a table of `num_buckets`
    // is mapped memory whose every touched piece costs a page fault (and, written after a read,
    // a second one with a flush of every processor's mappings), which a segment of one document
    // would pay for each of its terms.
    static constexpr std::size_t kFirstBuckets = 4096;
    explicit IndexingContext(std::size_t num_buckets)
        : term_index(stacker::ArenaHashMap::with_capacity(std::min(num_buckets, kFirstBuckets))),
          reserved_buckets(num_buckets) {}

    stacker::ArenaHashMap term_index;
    stacker::MemoryArena term_index_arena;
    stacker::MemoryArena list_arena;
    std::unordered_map<std::string, std::uint32_t> path_to_unordered_id;
    // Counted as the table's size until it outgrows it, so a segment ends at the same document
    // as with a table of that size from the start (the table doubles at the same counts).
    std::size_t reserved_buckets;

    // Capacity-based: 8 bytes per bucket plus 1 MiB per page of both arenas.
    std::size_t mem_usage() const {
        return std::max(term_index.table_len(), reserved_buckets) * 8 + term_index_arena.mem_usage() +
               list_arena.mem_usage();
    }
};

// Running token count and next free position of one field in one document.
struct IndexingPosition {
    std::uint32_t num_tokens = 0;
    std::uint32_t end_position = 0;
};

// One term of the term index, as serialization sees it.
struct TermEntry {
    std::span<const std::uint8_t> term;  // without field id and path id
    std::uint32_t field = 0;
    std::uint32_t ordered_path_id = 0;
    stacker::Addr record = stacker::kNullAddr;
};

class PostingsWriter {
public:
    static PostingsWriter plain(RecorderKind kind) { return PostingsWriter(kind, false); }
    // A JSON field: text terms with `kind`, every other term docs only.
    static PostingsWriter json(RecorderKind kind) { return PostingsWriter(kind, true); }

    // Records one occurrence of the term `key` in `doc` (docs only for a JSON writer).
    void record_term(std::uint32_t doc, std::uint32_t position, std::span<const std::uint8_t> key,
                     IndexingContext& context);
    // Records every token of `stream`: each term is `term_buffer` (the key prefix) followed by
    // the token text; positions continue from `position.end_position`. The buffer is left
    // holding its prefix.
    void index_tokens(std::uint32_t doc, tokenizer::TokenStream& stream,
                      std::vector<std::uint8_t>& term_buffer, IndexingContext& context,
                      IndexingPosition& position);
    // Writes `entries` (this field's terms, in term order) through `serializer`.
    base::Result<void, IoError> serialize(std::span<const TermEntry> entries,
                                          const std::vector<std::string>& ordered_paths,
                                          const IndexingContext& context,
                                          FieldSerializer& serializer) const;
    std::uint64_t total_num_tokens() const { return text_tokens_ + other_tokens_; }
    RecorderKind kind() const { return kind_; }
    bool is_json() const { return json_; }

private:
    PostingsWriter(RecorderKind kind, bool json) : kind_(kind), json_(json) {}

    void record(RecorderKind kind, std::uint32_t doc, std::uint32_t position,
                std::span<const std::uint8_t> key, IndexingContext& context);
    base::Result<void, IoError> serialize_term(RecorderKind kind, std::span<const std::uint8_t> term,
                                               stacker::Addr record, const IndexingContext& context,
                                               FieldSerializer& serializer,
                                               std::vector<std::uint8_t>& buffer,
                                               std::vector<std::uint32_t>& deltas) const;

    RecorderKind kind_;
    bool json_;
    std::uint64_t text_tokens_ = 0;
    std::uint64_t other_tokens_ = 0;
};

}  // namespace wendex
