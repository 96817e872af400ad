// Public surface of the full-text engine: reading segments back (segment readers, inverted
// index readers, postings, fieldnorms, stored documents, fast fields).
#pragma once

#include "wendex/reader/segment_reader.hpp"
