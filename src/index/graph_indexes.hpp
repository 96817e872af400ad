// Plugging the index registry into opening: `with_index_registry` fills the open extensions so
// that every later open makes an IndexManager, loads it, and installs the rebuilt class taxonomy
// as "_taxonomy"; `register_index_registry` does so with the real full-text index, and runs at
// start-up in every program that links Graph::create_index and Graph::drop_index (defined
// beside it).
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

// Registers the index registry with the real full-text index for every later open (the other
// extensions are kept). Runs by itself when this library's index operations are linked in
// (a program that can create an index opens its graphs with the registry); calling it again is
// harmless.
void register_index_registry();

}  // namespace vetchdb::index
