// IndexManager: the registry of the secondary indexes of one open database. It owns every index
// object under its name, keeps the catalogue (one IndexMetadata per name) in step with them,
// persists the catalogue in "<dir>/metadata.bin" and rebuilds every index from storage at open.
// Full-text indexes keep their own files in "<dir>/fulltext_<name>"; all other indexes live in
// memory only.
//
// The class taxonomy sits in the index table under the reserved name "_taxonomy" with no
// catalogue entry: it is never listed, saved, rebuilt by `load` or dropped.
//
// Thread safety: every public call is safe from any thread. Two writer-preferring read-write
// locks guard the index table and the catalogue; where both are held, the index table's comes
// first. Creation and dropping run entirely under the index table's write lock, so a name check
// and the registration it guards cannot be separated by another creation. The graph's
// create_index holds the graph's commit_mutex around the call, so no commit runs between the
// population's reads and the registration (commits take commit_mutex, then the index table).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/file_identity.hpp"
#include "graph/graph.hpp"
#include "index/fulltext_analyzer.hpp"
#include "index/graph_index.hpp"
#include "index/index_metadata.hpp"
#include "index/rw_lock.hpp"
#include "rdf_owl/taxonomy.hpp"
#include "storage/records/node_edge.hpp"

namespace vetchdb {

namespace storage {
class Storage;
}

// Opens (or creates) the full-text index in `dir` (none: in memory) with `analyzer`.
using FullTextOpener = std::function<DbResult<std::unique_ptr<GraphIndex>>(
    const std::optional<std::filesystem::path>& dir, const FullTextAnalyzer& analyzer)>;

// One batch of nodes for an index's fill; the batch is not used after the call returns.
using NodeBatchSink = std::function<DbResult<void>(const std::vector<Node>& batch)>;

// Where a new index's population reads the graph: the nodes of one label, handed over in batches
// with at least the properties `wanted` decoded (so a fill never holds the whole label, nor the
// properties it does not index), and every edge.
struct PopulationSource {
    std::function<DbResult<void>(std::string_view label, const PropertySelection& wanted, const NodeBatchSink& sink)>
        nodes_by_label;
    std::function<DbResult<std::vector<Edge>>()> all_edges;
};

// The stored nodes of `label` handed to `sink` in batches of a bounded size, in id order, with
// the properties `wanted` decoded: a fill over a large label neither holds every node at once
// nor leaves the allocator a heap of freed records for the next queries to sort.
DbResult<void> stored_nodes_by_label(const storage::Storage& storage, std::string_view label,
                                     const PropertySelection& wanted, const NodeBatchSink& sink);
// The same over every stored node when `only` is none.
DbResult<void> scan_stored_nodes(const storage::Storage& storage, const std::optional<std::string>& only,
                                 const PropertySelection& wanted, const NodeBatchSink& sink);

class IndexManager final : public IndexManagerApi {
public:
    static constexpr std::string_view kTaxonomyName = "_taxonomy";

    // Creates `dir` (and missing parents) when given and notes which directory it is; a failure
    // is logged, not returned (later saves fail on their own). `fulltext` opens full-text indexes; null: creating or loading
    // one fails with Index "Full-text indexes are not available".
    explicit IndexManager(std::optional<std::filesystem::path> dir, FullTextOpener fulltext = {});
    IndexManager(const IndexManager&) = delete;
    IndexManager& operator=(const IndexManager&) = delete;

    const std::optional<std::filesystem::path>& dir() const { return dir_; }

    // Reads and repairs the catalogue and rebuilds every index from `storage`. Run once, before
    // the registry is shared. A missing file is no index; an unreadable or undecodable one is
    // moved aside and logged, and costs the indexes but not the open. A value or subclass link an
    // index cannot take is skipped with a warning. A full-text index directory that cannot be
    // opened is moved aside ("<dir>.damaged-<nanoseconds>") and rebuilt, with a warning: the refill
    // below makes it whole again. Other failures (reading storage or an analyzer file, a directory
    // that cannot be moved aside or made again) are returned and leave the tables empty.
    DbResult<void> load(const storage::Storage& storage);

    // "<label>_<property>" when an index of that name is registered for exactly this label and
    // property (the catalogue's own fields, not only the joined name).
    std::optional<std::string> find_index_name(std::string_view label, std::string_view property) override;
    // Whether the catalogue has an entry (the taxonomy has none).
    bool has_indexes() override;
    // An unknown name is success; the index's error comes back unchanged and leaves `size`.
    // The index stages the change (GraphIndex::stage_insert, stage_remove): a full-text index
    // shows it to searches only after finish_entries.
    DbResult<void> insert_entry(std::string index_name, PropertyValue value, const Uuid& node_id) override;
    DbResult<void> remove_entry(std::string index_name, PropertyValue value, const Uuid& node_id) override;
    // Stages through GraphIndex::stage_insert_new.
    DbResult<void> insert_new_entry(std::string index_name, PropertyValue value, const Uuid& node_id) override;
    // Ends one write's entries: every index finishes what it staged (a full-text index commits
    // once). Returns the indexes whose finish failed, with their errors.
    std::vector<std::pair<std::string, DbError>> finish_entries() override;
    // An owned copy of the class taxonomy: "_taxonomy" when installed, else the first
    // taxonomy index met; none without one. Waits for a writer in progress (it never holds a
    // lock a writer needs while waiting).
    std::optional<TaxonomyIndex> taxonomy_snapshot() override;

