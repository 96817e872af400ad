// Builds the query objects a parsed query text describes: Empty, All, term, range, boolean and
// boost queries. Query kinds the engine cannot run yet (fuzzy, phrase, phrase-prefix, term-set,
// regex) give an invalid-argument error naming the kind.
#pragma once

#include <memory>

#include "wendex/query/query_parser/query_description.hpp"
#include "wendex/query/search_query.hpp"

namespace wendex {

WendexResult<std::unique_ptr<SearchQuery>> query_from_spec(const query_parser::QuerySpec& spec);

}  // namespace wendex
