// The index registry: catalogue repair and rebuild at open, entry upkeep, the taxonomy, and the
// creation and dropping of indexes.
#include "index/index_manager.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "base/log.hpp"
#include "index/btree_index.hpp"
#include "index/hash_index.hpp"
#include "storage/storage.hpp"

namespace vetchdb {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "vetchdb::index";
constexpr const char* kGraphTarget = "vetchdb::graph";

// Unicode White_Space.
bool is_white_space(char32_t c) {
    // The ranges are inclusive: 0x9 to 0xD takes in tab, line feed and carriage return. A no-break
    // space (0xA0) counts as blank here, while a zero-width space (0x200B) does not.
    return (c >= 0x9 && c <= 0xD) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// True for an empty text or one of white space only. The text is valid UTF-8 (decoded texts
// are checked; caller texts come from std::string and are judged by their well-formed parts).
bool is_blank(std::string_view text) {
    // Decodes one UTF-8 character per round and stops at the first that is not white space, so
    // ordinary names cost a single round. An empty text skips the loop and counts as blank.
    std::size_t i = 0;
    while (i < text.size()) {
        auto b = static_cast<unsigned char>(text[i]);
        std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        // A sequence cut off by the end of the text is not white space, so the text counts as not
        // blank. The test also keeps the loop below from reading past the end.
        if (i + len > text.size()) return false;
        // The mask strips the length bits of the lead byte. For the bytes C2 A0, len is 2 and the
        // mask 0xFF >> 3 = 0x1F, leaving 2; the next byte adds its low six bits, (2 << 6) | 0x20 =
        // 0xA0, a no-break space.
        char32_t c = len == 1 ? b : b & (0xFF >> (len + 1));
        for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        if (!is_white_space(c)) return false;
        i += len;
    }
    return true;
}

// Gives null for a full-text index, which needs a directory and an analyzer. Both callers test for
// that kind first and go through the full-text opener instead, so they never dereference this
// null.
std::unique_ptr<GraphIndex> new_memory_index(IndexType type) {
    switch (type) {
        case IndexType::Hash: return std::make_unique<HashIndex>();
        case IndexType::BTree: return std::make_unique<BTreeIndex>();
        case IndexType::Taxonomy: return std::make_unique<TaxonomyIndex>();
        case IndexType::FullText: break;
    }
    return nullptr;
}

// Whole seconds since the epoch, stored as an entry's created_at. Two entries made within the same
// second compare equal in the repair done by load, which then keeps the one read first.
std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Calls its argument with every batch of nodes a fill reads.
using NodeBatches = std::function<DbResult<void>(const NodeBatchSink&)>;

// The properties a fill of `entry` reads from each node: none for a taxonomy (it indexes labels).
PropertySelection fill_selection(const IndexMetadata& entry) {
    if (entry.index_type == IndexType::Taxonomy) return PropertySelection::only({});
    return PropertySelection::only({entry.property});
}

// Fills `index` (of `entry`'s kind) from the nodes of its label, and for a taxonomy from the
// edges of its edge type: `begin`, then `add` for every batch of nodes (in id order), then
// `finish`. `skip_rejected`: log and pass over what the index refuses (the rebuild at open);
// otherwise the first refusal is returned. `finish` returns the entries added.
class Fill {
public:
    // Keeps references to the index and the entry, not copies, so both must stay alive and in
    // place until finish has returned.
    Fill(GraphIndex& index, const IndexMetadata& entry, bool skip_rejected)
        : index_(index), entry_(entry), skip_rejected_(skip_rejected) {}

    DbResult<void> begin() { return index_.refill_begin(); }

    DbResult<void> add(const std::vector<Node>& batch) {
        for (const Node& node : batch) {
            // load hands every batch to every fill, and the scan may cover all labels, so each
            // fill picks out its own nodes here.
            if (node.label != entry_.label) continue;
            if (entry_.index_type == IndexType::Taxonomy) {
                // A taxonomy takes the node's label as the value. The node's properties are not
                // needed, which is why fill_selection asks for none.
                if (auto r = index_.refill_add(PropertyValue::string(node.label), node.id); !r)
                    TRY(refused(r.error(), node.id, "node"));
                else
                    ++count_;
                continue;
            }
            auto it = node.properties.find(entry_.property);
            // A node without the property gets no entry and does not raise the count, so an
            // index's size can be smaller than the number of nodes with its label.
            if (it == node.properties.end()) continue;
            if (auto r = index_.refill_add(it->second, node.id); !r) TRY(refused(r.error(), node.id, "the value of node"));
            else ++count_;
        }
        return {};
    }

    // Subclass links are added after all nodes and are not counted: a taxonomy filled with 5 nodes
    // and 4 links returns 5. Staged entries are finished before the count is returned, so a
    // failing finish yields no count.
    DbResult<std::uint64_t> finish(const std::vector<Edge>* edges) {
        if (entry_.index_type == IndexType::Taxonomy && edges) {
            for (const Edge& edge : *edges) {
                // For a taxonomy the entry's property field holds an edge type, not the name of a
                // node property.
                if (edge.edge_type != entry_.property) continue;
                if (auto r = index_.add_subclass(edge.source, edge.target); !r) TRY(refused(r.error(), edge.id, "edge"));
            }
        }
        TRY(index_.finish_staged());
        return count_;
    }

private:
    // Decides what a refusal means. Success here lets the caller's loop go on with the next node
    // or edge, and the refused one stays out of the count; a failure travels through TRY and ends
    // the fill.
    DbResult<void> refused(const DbError& e, const Uuid& id, const char* what) {
        if (!skip_rejected_) return base::fail(e);
        VLOG_WARN(kTarget, "Skipping {} {} that index {} cannot take: {}", what, id.to_string(), entry_.name,
                  e.to_string());
        return {};
    }

    GraphIndex& index_;
    const IndexMetadata& entry_;
    bool skip_rejected_;
    // Entries the index accepted so far. It becomes the size in the catalogue, which insert_entry
    // and remove_entry then move up and down.
    std::uint64_t count_ = 0;
};

}  // namespace

namespace index {

// The name has to form a single path component. name_fault keeps "/" out of the label and property
// it is joined from, and load checks the stored name itself.
fs::path fulltext_dir(const fs::path& dir, std::string_view name) { return dir / fmt::format("fulltext_{}", name); }

// Used both by create_index, to refuse a request, and by load, to drop entries from the catalogue,
// so a stricter rule here would also discard existing indexes at the next open.
std::optional<std::string> name_fault(std::string_view label, std::string_view property, IndexType type) {
    if (is_blank(label) || is_blank(property))
        return fmt::format("Index label and property must not be blank (label {:?}, property {:?})", label, property);
    if (type == IndexType::FullText) {
        for (std::string_view text : {label, property})
            if (text.find('/') != std::string_view::npos || text.find('\0') != std::string_view::npos)
                return fmt::format("A full-text index's label and property must not contain \"/\" or NUL (label {:?}, property {:?})",
                                   label, property);
    }
    return std::nullopt;
}

DbResult<void> clear_stale_dir_error(const fs::path& path, std::error_code outcome) {
    // fs::remove_all reports no error when the path does not exist, so a directory that was never
    // there passes as success.
    if (!outcome) return {};
    return base::fail(DbError::index(fmt::format("Failed to clear stale index directory {}: {}", path.string(),
                                                 IoError::from_errno(outcome.value()).to_string())));
}

DbResult<void> remove_dir_error(const fs::path& path, std::error_code outcome) {
    if (!outcome) return {};
    return base::fail(DbError::index(fmt::format("Failed to remove index directory {}: {}", path.string(),
                                                 IoError::from_errno(outcome.value()).to_string())));
}

}  // namespace index

IndexManager::IndexManager(std::optional<fs::path> dir, FullTextOpener fulltext)
    : dir_(std::move(dir)), fulltext_(std::move(fulltext)) {
    if (dir_) {
        std::error_code ec;
        fs::create_directories(*dir_, ec);
        if (ec)
            VLOG_WARN(kTarget, "Failed to create index directory {}: {}", dir_->string(),
                      IoError::from_errno(ec.value()).to_string());
        // Taken after create_directories, so that a directory made just now is the one remembered.
        // check_dir_in_place compares against this value before files are changed.
        dir_identity_ = base::identity_of(*dir_);
    }
}

DbResult<void> IndexManager::check_dir_in_place() const {
    // Passes without a comparison when there is no directory (an in-memory registry) or when no
    // identity could be noted at construction.
    if (!dir_ || !dir_identity_ || base::identity_of(*dir_) == dir_identity_) return {};
    return base::fail(DbError::index(
        fmt::format("Index directory {} was moved, removed or replaced while the database was open; reopen the "
                    "database where it is now",
                    dir_->string())));
}

DbResult<void> IndexManager::save_catalogue(const MetadataTable& table) const {
    // Must come before the write: save_metadata goes by path alone, and the path may by now lead
    // to a different directory.
    TRY(check_dir_in_place());
    return index::save_metadata(dir_, table_order(table));
}

DbResult<std::unique_ptr<GraphIndex>> IndexManager::open_fulltext(const std::optional<fs::path>& dir,
                                                                  const FullTextAnalyzer& analyzer) const {
    // An empty std::function would throw std::bad_function_call when called, so a missing opener
    // is turned into an error result first.
    if (!fulltext_) return base::fail(DbError::index("Full-text indexes are not available"));
    return fulltext_(dir, analyzer);
}

DbResult<std::unique_ptr<GraphIndex>> IndexManager::reopen_fulltext(const fs::path& dir, std::string_view name,
                                                                    const FullTextAnalyzer& analyzer) const {
    auto opened = open_fulltext(dir, analyzer);
    if (opened) return opened;
    // The stored nodes are the source of every full-text index, and the open refills it from
    // them anyway: a directory that cannot be opened costs the time of a rebuild, not the
    // database. It is kept aside, not removed, for whoever wants to look at it.
    VLOG_WARN(kTarget, "Full-text index {} cannot be opened ({}); rebuilding it from the stored nodes", name,
              opened.error().to_string());
    auto moved = index::move_aside(dir);
    // With the old directory still in the way there is no place for a new one, so the error of the
    // first open is returned, not that of the move.
    if (!moved) return opened;
    VLOG_WARN(kTarget, "Moved the full-text index directory {} aside to {}", dir.string(), moved->string());
    // The move took the old analyzer file along. It is written again from the analyzer load had
    // read before the open, so that later opens find the same one.
    TRY(index::write_analyzer_file(dir, analyzer));
    return open_fulltext(dir, analyzer);
}

// The order is that of the hash table and so unspecified; callers of list_metadata and readers of
// the saved catalogue cannot rely on it.
std::vector<IndexMetadata> IndexManager::table_order(const MetadataTable& table) const {
    std::vector<IndexMetadata> out;
    out.reserve(table.size());
    for (const auto& [name, entry] : table) out.push_back(entry);
    return out;
}

// Works in stages: read the catalogue, repair it, open or make each index, fill them all in one
// scan, then publish both tables together. An error in any stage before publication returns with
// the members untouched.
DbResult<void> IndexManager::load(const storage::Storage& storage) {
    if (!dir_) return {};
    const fs::path file = *dir_ / index::kMetadataFileName;
    index::MetadataRead read = index::read_metadata(*dir_);
    if (read.outcome == index::MetadataRead::Outcome::Absent) return {};
    VLOG_INFO(kTarget, "Loading index metadata from {}", file.string());
    if (read.outcome == index::MetadataRead::Outcome::Damaged) {
        VLOG_ERROR(kTarget, "Failed to load index metadata: {}", read.error);
        if (!read.moved_to.empty())
            VLOG_ERROR(kTarget, "Moved the unreadable index catalogue {} aside to {}", file.string(), read.moved_to.string());
        return {};
    }

    // Repair: drop malformed entries, keep the latest of each name.
    bool repaired = false;
    std::vector<IndexMetadata> kept;
    std::unordered_map<std::string, std::size_t> position;
    for (IndexMetadata& entry : read.entries) {
        // The name is checked apart from label and property because it is read from the file as it
        // stands, not joined again from the two, and for full text it becomes part of a path.
        if (is_blank(entry.name) || index::name_fault(entry.label, entry.property, entry.index_type) ||
            (entry.index_type == IndexType::FullText && entry.name.find('/') != std::string::npos)) {
            VLOG_WARN(kTarget, "Skipping malformed index metadata entry: {}", debug_string(entry));
            repaired = true;
            continue;
        }
        // Maps a name to its slot in `kept`. The slot number offered is the current size, which is
        // where push_back puts a new entry; for a name already seen, try_emplace changes nothing
        // and returns the earlier slot.
        auto [it, fresh] = position.try_emplace(entry.name, kept.size());
        if (fresh) {
            kept.push_back(std::move(entry));
            continue;
        }
        repaired = true;
        // Replaces in place, so slot numbers stay valid. With created_at 100, 200 and 150 under
        // one name, the second replaces the first and the third is dropped, leaving 200. On a tie
        // the earlier one read stays.
        if (entry.created_at > kept[it->second].created_at) kept[it->second] = std::move(entry);
    }
    if (kept.empty()) {
        VLOG_WARN(kTarget, "No valid index metadata entries after repair");
        // Saves the empty list when entries were dropped, so the same malformed ones are not met
        // and logged again at the next open.
        return repaired ? index::save_metadata(dir_, kept) : DbResult<void>{};
    }

    // Build on local tables no one else sees.
    IndexTable indexes;
    bool any_taxonomy = false;
    for (const IndexMetadata& entry : kept) {
        std::unique_ptr<GraphIndex> made;
        if (entry.index_type == IndexType::FullText) {
            const fs::path ft_dir = index::fulltext_dir(*dir_, entry.name);
            // Read before the directory is opened, since reopen_fulltext may move the directory
            // away and then needs the analyzer to make a new one.
            FullTextAnalyzer analyzer = TRY(index::read_analyzer_file(ft_dir));
            made = TRY(reopen_fulltext(ft_dir, entry.name, analyzer));
        } else {
            made = new_memory_index(entry.index_type);
        }
        any_taxonomy = any_taxonomy || entry.index_type == IndexType::Taxonomy;
        indexes.emplace(entry.name, std::move(made));
    }
    std::vector<Edge> edges;
    // Read once and shared by all taxonomy fills, each of which picks its own edge type. Without a
    // taxonomy the edges are not read at all.
    if (any_taxonomy) edges = TRY(storage.get_all_edges());
    // One pass over the stored nodes fills every index, in batches with only the indexed
    // properties decoded (and only the one label's records when all indexes share it): an open
    // never holds every node of the database at once.
    std::vector<Fill> fills;
    fills.reserve(kept.size());
    std::vector<std::string> wanted;
    // Starts as the first entry's label and is cleared at the first entry that differs. Labels
    // Person, Person keep it, so only Person records are scanned; Person, City clear it, and the
    // scan covers every node.
    std::optional<std::string> only_label = kept.front().label;
    for (const IndexMetadata& entry : kept) {
        fills.emplace_back(*indexes.at(entry.name), entry, /*skip_rejected=*/true);
        // Every index must have begun its refill before the scan below, which feeds all of them
        // from the first batch on.
        TRY(fills.back().begin());
        const PropertySelection own = fill_selection(entry);
        // The union of what all fills need, since they share one decoding of each node.
        wanted.insert(wanted.end(), own.names().begin(), own.names().end());
        if (only_label != entry.label) only_label.reset();
    }
    const PropertySelection selection = PropertySelection::only(std::move(wanted));
    TRY(scan_stored_nodes(storage, only_label, selection, [&](const std::vector<Node>& batch) -> DbResult<void> {
        for (Fill& fill : fills) TRY(fill.add(batch));
        return {};
    }));
    MetadataTable metadata;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        // A copy, not a move: fills[i] refers to kept[i], and finish on the next line still reads
        // its type and property.
        IndexMetadata entry = kept[i];
        std::uint64_t count = TRY(fills[i].finish(&edges));
        if (entry.index_type == IndexType::Taxonomy)
            VLOG_INFO(kTarget, "Rebuilt taxonomy index {} (label={}, edge_type={})", entry.name, entry.label, entry.property);
        // The stored size can differ from the rebuilt one, for instance after entry changes, since
        // adjust_size alters only the table in memory. The rebuilt count wins and causes a save.
        if (entry.size != count) repaired = true;
        entry.size = count;
        VLOG_INFO(kTarget, "Rebuilt index {} with {} entries", entry.name, count);
        metadata.emplace(entry.name, std::move(entry));
    }

