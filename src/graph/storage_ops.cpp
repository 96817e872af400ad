// The storage-layer operations of Graph: every write builds a storage::GraphWrite (one engine
// transaction), commits it, and only then applies its effects to the record's in-memory state
// (adjacency maps, last-write times, change counter, vector-index cache, secondary indexes).
// A failed write therefore leaves storage and memory as they were.
//
// Callers serialise writers (the applier thread, or commit_mutex); the bulk inserts, the version
// commit and the redo take commit_mutex themselves, as their callers do not hold it.
#include <exception>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "base/free_aside.hpp"
#include "base/log.hpp"
#include "base/side_thread.hpp"
#include "graph/applier/write_applier.hpp"
#include "graph/graph.hpp"
#include "schema/schema.hpp"
#include "storage/graph_writes.hpp"

namespace vetchdb {

namespace {

using storage::GraphWrite;

// The thread that records a large write's last-write times while the caller applies its
// adjacency changes.
constexpr std::string_view kEffectsThreadName = "vetchdb-effects";
// Last-write times from which they are recorded on that thread.
constexpr std::size_t kLastWritesBesideFrom = 8192;

// The registered index of each (label, property) pair the changes of one write name: most
// writes name a few pairs many times, and each lookup formats the name and takes the index
// table's locks. Beyond a few pairs every change is looked up.
class IndexNames {
public:
    explicit IndexNames(IndexManagerApi& manager) : manager_(manager) {}
    std::optional<std::string> find(const std::string& label, const std::string& property) {
        for (const Known& k : known_)
            if (k.label == label && k.property == property) return k.name;
        auto name = manager_.find_index_name(label, property);
        if (known_.size() < kKept) known_.push_back({label, property, name});
        return name;
    }

private:
    static constexpr std::size_t kKept = 8;
    struct Known {
        std::string label, property;
        std::optional<std::string> name;
    };
    IndexManagerApi& manager_;
    std::vector<Known> known_;
};

// Applies a committed write's effects, then empties them (a direct node deletion commits and
// applies batch by batch through the same GraphWrite).
void apply_effects(const Graph& graph, storage::WriteEffects& effects) {
    {
        auto record_last_writes = [&] { graph.record_commit_times(effects.last_writes); };
        // Many last-write times go in beside the adjacency changes (another map, another lock).
        std::optional<base::SideThread> beside;
        if (effects.last_writes.size() >= kLastWritesBesideFrom && !effects.adjacency.empty()) {
            beside.emplace(kEffectsThreadName, record_last_writes);
        } else if (!effects.last_writes.empty()) {
            record_last_writes();
        }
        if (!effects.adjacency.empty()) {
            std::unique_lock out(graph->out_adjacency.mutex);
            std::unique_lock in(graph->in_adjacency.mutex);
            storage::apply_adjacency_changes(effects.adjacency, graph->out_adjacency.value, graph->in_adjacency.value);
        }
        if (beside) beside->join();
    }
    if (effects.change_count) graph->graph_version.fetch_add(effects.change_count);
    if (effects.clear_vector_indexes) {
        graph->vector_indexes.clear();
    }
    auto secondary = std::move(effects.secondary);
    if (effects.adjacency.size() + effects.last_writes.size() >= base::kFreeAsideFrom)
        base::free_aside(std::move(effects.adjacency), std::move(effects.last_writes));
    effects = {};
    // Many changes are freed aside when they have been handed on.
    struct FreeAside {
        std::vector<storage::SecondaryIndexChange>& changes;
        ~FreeAside() {
            if (changes.size() >= base::kFreeAsideFrom) base::free_aside(std::move(changes));
        }
    } free_secondary{secondary};
    if (!graph->index_manager) return;
    IndexNames names(*graph->index_manager);
    // The write is committed and durable when these run: reporting a failure would have the
    // commit path log an Abort for a transaction that storage holds (and invite a retry), so a
    // secondary index that refuses an entry is logged, every other change still goes in, and
    // the index rebuild at the next open repairs it. The indexes finish the write's entries once,
    // after the last (a full-text index commits then), and a failed finish is logged the same way.
    bool handed = false;
    for (auto& change : secondary) {
        auto name = names.find(change.label, change.property);
        if (!name) continue;
        handed = true;
        std::string index = *name;
        IndexManagerApi& manager = *graph->index_manager;
        auto done = !change.insert ? manager.remove_entry(std::move(*name), std::move(change.value), change.node)
                    : change.fresh ? manager.insert_new_entry(std::move(*name), std::move(change.value), change.node)
                                   : manager.insert_entry(std::move(*name), std::move(change.value), change.node);
        if (!done)
            VLOG_ERROR("vetchdb::graph", "secondary index {} missed the change of node {} (rebuilt at the next open): {}",
                       index, change.node.to_string(), done.error());
    }
    if (handed && !graph->hold_index_finish.load()) graph.finish_index_entries();
}

}  // namespace

void Graph::finish_index_entries() const {
    if (!(*this)->index_manager) return;
    for (const auto& [index, error] : (*this)->index_manager->finish_entries())
        VLOG_ERROR("vetchdb::graph", "secondary index {} missed the changes of a write (rebuilt at the next open): {}",
                   index, error);
}

namespace {

// The engine transaction and the in-memory effects land as one under the read gate's
// publication, so a statement's read view sees all of the write or none of it.
constexpr std::string_view kWriteUnderView = "a write cannot land on a thread that holds a read view of the same graph";

// Once the engine transaction has landed the write is done, whatever follows: a failure to apply
// its effects (out of memory) reported as the write's would invite a retry that writes it twice.
// The members are then out of step with storage and the record refuses further work instead.
DbResult<void> commit(const Graph& graph, GraphWrite& write) {
    TRY(graph.check_in_step());
    if (graph->before_landing) graph->before_landing();
    auto publication = graph->read_gate.publish();
    if (!publication) return base::fail(DbError::other(std::string(kWriteUnderView)));
    TRY(storage::commit_graph_write(write));
    try {
        apply_effects(graph, write.effects);
    } catch (const std::bad_alloc&) {
        graph.mark_out_of_step("out of memory");
    } catch (const std::exception& e) {
        graph.mark_out_of_step(e.what());
    }
    return {};
}

// commit_mutex, for the writes below whose callers do not hold it. A thread holding a read view
// is refused before it waits there: the writer holding the mutex may be waiting for that view.
DbResult<std::unique_lock<std::mutex>> lock_writers(const Graph& graph) {
    if (graph->read_gate.held_by_this_thread()) return base::fail(DbError::other(std::string(kWriteUnderView)));
    return std::unique_lock(graph->commit_mutex);
}

// Whether the writer holds commit_mutex from the staging of its write until the write's
// effects are applied.
enum class Writers : bool { MayNotHold, Held };

// A fresh GraphWrite that notes secondary-index changes only when they can reach an index: never
// without an index registry, and for a writer that holds commit_mutex only while an index is
// registered. Index creation takes commit_mutex too, so no index is registered between that
// question and the landing of the write.
GraphWrite open_write(const Graph& graph, Writers writers) {
    const auto& indexes = graph->index_manager;
    return GraphWrite(*graph->storage, indexes && (writers == Writers::MayNotHold || indexes->has_indexes()));
}

// Runs `body` on a fresh GraphWrite and commits it.
template <class F>
DbResult<void> run_write(const Graph& graph, F&& body, Writers writers = Writers::MayNotHold) {
    GraphWrite write = open_write(graph, writers);
    TRY(body(write));
    return commit(graph, write);
}

bool is_not_found(const DbError& e) {
    return e.kind() == DbErrorKind::NodeNotFound || e.kind() == DbErrorKind::EdgeNotFound;
}

DbResult<std::vector<Edge>> load_edges(const Graph& graph, const RwLocked<storage::AdjacencyMap>& map,
                                       const Uuid& node_id) {
    std::vector<Edge> out;
    std::shared_lock lock(map.mutex);
    auto it = map.value.find(node_id);
    if (it == map.value.end()) return out;
    std::vector<Uuid> ids = it->second;
    out.reserve(ids.size());
    for (const Uuid& id : ids) {
        auto edge = graph->storage->get_edge(id);
        if (edge) out.push_back(std::move(*edge));
        else if (!is_not_found(edge.error())) return base::fail(std::move(edge.error()));
    }
    return out;
}

GraphSchema* schema_of(const Graph& graph) { return graph->schema.get(); }

DbError no_schema() { return DbError::other("schema summary not available"); }

}  // namespace

// ---- write entry points ---------------------------------------------------------------------

DbResult<void> Graph::submit_write(plan::Op op) const {
    if (auto answered = send_op_to_applier(op)) return std::move(*answered);
    return applier::WriteApplier::apply_op_inline(*this, std::move(op));
}

DbResult<void> Graph::flush_direct_writes() const { return (*this)->storage->engine()->flush(); }

DbResult<void> Graph::apply_op(plan::Op op) const {
    return std::visit(
        [&](auto& o) -> DbResult<void> {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, plan::PutNode>) {
                TRY(write_node(std::move(o.node), o.skip_index));
                return {};
            } else if constexpr (std::is_same_v<T, plan::PutEdge>) {
                TRY(write_edge(std::move(o.edge), o.timestamp));
                return {};
            } else if constexpr (std::is_same_v<T, plan::DeleteNode>) {
                return o.timestamp ? delete_node(o.id, o.timestamp) : delete_node(o.id);
            } else if constexpr (std::is_same_v<T, plan::DeleteEdge>) {
                return mark_edge_deleted(o.id, o.timestamp);
            } else if constexpr (std::is_same_v<T, plan::IndexProperty>) {
                TRY((*this)->storage->check_writable());
                return (*this)->storage->add_to_property_index(o.property, o.value, o.node_id);
            } else {
                TRY((*this)->storage->check_writable());
                return (*this)->storage->remove_from_property_index(o.property, o.value, o.node_id);
            }
        },
        op);
}

