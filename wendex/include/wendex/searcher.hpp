// Public surface of the full-text engine: reading segments back (segment readers, inverted
// index readers, postings, fieldnorms, stored documents, fast fields) and searching them
// (the searcher, the index reader that reloads it, top-score collection).
#pragma once

#include "wendex/reader/segment_reader.hpp"
#include "wendex/reader/searcher.hpp"
#include "wendex/reader/index_reader.hpp"
#include "wendex/collector/top_score_collector.hpp"
