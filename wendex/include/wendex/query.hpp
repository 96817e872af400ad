// Public surface of the full-text engine: query execution interfaces (doc sets, scorers, the
// weight loops) and the query parser.
#pragma once

#include "wendex/query/doc_set.hpp"
#include "wendex/query/query_parser/query_parser.hpp"