namespace {

DbResult<void> stage_write_set(GraphWrite& w, const WriteSet& writes, std::uint64_t commit_timestamp,
                               bool ends_checked = false) {
    return storage::apply_write_set(w,
                                    {writes.deleted_nodes, writes.deleted_edges, writes.written_nodes,
                                     writes.written_edges, writes.new_nodes, writes.new_edges, ends_checked},
                                    commit_timestamp);
}

}  // namespace

DbResult<void> Graph::apply_write_set(const WriteSet& writes, std::uint64_t commit_timestamp) const {
    return run_write(
        *this, [&](GraphWrite& w) { return stage_write_set(w, writes, commit_timestamp); }, Writers::Held);
}

DbResult<void> Graph::apply_write_set(const WriteSet& writes, std::uint64_t commit_timestamp,
                                      const std::function<bool()>& logged) const {
    // Staging reads the stores, which stay as read until the commit below (the callers
    // serialise writers), and writes nothing to them but the name of an edge type met for the
    // first time (no stored record refers to it before this commit lands). The records reach
    // the engine only once the log has answered. The applier checked the edges' end points
    // just before, with nothing landed since: the staging does not check them again.
    GraphWrite write = open_write(*this, Writers::Held);
    auto staged = stage_write_set(write, writes, commit_timestamp, true);
    if (!logged()) return base::fail(DbError::other("write set not applied: its log append failed"));
    TRY(staged);
    return commit(*this, write);
}

