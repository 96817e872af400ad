// Public surface of the full-text engine: turning documents into segments (the segment writer
// and index_documents; the index writer with its workers and commits comes on top of them).
#pragma once

#include "wendex/indexer/document_check.hpp"
#include "wendex/indexer/segment_writer.hpp"
