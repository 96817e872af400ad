// Public surface of the full-text engine: writing an index (the index writer with its workers,
// deletes, commits and merges; the segment writer and index_documents beneath it).
#pragma once

#include "wendex/indexer/document_check.hpp"
#include "wendex/indexer/index_writer.hpp"
#include "wendex/indexer/merge_policy.hpp"
#include "wendex/indexer/segment_writer.hpp"
