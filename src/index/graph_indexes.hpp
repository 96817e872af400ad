// Plugging the index registry into opening: `with_index_registry` fills the open extensions so
// that every later open makes an IndexManager, loads it, and installs the rebuilt class taxonomy
// as "_taxonomy". Graph::create_index and Graph::drop_index are defined beside it.
#pragma once

#include "graph/open.hpp"
#include "index/index_manager.hpp"

namespace vetchdb::index {

// The class taxonomy of a seed; a subclass link the taxonomy refuses (a self-loop) is skipped
// with a warning.
TaxonomyIndex taxonomy_from_seed(TaxonomySeed seed);

// `extensions` with make_index_manager and install_taxonomy set to the index registry's;
// `fulltext` opens full-text indexes (null: none can be created or loaded). Register with
// `set_open_extensions(with_index_registry(open_extensions(), opener))`.
OpenExtensions with_index_registry(OpenExtensions extensions, FullTextOpener fulltext = {});

}  // namespace vetchdb::index