    {
        // Both locks are held, index table first, so no reader sees the new indexes with the old
        // catalogue.
        std::unique_lock indexes_guard(indexes_lock_);
        std::unique_lock metadata_guard(metadata_lock_);
        indexes_ = std::move(indexes);
        // Copied rather than moved, because the local table is still needed for the save below,
        // which runs after the locks are released.
        metadata_ = metadata;
    }
    if (repaired) {
        VLOG_INFO(kTarget, "Persisting repaired index metadata");
        return save_catalogue(metadata);
    }
    return {};
}

DbResult<void> stored_nodes_by_label(const storage::Storage& storage, std::string_view label,
                                     const PropertySelection& wanted, const NodeBatchSink& sink) {
    return scan_stored_nodes(storage, std::optional<std::string>(std::in_place, label), wanted, sink);
}

DbResult<void> scan_stored_nodes(const storage::Storage& storage, const std::optional<std::string>& only,
                                 const PropertySelection& wanted, const NodeBatchSink& sink) {
    // An upper bound on the nodes held at once. With full batches, 10,000 nodes reach the sink as
    // 4096, 4096 and 1808.
    constexpr std::size_t kBatch = 4096;
    std::optional<std::string> cursor;
    do {
        auto [batch, next] = TRY(storage.scan_nodes_batch(only, cursor, kBatch, wanted));
        // A sink error ends the scan at once. The batch dies at the end of this round, so a sink
        // must not keep references into it.
        TRY(sink(batch));
        cursor = std::move(next);
    } while (cursor);
    return {};
}