DbResult<void> Graph::persist_clocks() const {
    auto& catalog = (*this)->storage->catalog();
    TRY(catalog.update(storage::meta_key("next_timestamp"), storage::keep_max_u64((*this)->next_timestamp.load())));
    TRY(catalog.update(storage::meta_key("next_tx_id"), storage::keep_max_u64((*this)->next_tx_id.load())));
    return {};
}

// ---- writers --------------------------------------------------------------------------------

DbResult<Uuid> Graph::write_node(Node node, bool skip_index) const {
    TRY(run_write(*this, [&](GraphWrite& w) {
        return storage::write_node(w, node, skip_index, (*this)->next_timestamp.load());
    }));
    return node.id;
}

DbResult<Uuid> Graph::write_edge(Edge edge, std::uint64_t timestamp) const {
    TRY(run_write(*this, [&](GraphWrite& w) { return storage::write_edge(w, edge, timestamp); }));
    return edge.id;
}

DbResult<void> Graph::delete_node(const Uuid& id) const {
    return delete_node(id, (*this)->next_timestamp.fetch_add(1));
}

DbResult<void> Graph::delete_node(const Uuid& id, std::uint64_t timestamp) const {
    // Batches of at most storage::kDeleteBatchLimit adjacency entries land one by one; the
    // node itself goes with the last.
    return run_write(*this, [&](GraphWrite& w) {
        return storage::delete_node(w, id, timestamp, [this](GraphWrite& batch) { return commit(*this, batch); });
    });
}

