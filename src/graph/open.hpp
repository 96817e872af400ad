// Opening a database: what `Graph::open` and `Graph::in_memory` need from the subsystems that
// plug into them, and the pieces of the open sequence that tests reach directly.
//
// The index registry and the class hierarchy belong to subsystems built on top of the graph
// core; they register themselves here (`set_open_extensions`) and open calls them at the
// fixed points of its sequence. Without them a graph opens with no secondary indexes and the
// taxonomy built at open is dropped.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/graph.hpp"
#include "storage/kv/kiln/kiln_open.hpp"

namespace vetchdb {

// The class hierarchy as open rebuilds it from storage: the classes (kind Class) in load order,
// the classes named by a string "iri" property, the direct subclass links and the instance
// links of the stored "subClassOf" and "instanceOf" edges (in edge order), and the stored RDF
// prefix catalogue.
struct TaxonomySeed {
    std::vector<std::pair<Uuid, std::string>> classes;
    std::vector<std::pair<std::string, Uuid>> iris;
    std::vector<std::pair<Uuid, Uuid>> subclass_links;  // (parent, child)
    std::vector<std::pair<Uuid, Uuid>> instances;       // (node, class)
    std::map<std::string, std::string> prefixes;
};

struct OpenExtensions {
    // Makes the index registry of a database: with the index directory (which open has
    // created) it loads the stored index metadata and rebuilds every index, and its error fails
    // the open; without one (an in-memory graph) it keeps no files and reads nothing. Null: no
    // secondary indexes.
    std::function<DbResult<std::shared_ptr<IndexManagerApi>>(const std::optional<std::filesystem::path>& index_dir,
                                                             const std::shared_ptr<storage::Storage>& storage)>
        make_index_manager;
    // Installs the rebuilt taxonomy as the index "_taxonomy". Its error only skips the
    // taxonomy (logged). Null: the seed is dropped.
    std::function<DbResult<void>(const Graph& graph, TaxonomySeed seed)> install_taxonomy;
};

// Replaces the extensions used by every later open (process-wide; safe from any thread).
void set_open_extensions(OpenExtensions extensions);
OpenExtensions open_extensions();

// Where the time of an open of a directory went, in seconds of wall time, phase by phase: the
// storage engine's own start (its recovery included), the log's open, read and analysis, the
// index registry's load and refill, the adjacency load into the graph's maps, the graph's
// assembly with the replay of committed records and the property index check, and the
// taxonomy's rebuild. For benchmarks and diagnostics.
struct OpenPhaseTimes {
    double storage = 0;
    double log_read = 0;
    double index_refill = 0;
    double adjacency = 0;
    double replay = 0;
    double taxonomy = 0;
};
// The phases of the last open of a directory that succeeded in this process (zeros before any).
OpenPhaseTimes last_open_phase_times();

// Everything of an open after the engine and Storage exist: layout migration, the log
// ("vetch.wal" in `dir`), the index registry, recovery, the property-index format, the taxonomy
// and the banner. Graph::open runs it over the kiln engine of `dir`; tests run it over other
// engines.
DbResult<Graph> open_over_storage(const std::filesystem::path& dir, std::shared_ptr<storage::Storage> storage);

// The text printed to standard output when VETCHDB_FIRST_RUN is set.
extern const std::string_view kWelcomeBanner;

// Prints the banner (one write) when VETCHDB_FIRST_RUN is set to valid UTF-8, the empty value
// included. Returns whether it printed.
bool print_welcome_banner_if_asked();

// The in-memory database's log: "vetch--<uuid>.wal" in the system's temporary directory,
// created exclusively and readable by its owner only (the log holds every record in clear).
// `remover` deletes the file when released; the graph holds it as its last member, so the file
// goes when the last handle of the graph does.
struct TemporaryLog {
    std::shared_ptr<Wal> wal;
    std::shared_ptr<void> remover;
};
DbResult<TemporaryLog> create_temporary_log();

// The Storage engine of the graph's API, as the engine layer names it.
storage::StorageEngine to_storage_engine(Graph::StorageEngine engine);

}  // namespace vetchdb