std::optional<std::string> IndexManager::find_index_name(std::string_view label, std::string_view property) {
    // The joined name is ambiguous: label "a_b" with property "c" and label "a" with property
    // "b_c" both give "a_b_c". The comparison with the catalogue's own fields below tells them
    // apart.
    std::string name = fmt::format("{}_{}", label, property);
    std::shared_lock indexes_guard(indexes_lock_);
    if (!indexes_.contains(name)) return std::nullopt;
    std::shared_lock metadata_guard(metadata_lock_);
    auto it = metadata_.find(name);
    if (it == metadata_.end() || it->second.label != label || it->second.property != property) return std::nullopt;
    return name;
}

bool IndexManager::has_indexes() {
    std::shared_lock guard(metadata_lock_);
    return !metadata_.empty();
}

DbResult<void> IndexManager::adjust_size(const std::string& name, bool up) {
    std::unique_lock guard(metadata_lock_);
    auto it = metadata_.find(name);
    // Success, since there are valid reasons to find no entry: "_taxonomy" has none, and the index
    // may have been dropped after the index table's lock was released.
    if (it == metadata_.end()) return {};
    std::uint64_t& size = it->second.size;
    // Held at both ends instead of wrapping: a decrement at 0 leaves 0 rather than turning into
    // the largest 64-bit number.
    if (up && size != UINT64_MAX) ++size;
    if (!up && size != 0) --size;
    return {};
}

