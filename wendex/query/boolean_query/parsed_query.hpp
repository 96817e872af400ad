// Builds the query objects a parsed query text describes: Empty, All, term, fuzzy term, phrase,
// phrase-prefix, range, term-set, regex, boolean and boost queries. A range without any bound
// gives an invalid-argument error.
#pragma once

#include <memory>

#include "wendex/query/query_parser/query_description.hpp"
#include "wendex/query/search_query.hpp"

namespace wendex {

WendexResult<std::unique_ptr<SearchQuery>> query_from_spec(const query_parser::QuerySpec& spec);

}  // namespace wendex
