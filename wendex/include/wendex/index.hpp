// Public surface of the full-text engine: an index over a directory (open or create, schema
// check, settings, tokenizer managers) and its segments; the directories it runs on.
#pragma once

#include "wendex/directory/error.hpp"
#include "wendex/directory/managed_directory.hpp"
#include "wendex/directory/mmap_directory/mmap_directory.hpp"
#include "wendex/directory/ram_directory.hpp"
#include "wendex/directory/write_behind_directory.hpp"
#include "wendex/index/index.hpp"
#include "wendex/index/index_meta.hpp"