DbResult<void> IndexManager::insert_entry(std::string index_name, PropertyValue value, const Uuid& node_id) {
    return stage_entry(std::move(index_name), std::move(value), node_id, false);
}

DbResult<void> IndexManager::insert_new_entry(std::string index_name, PropertyValue value, const Uuid& node_id) {
    return stage_entry(std::move(index_name), std::move(value), node_id, true);
}

DbResult<void> IndexManager::stage_entry(std::string index_name, PropertyValue value, const Uuid& node_id, bool fresh) {
    {
        // The inner block releases this lock before adjust_size takes the catalogue's, so the two
        // are not held together here. A refusal by the index returns from inside the block and
        // leaves the size as it was.
        std::unique_lock guard(indexes_lock_);
        auto it = indexes_.find(index_name);
        if (it == indexes_.end()) return {};
        GraphIndex& index = *it->second;
        TRY(fresh ? index.stage_insert_new(std::move(value), node_id) : index.stage_insert(std::move(value), node_id));
    }
    return adjust_size(index_name, true);
}

DbResult<void> IndexManager::remove_entry(std::string index_name, PropertyValue value, const Uuid& node_id) {
    {
        // Same pattern as stage_entry: the write lock covers only the index's own change, and the
        // size is lowered afterwards, only if the index accepted the removal.
        std::unique_lock guard(indexes_lock_);
        auto it = indexes_.find(index_name);
        if (it == indexes_.end()) return {};
        TRY(it->second->stage_remove(value, node_id));
    }
    return adjust_size(index_name, false);
}