DbResult<void> Graph::mark_edge_deleted(const Uuid& edge_id, std::uint64_t timestamp) const {
    return run_write(*this, [&](GraphWrite& w) { return storage::mark_edge_deleted(w, edge_id, timestamp); });
}

void Graph::record_write(const Uuid& node_id, std::uint64_t timestamp) const {
    const std::pair<Uuid, std::uint64_t> write{node_id, timestamp};
    record_commit_times({&write, 1});
}

DbResult<void> Graph::commit_node_version(const Node& node, const VersionedNode& version,
                                          const std::optional<VersionedNode>& previous) const {
    const auto writers = TRY(lock_writers(*this));
    return (*this)->storage->commit_node_version(node, version, previous);
}

DbResult<bool> Graph::redo_node_operation(Node node, std::uint64_t commit_timestamp) const {
    const auto writers = TRY(lock_writers(*this));
    GraphWrite write = open_write(*this, Writers::Held);
    if (!TRY(storage::redo_node_operation(write, node, commit_timestamp))) return false;
    TRY(commit(*this, write));
    return true;
}

DbResult<void> Graph::redo_transaction(const std::function<DbResult<void>(storage::GraphWrite&)>& stage) const {
    const auto writers = TRY(lock_writers(*this));
    GraphWrite write = open_write(*this, Writers::Held);
    TRY(stage(write));
    if (write.unit.empty()) return {};
    return commit(*this, write);
}

DbResult<void> Graph::batch_insert_nodes(std::span<const Node> nodes, storage::BatchIds ids) const {
    if (nodes.empty()) return {};
    const auto writers = TRY(lock_writers(*this));
    TRY(run_write(*this, [&](GraphWrite& w) { return storage::batch_insert_nodes(w, nodes, ids); }, Writers::Held));
    VLOG_DEBUG("vetchdb::storage", "Batch inserted {} nodes", nodes.size());
    return {};
}

DbResult<void> Graph::batch_insert_edges(std::span<const Edge> edges, storage::BatchIds ids) const {
    if (edges.empty()) return {};
    const auto writers = TRY(lock_writers(*this));
    TRY(run_write(*this, [&](GraphWrite& w) { return storage::batch_insert_edges(w, edges, ids); }, Writers::Held));
    VLOG_DEBUG("vetchdb::storage", "Batch inserted {} edges (+ adjacency v2) atomically", edges.size());
    return {};
}

// ---- property indexing ----------------------------------------------------------------------

DbResult<void> Graph::index_node_properties(const Node& node) const {
    return run_write(*this, [&](GraphWrite& w) { return storage::index_node_properties(w, node); });
}

DbResult<void> Graph::unindex_node_properties(std::string_view label,
                                              std::span<const std::pair<std::string, PropertyValue>> properties,
                                              const Uuid& node_id) const {
    PropertyMap map;
    for (const auto& [name, value] : properties) map.insert_or_assign(name, value);
    return run_write(*this, [&](GraphWrite& w) { return storage::unindex_node_properties(w, label, map, node_id); });
}

