// Public surface of the full-text engine: query execution interfaces (doc sets, scorers, the
// weight loops) and the query parser.
#pragma once

#include "wendex/query/doc_set.hpp"
#include "wendex/query/query_parser/query_parser.hpp"
#include "wendex/query/bm25.hpp"
#include "wendex/query/bitset_docset.hpp"
#include "wendex/query/search_query.hpp"
#include "wendex/query/term_query.hpp"
#include "wendex/query/range_query.hpp"