std::vector<std::pair<std::string, DbError>> IndexManager::finish_entries() {
    std::vector<std::pair<std::string, DbError>> failed;
    std::unique_lock guard(indexes_lock_);
    // Goes on after a failure, so one index that cannot finish does not keep the others from
    // finishing theirs. An empty result means all succeeded.
    for (auto& [name, index] : indexes_)
        if (auto finished = index->finish_staged(); !finished) failed.emplace_back(name, std::move(finished.error()));
    return failed;
}

std::optional<TaxonomyIndex> IndexManager::taxonomy_snapshot() {
    std::shared_lock guard(indexes_lock_);
    // The reserved name is preferred. Without it, the search below takes the first taxonomy in
    // hash order, which is unspecified when there are several. The copy is made while the shared
    // lock is held.
    if (auto it = indexes_.find(std::string(kTaxonomyName)); it != indexes_.end())
        if (const TaxonomyIndex* taxonomy = it->second->as_taxonomy()) return *taxonomy;
    for (const auto& [name, index] : indexes_)
        if (const TaxonomyIndex* taxonomy = index->as_taxonomy()) return *taxonomy;
    return std::nullopt;
}

std::vector<IndexMetadata> IndexManager::list_metadata() const {
    std::shared_lock guard(metadata_lock_);
    return table_order(metadata_);
}

