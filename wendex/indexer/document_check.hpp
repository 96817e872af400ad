// The check every document passes before a segment writer records anything of it, so that a
// refused document leaves no trace in the segment (its terms, fast values and stored fields are
// all-or-nothing).
//
// Refused:
//   - an entry whose field id is not in the schema: SchemaError;
//   - in a u64, i64, f64, bool, date, facet, bytes or ip_addr field, a value that is not one leaf
//     of the field's kind (another leaf, null, an array, an object):
//     SchemaError "Expected a {type name} for field {field name}";
//   - in a json_object field, a facet, bytes, IP-address or pre-tokenized leaf anywhere in the
//     tree (neither the inverted index nor the columns encode them): SchemaError;
//   - a term or fast value the term index or the column writer would cut at 65,535 bytes (and so
//     merge with another): a bytes or facet term over 65,531 bytes, a fast bytes or text value
//     (or fast text token) over 65,535 bytes, a JSON fast column name over 65,535 bytes:
//     InvalidArgument;
//   - a pre-tokenized token whose position (plus its length) reaches 2^31: InvalidArgument;
//   - a value with arrays or objects nested more than kMaxValueDepth levels deep: InvalidArgument
//     (indexing, storing and reading values walk them recursively, so depth is bounded here
//     before anything else sees the document).
// Text fields accept every value: what is not text is skipped by indexing.
#pragma once

#include "wendex/directory/error.hpp"
#include "wendex/schema/document.hpp"
#include "wendex/schema/schema.hpp"
#include "wendex/tokenizer/tokenizer_manager.hpp"

namespace wendex {

inline constexpr std::size_t kMaxValueDepth = 128;

// `fast_field_tokenizers` gives the fast tokenizers of text and JSON fields; a missing one is
// not this check's business (the writer refuses it at creation).
WendexResult<void> check_document(const Schema& schema, const Document& doc,
                                  const tokenizer::TokenizerManager& fast_field_tokenizers);

}  // namespace wendex