    std::vector<IndexMetadata> list_metadata() const;
    // The catalogue entry named `name`, copied under the catalogue's read lock; none for an
    // unknown name (and for "_taxonomy", which has no entry).
    std::optional<IndexMetadata> metadata_of(std::string_view name) const;
    // A copy of the analyzer of the index registered as `name`, taken under the index table's
    // read lock; none when no index has that name or it is not a full-text one. Takes no other
    // lock, so a caller may pair it with metadata_of without ever holding both.
    std::optional<FullTextAnalyzer> analyzer_of(std::string_view name) const;
    // Stores `taxonomy` as "_taxonomy", replacing any earlier one.
    void install_taxonomy_index(TaxonomyIndex taxonomy);
    // The index's answer under the read lock. Errors: Index "Index {} not found"; the index's own.
    DbResult<IdList> lookup(std::string_view name, const IndexQuery& query) const;
    DbResult<ScoredList> lookup_scored(std::string_view name, const IndexQuery& query) const;
    // The first `limit` entries of lookup_scored (GraphIndex::lookup_best); same errors.
    DbResult<ScoredList> lookup_best(std::string_view name, const IndexQuery& query, std::size_t limit) const;

    // Creates, fills and registers the index "<label>_<property>" and saves the catalogue.
    // Refused (Index errors, nothing changed): a blank label or property; for full text a "/" or
    // NUL in either; an analyzer for another kind or an invalid one; an existing name. A failure
    // while filling or saving undoes the registration (and a new full-text directory) and is
    // returned. Returns the name.
    DbResult<std::string> create_index(const std::string& label, const std::string& property, IndexType type,
                                       const std::optional<FullTextAnalyzer>& analyzer, const PopulationSource& source);
    // Removes the index and its catalogue entry, saves the catalogue, then deletes a full-text
    // index's directory. An unknown name succeeds (the catalogue is still saved). "_taxonomy" is
    // refused. A failed save puts everything back and is returned.
    DbResult<void> drop_index(const std::string& name);

private:
    using IndexTable = std::unordered_map<std::string, std::unique_ptr<GraphIndex>>;
    using MetadataTable = std::unordered_map<std::string, IndexMetadata>;

    DbResult<std::unique_ptr<GraphIndex>> open_fulltext(const std::optional<std::filesystem::path>& dir,
                                                        const FullTextAnalyzer& analyzer) const;
    // Opens a registered full-text index at `dir` for the refill at open; a directory that cannot
    // be opened is moved aside and made again, empty, with the same analyzer.
    DbResult<std::unique_ptr<GraphIndex>> reopen_fulltext(const std::filesystem::path& dir, std::string_view name,
                                                          const FullTextAnalyzer& analyzer) const;
    std::vector<IndexMetadata> table_order(const MetadataTable& table) const;
    DbResult<void> adjust_size(const std::string& name, bool up);
    // insert_entry and insert_new_entry (`fresh`).
    DbResult<void> stage_entry(std::string index_name, PropertyValue value, const Uuid& node_id, bool fresh);
    // Fails when `dir_` no longer names the directory found there at construction (the database
    // was moved, removed or replaced while open): a catalogue or index folder written by name
    // would land elsewhere, perhaps in another database. Called before each change of files.
    DbResult<void> check_dir_in_place() const;
    // check_dir_in_place, then index::save_metadata of `table` in table order.
    DbResult<void> save_catalogue(const MetadataTable& table) const;

    std::optional<std::filesystem::path> dir_;
    std::optional<base::FileIdentity> dir_identity_;
    FullTextOpener fulltext_;
    mutable index::RwLock indexes_lock_;
    IndexTable indexes_;
    mutable index::RwLock metadata_lock_;
    MetadataTable metadata_;
};

namespace index {

// The directory of a full-text index: "<dir>/fulltext_<name>".
std::filesystem::path fulltext_dir(const std::filesystem::path& dir, std::string_view name);
// Why (label, property) cannot name an index of `type`, or none: blank texts, and for full
// text a "/" or NUL (the name becomes a directory name inside the index directory).
std::optional<std::string> name_fault(std::string_view label, std::string_view property, IndexType type);
// Pass success through; turn a failure to remove `path` into the Index errors "Failed to clear
// stale index directory {}: {}" and "Failed to remove index directory {}: {}".
DbResult<void> clear_stale_dir_error(const std::filesystem::path& path, std::error_code outcome);
DbResult<void> remove_dir_error(const std::filesystem::path& path, std::error_code outcome);

}  // namespace index
}  // namespace vetchdb