std::optional<IndexMetadata> IndexManager::metadata_of(std::string_view name) const {
    std::shared_lock guard(metadata_lock_);
    auto it = metadata_.find(std::string(name));
    if (it == metadata_.end()) return std::nullopt;
    return it->second;
}

std::optional<FullTextAnalyzer> IndexManager::analyzer_of(std::string_view name) const {
    std::shared_lock guard(indexes_lock_);
    auto it = indexes_.find(std::string(name));
    // An index without an analyzer returns null, which is how other kinds are told from full-text
    // ones here and in create_index.
    if (it == indexes_.end() || it->second->analyzer() == nullptr) return std::nullopt;
    return *it->second->analyzer();
}

void IndexManager::install_taxonomy_index(TaxonomyIndex taxonomy) {
    // Built before the lock is taken, which keeps the exclusive section down to one assignment.
    // The catalogue is not touched, so the taxonomy is neither listed nor saved.
    auto made = std::make_unique<TaxonomyIndex>(std::move(taxonomy));
    std::unique_lock guard(indexes_lock_);
    indexes_[std::string(kTaxonomyName)] = std::move(made);
}

DbResult<IdList> IndexManager::lookup(std::string_view name, const IndexQuery& query) const {
    // Held until the index has answered, so drop_index cannot destroy the index during the query;
    // lookup_scored and lookup_best rely on the same rule.
    std::shared_lock guard(indexes_lock_);
    auto it = indexes_.find(std::string(name));
    if (it == indexes_.end()) return base::fail(DbError::index(fmt::format("Index {} not found", name)));
    return it->second->lookup(query);
}