DbResult<void> Graph::unindex_stale_properties(const Node& node) const {
    return run_write(*this, [&](GraphWrite& w) { return storage::unindex_stale_properties(w, node); });
}

// ---- reads ----------------------------------------------------------------------------------

DbResult<std::vector<Edge>> Graph::get_outgoing_edges(const Uuid& node_id) const {
    return load_edges(*this, (*this)->out_adjacency, node_id);
}

DbResult<std::vector<Edge>> Graph::get_incoming_edges(const Uuid& node_id) const {
    return load_edges(*this, (*this)->in_adjacency, node_id);
}

DbResult<std::vector<Node>> Graph::get_nodes_by_label(std::string_view label) const {
    return (*this)->storage->get_nodes_with_label(label);
}

DbResult<Node> Graph::find_node_by_property(std::string_view property, std::string_view value) const {
    auto ids = TRY((*this)->storage->lookup_property_index(property, PropertyValue::string(std::string(value))));
    if (ids.empty()) return base::fail(DbError::node_not_found(fmt::format("with property {}={}", property, value)));
    return (*this)->storage->get_node(ids.front());
}

DbResult<void> Graph::add_node_embedding(const Uuid& node_id, std::vector<float> vector, std::string_view model) const {
    {
        // Among the writers: a deletion of the node (which removes its embeddings) lands wholly
        // before the lookup, which then refuses, or after the vector is stored, which it then
        // removes. Between the two it would leave the vector of a node that no longer exists.
        const auto writers = TRY(lock_writers(*this));
        if (!TRY((*this)->storage->entities().contains_key(storage::node_key(node_id))))
            return base::fail(DbError::node_not_found(node_id.to_string()));
        TRY((*this)->storage->put_node_embedding(Embedding::make(node_id, std::move(vector), std::string(model))));
    }
    (*this)->vector_indexes.remove(model);
    return flush_direct_writes();
}

DbResult<void> Graph::add_edge_embedding(const Uuid& edge_id, std::vector<float> vector, std::string_view model) const {
    {
        // Among the writers, as above: a deletion of the edge (which removes its vectors, also
        // when the edge goes with one of its nodes) lands wholly before the lookup or after the
        // vector is stored. No vector-index cache holds edge vectors.
        const auto writers = TRY(lock_writers(*this));
        // The record is read only to learn that the edge exists; a storage or decoding fault is
        // reported as itself, not as an absent edge.
        auto edge = (*this)->storage->get_edge(edge_id);
        if (!edge) {
            if (edge.error().kind() == DbErrorKind::EdgeNotFound)
                return base::fail(DbError::edge_not_found(edge_id.to_string()));
            return base::fail(std::move(edge.error()));
        }
        TRY((*this)->storage->put_edge_embedding(EdgeEmbedding{edge_id, std::move(vector), std::string(model), 1}));
    }
    return flush_direct_writes();
}

DbResult<Embedding> Graph::get_node_embedding(const Uuid& node_id, std::string_view model) const {
    return (*this)->storage->get_node_embedding(node_id, model);
}

DbResult<std::uint64_t> Graph::node_count() const {
    auto counts = TRY((*this)->storage->record_counts());
    return counts.nodes;
}

// ---- schema ---------------------------------------------------------------------------------

DbResult<SchemaData> Graph::schema() const {
    auto* schema = schema_of(*this);
    if (!schema) return base::fail(no_schema());
    return schema->snapshot(*(*this)->storage);
}

DbResult<void> Graph::rebuild_schema() const {
    auto* schema = schema_of(*this);
    if (!schema) return base::fail(no_schema());
    return schema->rebuild(*(*this)->storage);
}

DbResult<std::vector<std::string>> Graph::get_label_properties(std::string_view label) const {
    auto* schema = schema_of(*this);
    if (!schema) return base::fail(no_schema());
    return schema->label_properties(*(*this)->storage, label);
}

DbResult<PlannerStats> Graph::get_stats() const {
    auto* schema = schema_of(*this);
    if (!schema) return base::fail(no_schema());
    return schema->stats(*(*this)->storage);
}

}  // namespace vetchdb