DbResult<ScoredList> IndexManager::lookup_scored(std::string_view name, const IndexQuery& query) const {
    std::shared_lock guard(indexes_lock_);
    auto it = indexes_.find(std::string(name));
    if (it == indexes_.end()) return base::fail(DbError::index(fmt::format("Index {} not found", name)));
    return it->second->lookup_scored(query);
}

DbResult<ScoredList> IndexManager::lookup_best(std::string_view name, const IndexQuery& query, std::size_t limit) const {
    std::shared_lock guard(indexes_lock_);
    auto it = indexes_.find(std::string(name));
    if (it == indexes_.end()) return base::fail(DbError::index(fmt::format("Index {} not found", name)));
    return it->second->lookup_best(query, limit);
}

DbResult<std::string> IndexManager::create_index(const std::string& label, const std::string& property, IndexType type,
                                                 const std::optional<FullTextAnalyzer>& analyzer,
                                                 const PopulationSource& source) {
    VLOG_INFO(kGraphTarget, "Creating index on {}.{}", label, property);
    const std::string name = fmt::format("{}_{}", label, property);
    if (analyzer && type != IndexType::FullText)
        return base::fail(DbError::index(fmt::format("Index {}: an analyzer only applies to full-text indexes, not {}",
                                                     name, index_type_name(type))));
    if (auto fault = index::name_fault(label, property, type)) return base::fail(DbError::index(std::move(*fault)));
    const FullTextAnalyzer chosen = analyzer.value_or(FullTextAnalyzer{});

    // The check, the build, the fill and the registration form one step under the write lock.
    std::unique_lock indexes_guard(indexes_lock_);
    // Also catches a different pair that joins to the same name, as "a_b" with "c" and "a" with
    // "b_c" do.
    if (auto it = indexes_.find(name); it != indexes_.end()) {
        std::string hint;
        if (it->second->analyzer())
            hint = fmt::format("; to change its analyzer, `drop index {}` and create it again (the tokens on disk were "
                               "produced by the current analyzer, so there is no in-place change)",
                               name);
        return base::fail(DbError::index(fmt::format("Index {} already exists{}", name, hint)));
    }

    // Stays empty for an in-memory registry and for other kinds of index; the cleanup below uses
    // it to tell whether there are files to remove.
    std::optional<fs::path> ft_dir;
    std::unique_ptr<GraphIndex> made;
    if (type == IndexType::FullText) {
        if (dir_) {
            // Comes before remove_all, which would otherwise delete a folder of that name in
            // whatever directory now sits at the path.
            TRY(check_dir_in_place());
            ft_dir = index::fulltext_dir(*dir_, name);
            // remove_all removes a symbolic link itself, never what it points to.
            std::error_code ec;
            // A directory can be left over under a free name, for example when drop_index saved
            // the catalogue but could not delete the files. Its old contents must not end up in
            // the new index.
            fs::remove_all(*ft_dir, ec);
            TRY(index::clear_stale_dir_error(*ft_dir, ec));
        }
        TRY(index::check_analyzer(chosen));
        if (ft_dir) {
            if (auto written = index::write_analyzer_file(*ft_dir, chosen); !written) {
                std::error_code ec;
                // The outcome in `ec` is ignored on purpose: the caller gets the error that made
                // the creation fail, not one from the cleanup.
                fs::remove_all(*ft_dir, ec);
                return base::fail(written.error());
            }
        }
        auto opened = open_fulltext(ft_dir, chosen);
        if (!opened) {
            std::error_code ec;
            if (ft_dir) fs::remove_all(*ft_dir, ec);
            return base::fail(opened.error());
        }
        made = std::move(*opened);
    } else {
        made = new_memory_index(type);
    }
    // Undoes a failed creation's files: the full-text directory made above.
    auto discard = [&](DbError error) -> DbResult<std::string> {
        // The index is destroyed first so that it lets go of its files before the directory is
        // deleted, the same order drop_index keeps.
        made.reset();
        if (ft_dir) {
            std::error_code ec;
            fs::remove_all(*ft_dir, ec);
        }
        return base::fail(std::move(error));
    };

    IndexMetadata entry{name, label, property, type, now_seconds(), 0};
    if (type == IndexType::Taxonomy)
        VLOG_INFO(kGraphTarget, "Populating taxonomy index {} (label={}, edge_type={})", name, label, property);
    else
        VLOG_INFO(kGraphTarget, "Populating index with existing nodes...");
    const PropertySelection wanted = fill_selection(entry);
    const NodeBatches nodes = [&](const NodeBatchSink& sink) { return source.nodes_by_label(label, wanted, sink); };
    std::vector<Edge> edges;
    if (type == IndexType::Taxonomy) {
        // The edges are read before the fill begins, and only for a taxonomy; for other kinds the
        // list stays empty and finish does not look at it.
        auto all = source.all_edges();
        if (!all) return discard(all.error());
        edges = std::move(*all);
    }
    // Unlike at open, a single refused value makes the whole creation fail, so the caller learns
    // of it instead of getting an index with gaps.
    Fill fill(*made, entry, /*skip_rejected=*/false);
    // A lambda run on the spot, so that TRY returns from it and not from create_index. Every
    // failure of the three steps thus arrives in `count` and goes through discard.
    auto count = [&]() -> DbResult<std::uint64_t> {
        TRY(fill.begin());
        TRY(nodes([&](const std::vector<Node>& batch) { return fill.add(batch); }));
        return fill.finish(&edges);
    }();
    if (!count) return discard(count.error());
    entry.size = *count;
    VLOG_INFO(kGraphTarget, "✅ Indexed {} nodes in {}", *count, name);

    std::unique_lock metadata_guard(metadata_lock_);
    // Entered before the save because save_catalogue writes the whole table. The lock is still
    // held, so no one sees the entry if the save fails and it is erased again.
    metadata_.insert_or_assign(name, entry);
    if (auto saved = save_catalogue(metadata_); !saved) {
        metadata_.erase(name);
        return discard(saved.error());
    }
    // Done last, once nothing can fail any more with an error result; until then `made` owns the
    // index and discard can still destroy it.
    indexes_.emplace(name, std::move(made));
    VLOG_INFO(kTarget, "Created {} index: {}", index_type_name(type), name);
    VLOG_DEBUG(kGraphTarget, "Index metadata created: {}", name);
    return name;
}

DbResult<void> IndexManager::drop_index(const std::string& name) {
    if (name == kTaxonomyName)
        return base::fail(DbError::index(fmt::format("Index {} is the class taxonomy and cannot be dropped", name)));
    std::unique_lock indexes_guard(indexes_lock_);
    std::unique_lock metadata_guard(metadata_lock_);
    // extract takes the elements out without destroying them, so the handles own the index and its
    // entry and can put them back unchanged. For an unknown name both handles are empty.
    auto index_node = indexes_.extract(name);
    auto entry_node = metadata_.extract(name);
    if (auto saved = save_catalogue(metadata_); !saved) {
        if (index_node) indexes_.insert(std::move(index_node));
        if (entry_node) metadata_.insert(std::move(entry_node));
        return saved;
    }
    // The kind is read from the extracted catalogue entry, as the table no longer holds one.
    const bool fulltext = entry_node && entry_node.mapped().index_type == IndexType::FullText;
    index_node = {};  // a full-text index closes its files before its directory goes
    if (fulltext && dir_) {
        fs::path path = index::fulltext_dir(*dir_, name);
        std::error_code ec;
        fs::remove_all(path, ec);
        // The catalogue is already saved without the index, so an error here does not bring the
        // index back. It tells the caller that files remain; a later creation under the same name
        // clears them.
        TRY(index::remove_dir_error(path, ec));
    }
    VLOG_INFO(kTarget, "Dropped index: {}", name);
    return {};
}

}  // namespace vetchdb
