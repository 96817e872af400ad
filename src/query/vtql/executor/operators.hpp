// The pull-driven operators of FIND and of one-hop patterns: a node scan reading storage in
// batches, filters on nodes and on matches, a traversal from nodes to matches, and projections
// to rows.
//
// Every operator is a RecordStream: `next()` yields an item, the end (an empty optional) or a
// DbError. An operator owns its input and asks it for an item only when its own consumer asks,
// so a consumer that stops pulling also stops the storage reads. After the end, further calls
// yield the end again. A failed storage read yields its error and changes nothing: the next call
// retries it. Dropping an operator drops its whole input chain; nothing needs closing.
//
// Thread safety: a chain belongs to one query and is pulled by one thread; calls never overlap.
// The operators take no locks of their own; the graph's reads take theirs for the read only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/result.hpp"
#include "graph/graph.hpp"
#include "query/vtql/executor/context.hpp"
#include "query/vtql/executor/reads.hpp"
#include "query/vtql/executor/result.hpp"
#include "query/vtql/executor/where_eval.hpp"
#include "query/vtql/parser/ast.hpp"
#include "query/vtql/parser/expression.hpp"

namespace vetchdb::query::vtql::executor {

// True when `have` holds every entry of `required` with an equal value: a pattern's property map
// as a filter (Int 30 and Float 30.0 differ).
bool has_all_properties(const PropertyMap& have, const PropertyMap& required);

using parser::Direction;

// One pull: an item, the end (nullopt) or an error.
template <class T>
using Pull = base::Result<std::optional<T>, DbError>;

template <class T>
class RecordStream {
public:
    virtual ~RecordStream() = default;
    virtual Pull<T> next() = 0;
    // The next item lent to the caller until its next call on this stream: what a consumer that
    // only reads an item (and copies what it keeps) pulls. A stream that decodes into a reused
    // buffer lends that buffer, so such a pull allocates nothing per item; by default the item
    // of next() is held here. A consumer uses one of the two pulls throughout.
    virtual Pull<const T*> next_view() {
        std::optional<T> item = TRY(next());
        if (!item) return std::optional<const T*>();
        lent_ = std::move(item);
        return std::optional<const T*>(&*lent_);
    }

private:
    std::optional<T> lent_;
};

using NodeStream = std::unique_ptr<RecordStream<Node>>;
using MatchStream = std::unique_ptr<RecordStream<PatternMatch>>;
using RowStream = std::unique_ptr<RecordStream<Row>>;

inline constexpr std::size_t kScanBatchSize = 512;

// Property values a node must hold (name, value; equal as PropertyValue's ==) for the filters
// after its scan to keep it without evaluating anything else: a pattern's property map, an
// equality that WHERE tests first.
using RequiredValues = std::vector<std::pair<std::string, PropertyValue>>;

// The first `keep` entries of a stream in the order of `keys` (each a property name, true for
// descending; a missing value orders last, or first when descending), as the rows of ORDER BY ..
// LIMIT are kept: an entry later than every kept one enters only with a strictly better key, so
// equal keys keep the earlier entry. Holds copies of the key values of at most `keep` entries.
class FirstByKeys {
public:
    FirstByKeys(std::vector<std::pair<std::string, bool>> keys, std::size_t keep);
    const std::vector<std::pair<std::string, bool>>& keys() const { return keys_; }
    std::size_t keep() const { return keep_; }
    // Whether an entry with these key values (one per key, in key order) would enter now.
    bool would_enter(const std::vector<const PropertyValue*>& values) const;
    bool would_enter(const std::vector<std::optional<PropertyValue>>& values) const;
    // The entry enters (the last kept leaves when there are `keep`).
    void enter(std::vector<std::optional<PropertyValue>> values);
    // The key values of the last kept entry in key order once `keep` entries are kept (an
    // entry enters only when it orders strictly before them); none before.
    const std::vector<std::optional<PropertyValue>>* last_kept() const {
        return keep_ > 0 && kept_.size() >= keep_ ? &kept_.front().values : nullptr;
    }

private:
    struct Kept {
        std::vector<std::optional<PropertyValue>> values;
        std::uint64_t sequence = 0;
    };
    // would_enter over `value(k)`, the k-th key's value (null when missing).
    template <class Value>
    bool would_enter_with(const Value& value) const;
    std::vector<std::pair<std::string, bool>> keys_;
    std::size_t keep_;
    std::vector<Kept> kept_;  // a heap whose front is the last of the kept in key order
    std::uint64_t sequence_ = 0;
};

// Nodes of one label (every node without label) in storage key order, decoding only the
// selected properties. Two sources:
//   - batches of a ScanBatchFn (the test seam), `batch_size` at a time: the next batch is read
//     only when the buffer is empty and an item is asked for; a short or empty batch ends the
//     scan. Holds at most one batch.
//   - the node tree of a storage, read by one range scan that stays open while the stream is
//     pulled; each record is decoded into one reused Node (next_view lends it, next moves it
//     out). A failed read drops the scan; the next call opens it again after the last node
//     handed out. With `required` values, a record is first decoded with only their names,
//     and a node lacking one of them is passed over before the rest of the selection is
//     decoded (the filters after the scan would drop it; a damaged value of a property only
//     the rest selects then goes unnoticed, as for properties not selected). A record whose
//     bytes do not contain a required text at all is passed over before any decoding (damage
//     anywhere in it then goes unnoticed likewise).
//     With `whole` (the consumer pulls every node) and required values or top keys (below), a
//     tree of many nodes is read at the first pull in parts, ranges of the first id byte, on
//     tasks of the runtime's blocking pool, into a list of the nodes kept, handed out in key
//     order; when a part fails, the pull fails with the first error in key order (the one the
//     one scan would meet) and nothing of the parts is kept (a later pull reads the tree with
//     the one scan above).
class NodeScan final : public RecordStream<Node> {
public:
    NodeScan(ScanBatchFn read_batch, std::optional<std::string> label, std::size_t batch_size = kScanBatchSize);
    NodeScan(std::shared_ptr<const storage::Storage> storage, std::optional<std::string> label,
             PropertySelection selection, RequiredValues required = {}, bool whole = false);
    Pull<Node> next() override;
    Pull<const Node*> next_view() override;

    // The stored nodes from which a whole scan is read in parts.
    static constexpr std::uint64_t kPartedScanNodes = 16384;

    // Lets the scan pass over a node that a NodeTopGate with these keys, right over the scan,
    // would drop: a record of the usual form is first read for its values of the keys, and
    // decoded only when it would now be among the `keep` first of the nodes the scan handed
    // out (a later node enters only with a strictly better key). Read in parts (see above),
    // each part keeps its own first nodes.
    void set_top_keys(std::vector<std::pair<std::string, bool>> keys, std::size_t keep);

    // What the scan reads, while it has handed out nothing and passes over nothing but nodes of
    // another label (a scan of storage without required values or top keys): the storage, the
    // label and the selection each node is decoded with. A reader of the whole tree that decodes
    // the records as the scan would, in key order, sees the nodes the scan would hand out.
    struct Source {
        const storage::Storage* storage;
        const std::optional<std::string>* label;
        const PropertySelection* selection;
    };
    std::optional<Source> untouched_source() const;

private:
    // The next node of the storage scan, decoded into scratch_; false at the end.
    DbResult<bool> read_record();
    // One record's tests and decoding: true with the node in `out`; false when passed over
    // (`passed` then holds its id when it was read).
    // With `top`, the key test of set_top_keys on its first nodes (a node handed out joins them).
    struct TopKeys;
    DbResult<bool> accept(storage::ByteView value, Node& out, Node& early,
                          std::vector<std::optional<PropertyValue>>& values, std::optional<Uuid>& passed,
                          TopKeys* top) const;
    // Reads the kept nodes of the whole tree in parts into prefilled_; false when the tree is
    // too small to be read in parts.
    DbResult<bool> prefill();

    ScanBatchFn read_batch_;
    std::vector<Node> buffer_;  // the current batch; nodes before next_ were handed out
    std::size_t next_ = 0;
    std::optional<std::string> label_;
    std::optional<std::string> cursor_;
    std::size_t batch_size_ = kScanBatchSize;
    bool exhausted_ = false;

    std::shared_ptr<const storage::Storage> storage_;  // the storage source when set
    PropertySelection selection_;
    std::unique_ptr<storage::KvIter> records_;
    std::optional<Uuid> last_;  // the last node decoded (where a reopened scan resumes)
    Node scratch_;
    RequiredValues required_;
    PropertySelection required_selection_;  // the names of required_
    std::vector<std::string> required_names_;  // each once, sorted
    std::vector<std::optional<PropertyValue>> required_values_;  // a record's, per name
    std::vector<std::size_t> required_slot_;                     // per required_ entry
    Node early_;  // a record of an unusual form decoded with required_selection_
    // The non-empty texts among the required values: a String value is stored as its raw
    // bytes (str or bin), so a record whose bytes lack one of them cannot hold it.
    std::vector<std::string> required_texts_;
    bool whole_ = false;
    bool prefill_tried_ = false;
    std::optional<std::vector<Node>> prefilled_;  // the nodes read in parts, when they were
    std::size_t prefilled_next_ = 0;
    std::vector<std::pair<std::string, bool>> top_keys_;
    std::vector<std::string> top_names_;
    std::size_t top_keep_ = 0;
    std::shared_ptr<TopKeys> top_;  // the one scan's first nodes, when set_top_keys was called
};

// Builds a NodeScan over the context's scan source (the test seam when set, else the graph's
// storage), decoding only the selected properties of each node; over storage, nodes lacking a
// `required` value are passed over early (the test seam hands them on to the filters).
// With `whole`, the consumer pulls every node (see NodeScan).
NodeStream node_scan_stream(const ExecutorContext& context, std::optional<std::string> label,
                            PropertySelection selection = PropertySelection::all(), RequiredValues required = {},
                            bool whole = false);

// Nodes of a list already read (an index fetch, a time-travel read), in list order.
class NodeList final : public RecordStream<Node> {
public:
    explicit NodeList(std::vector<Node> nodes) : nodes_(std::move(nodes)) {}
    Pull<Node> next() override;

private:
    std::vector<Node> nodes_;
    std::size_t next_ = 0;
};

// Nodes whose id is in `ids` (an empty set lets none through).
class IdFilter final : public RecordStream<Node> {
public:
    IdFilter(NodeStream input, std::unordered_set<Uuid> ids) : input_(std::move(input)), ids_(std::move(ids)) {}
    Pull<Node> next() override;
    Pull<const Node*> next_view() override;

private:
    NodeStream input_;
    std::unordered_set<Uuid> ids_;
};

// Nodes holding every (name, value) of `properties` with an equal value (Int 2 != Float 2.0).
class NodePropertyFilter final : public RecordStream<Node> {
public:
    NodePropertyFilter(NodeStream input, PropertyMap properties)
        : input_(std::move(input)), properties_(std::move(properties)) {}
    Pull<Node> next() override;
    Pull<const Node*> next_view() override;

private:
    NodeStream input_;
    PropertyMap properties_;
};

// Nodes on which the WHERE condition holds under `variable`. An evaluation error drops the node
// and is yielded; the next call goes on with the next node. The context must outlive the filter.
class WhereFilter final : public RecordStream<Node> {
public:
    WhereFilter(NodeStream input, std::shared_ptr<const Expression> condition, std::string variable,
                ExecutorContext& context)
        : input_(std::move(input)), condition_(std::move(condition)), variable_(std::move(variable)), context_(context) {}
    Pull<Node> next() override;
    Pull<const Node*> next_view() override;

private:
    NodeStream input_;
    std::shared_ptr<const Expression> condition_;
    std::string variable_;
    ExecutorContext& context_;
};

// Lets a node through only when it would be among the `keep` first of the nodes seen so far in
// the order of the keys (each a property name, true for descending; a missing value orders
// last, or first when descending; equal keys keep the earlier node), as the rows of ORDER BY ..
// LIMIT are kept: the rows built from the nodes it lets through keep the same first rows, and
// the others are never built. Holds copies of the key values of at most `keep` nodes. Right
// over a storage NodeScan, it gives the scan its keys (NodeScan::set_top_keys), so a node it
// would drop is passed over before the rest of its record is decoded.
class NodeTopGate final : public RecordStream<Node> {
public:
    NodeTopGate(NodeStream input, std::vector<std::pair<std::string, bool>> keys, std::size_t keep);
    Pull<Node> next() override;
    Pull<const Node*> next_view() override;

private:
    NodeStream input_;
    FirstByKeys first_;
    std::vector<const PropertyValue*> candidate_;
};

// One row per node with the given column texts as keys: "v" or "v.id" the id text, "v.label"
// the label, "v.p" the property (no key when absent); "v.*" (all(v)) every property as "v.p" with
// "v.label" and "v.id", as the node-binding row has them; any other text (another variable,
// more parts) gives no key. Each computed column holds its expression's value on the node
// under `variable` (no key when the expression has none).
class NodeProjection final : public RecordStream<Row> {
public:
    NodeProjection(NodeStream input, std::string variable, std::vector<std::string> columns,
                   std::vector<std::pair<std::string, Expression>> computed = {});
    Pull<Row> next() override;

private:
    // A column that gives a key: its text, the member it reads ("" for the bare variable) and its
    // slot in the rows' layout.
    struct Column {
        std::string key;
        std::string member;
        bool all = false;  // "v.*"
        std::size_t slot = 0;
    };
    std::string variable_;
    NodeStream input_;
    std::vector<Column> columns_;  // parsed once; columns that give no key are left out
    std::vector<std::pair<std::string, Expression>> computed_;
    std::vector<std::size_t> computed_slots_;
    bool any_all_ = false;
    // Every row starts on this layout (keys, then computed columns); all(v) adds names per row.
    std::shared_ptr<RowLayout> layout_;
};

// The node-binding row of each node: "v.p" for every property, then "v.label" and "v.id" (which
// replace properties of those names).
class NodeBindingProjection final : public RecordStream<Row> {
public:
    NodeBindingProjection(NodeStream input, std::string variable)
        : input_(std::move(input)), variable_(std::move(variable)) {}
    Pull<Row> next() override;

private:
    NodeStream input_;
    std::string variable_;
};

// The node-binding row of one node (shared with the index road).
Row node_binding_row(const Node& node, std::string_view variable);

// Matches of each input node with its neighbours along the relationship's direction: outgoing
// edges (neighbour = target), incoming edges (neighbour = source), or both (outgoing first). The
// match's source is the input node, its target the neighbour. A node's edges come from one range
// scan of the adjacency tree (of the edge type's id when the type is given), in key order (type
// id, neighbour, edge id); the edge record is read only when `edge_selection` is given (else the
// match's edge holds what the adjacency gives: id, ends and type, no properties), and each
// neighbour is read once per stream with `target_selection` (NodeCache). The adjacency of one
// source after another is read by one scan per direction (AdjacencyCursor). Filters, in order: edge
// type (exact), edge properties, the neighbour's label and properties; an edge whose record is
// gone, or whose neighbour cannot be read, is skipped. Matches come grouped by input node, never
// deduplicated.
// A long traversal that reads named edge properties (more point reads of edge records than an
// eighth of the stored edges, at least 4096, with at most kMaxEdgeTableEdges edges stored)
// then reads those properties of every edge by one scan of the edge tree into a table and
// answers later matches from it (an edge the table lacks, written after the scan, is still read
// by itself). The table holds one optional value per selected name and edge. A traversal that
// reads every match (Spec::reads_every_match) reads that table before its first match, and
// every stored node (with `target_selection`, at most kMaxEdgeTableEdges of them) into a node
// table that answers the neighbours; a node missing from it goes to the NodeCache. Any other
// traversal reads that node table once its neighbours have taken more point reads than an
// eighth of the stored nodes, at least kTargetTableReads.
class TraverseStream final : public RecordStream<PatternMatch> {
public:
    struct Spec {
        Direction direction = Direction::Outgoing;
        std::optional<std::string> edge_type;
        std::optional<std::string> target_label;
        PropertyMap target_properties;
        PropertyMap edge_properties;
        // What the consumers read of the neighbour and of the edge record (none: not read; then
        // edge_properties must be empty).
        PropertySelection target_selection = PropertySelection::all();
        std::optional<PropertySelection> edge_selection = PropertySelection::all();
        // The consumer reads every match of every source (an aggregation over all nodes of a
        // label): the edge table and the target table are then read before the first match
        // instead of after the point-read budget.
        bool reads_every_match = false;
        // The consumers or the filters read the neighbour's record (anything beyond its id): its
        // table entry's memory is then fetched ahead with the source's other entries.
        bool reads_target = true;
        // A comparison of an edge property with a literal that the match filter tests first
        // (false without the property): a match failing it is dropped before its neighbour is
        // looked up (the filter would drop it without evaluating anything else).
        struct EdgeTest {
            std::string name;
            parser::BinaryOperator op = parser::BinaryOperator::Eq;
            PropertyValue literal;
            bool literal_left = false;  // `literal op r.name`
        };
        std::optional<EdgeTest> edge_test;
    };
    TraverseStream(NodeStream input, Graph graph, Spec spec);
    Pull<PatternMatch> next() override;
    // Lends one match buffer whose edge and property entries are reused from match to match.
    Pull<const PatternMatch*> next_view() override;

private:
    // The next match into scratch_; false at the end.
    DbResult<bool> advance();
    // Where an entry's edge and neighbour stand in the tables, looked up before its match.
    static constexpr std::uint32_t kNoSlot = UINT32_MAX;
    struct Resolved {
        bool dropped = false;       // the edge table's values fail the edge test
        bool edge_known = false;    // edge_slot is the edge table's answer (it existed then)
        bool target_known = false;  // target_slot is the node table's answer
        std::uint32_t edge_slot = kNoSlot;
        std::uint32_t target_slot = kNoSlot;
    };
    // The match of one adjacency entry of the current source into scratch_; false when a filter
    // drops it. `resolved`: its table slots when looked up ahead.
    DbResult<bool> match_of(const AdjacencyEntry& entry, bool outgoing, const Resolved* resolved);
    // Looks up the table slots of every pending entry (resolved_), with their memory prefetched.
    void resolve_pending();
    DbResult<const std::string*> type_name(std::uint32_t type_id);
    // The edge test on the edge's value of its property (none: not present).
    bool passes_edge_test(const PropertyValue* value) const;
    // Counts one point read of an edge record and builds the edge table once they are many.
    DbResult<void> count_edge_read();
    DbResult<void> load_edge_table();
    // Reads every stored node (with the target selection) into target_table_; a failed scan
    // leaves the table out (the node cache answers).
    void load_target_table();

    struct EdgeTable {
        IdMap<std::uint32_t> first_slot;  // by edge id
        std::vector<std::optional<PropertyValue>> values;  // one per selected name and edge
    };
    // Every node stored when the table was read, by the id of its key; a node missing from it
    // (written later, or not decodable) goes to the node cache. A node of another label than
    // the target's, or failing the target's property map, is kept as kFailsTarget, without its
    // record: its matches are dropped without testing it again.
    static constexpr std::uint32_t kFailsTarget = UINT32_MAX - 1;
    struct TargetTable {
        std::shared_ptr<const std::vector<Node>> nodes;  // owns what the matches point at
        IdMap<std::uint32_t> slot;
    };

    NodeStream input_;
    Graph graph_;
    Spec spec_;
    NodeCache targets_;
    std::optional<AdjacencyCursor> outgoing_;  // opened by the first source
    std::optional<AdjacencyCursor> incoming_;
    std::shared_ptr<const Node> current_source_;  // shared by the matches of one source
    std::shared_ptr<Node> source_buffer_;         // what current_source_ points at, reused
    std::vector<AdjacencyEntry> pending_;
    std::vector<Resolved> resolved_;  // per pending entry, when the tables were there
    std::size_t outgoing_count_ = 0;  // the first entries of pending_ are outgoing
    std::size_t next_entry_ = 0;
    bool type_checked_ = false;
    std::optional<std::uint32_t> type_id_;  // of spec_.edge_type, once checked
    std::optional<std::pair<std::uint32_t, std::string>> last_type_;
    std::uint64_t edge_reads_ = 0;
    std::optional<std::uint64_t> edge_table_after_;  // point reads before the table is built
    std::optional<EdgeTable> edge_table_;
    std::optional<TargetTable> target_table_;
    // The neighbours' point reads after which the node table is read (UINT64_MAX: never, or
    // read already): an eighth of the stored nodes, at least kTargetTableReads.
    static constexpr std::uint64_t kTargetTableReads = 1024;
    std::uint64_t target_table_after_ = UINT64_MAX;
    std::uint32_t edge_test_column_ = kNoSlot;  // the edge test's name among the table's values
    PatternMatch scratch_;  // the match being built; lent by next_view
};

inline constexpr std::uint64_t kMaxEdgeTableEdges = 2'000'000;

// The matches of a whole traversal read edge first, for a consumer to whom their order means
// nothing (counts folded per group): every stored edge once, by one scan of the edge tree
// (its record holds the ends, the type and the properties), with the input nodes read whole
// into a table by id before the first match (the matches' sources) and every stored node
// (with `target_selection`) into a table answering the neighbours (a node missing from it goes
// to the node cache). It keeps exactly the matches TraverseStream keeps for the same input
// and spec, each once, in edge id order instead of grouped by source: the edge type (exact),
// a source among the input nodes at the edge's tail (outgoing) or head (incoming), the edge
// properties and the edge test, the neighbour's label and properties. One direction only (not
// Bidirectional), and `edge_selection` given. What it saves over TraverseStream on such a
// traversal: the adjacency scan and the edge table by id, which are as large as the edges.
class EdgeScanStream final : public RecordStream<PatternMatch> {
public:
    EdgeScanStream(NodeStream input, Graph graph, TraverseStream::Spec spec);
    Pull<PatternMatch> next() override;
    // Lends one match buffer whose edge and property entries are reused from match to match.
    Pull<const PatternMatch*> next_view() override;

private:
    // The next match into scratch_; false at the end.
    DbResult<bool> advance();
    // Reads edges into batch_ until it holds kEdgeBatch that pass the edge's own filters (type,
    // properties, edge test) or the tree ends (edges_ reset), with their sources' and
    // neighbours' table entries fetched ahead; a failed read keeps the edges read before it.
    DbResult<void> fill_batch();
    // The input nodes into sources_, and every stored node into targets_ (left out when the
    // scan fails or they are too many: the node cache answers); ends the stream instead when
    // the edge type was never stored.
    DbResult<void> load_tables();

    // Nodes by the id of their record, owning what the matches point at.
    struct NodeTable {
        std::shared_ptr<std::vector<Node>> nodes = std::make_shared<std::vector<Node>>();
        IdMap<std::uint32_t> slot;
    };

    NodeStream input_;
    Graph graph_;
    TraverseStream::Spec spec_;
    NodeCache target_cache_;
    bool loaded_ = false;
    NodeTable sources_;
    std::optional<NodeTable> targets_;
    std::unique_ptr<storage::KvIter> edges_;  // opened once the tables are read; reset at its end
    static constexpr std::size_t kEdgeBatch = 32;
    std::vector<Edge> batch_;  // batch_[batch_next_, batch_size_) still to be matched
    std::size_t batch_size_ = 0;
    std::size_t batch_next_ = 0;
    // The source's and the neighbour's table slots of each batch entry (kNoSlot: not in the
    // table), looked up for batch_[0, resolved_).
    static constexpr std::uint32_t kNoSlot = UINT32_MAX;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> slots_;
    std::size_t resolved_ = 0;
    bool exhausted_ = false;
    PatternMatch scratch_;
};

// The comparison of an edge property with a literal when a one-hop WHERE is nothing else (as
// TraverseStream::Spec::EdgeTest; `r.w > 50`, `5 > r.w`), or none.
std::optional<TraverseStream::Spec::EdgeTest> sole_edge_test(const Expression& condition,
                                                             const std::string& source_variable,
                                                             const std::string& target_variable);

// The edges of a node along a direction (outgoing, incoming, or outgoing then incoming).
DbResult<std::vector<Edge>> load_neighbours(const Graph& graph, const Uuid& node, Direction direction);

// Matches on which the condition holds (errors are yielded like WhereFilter's).
class RowFilter final : public RecordStream<PatternMatch> {
public:
    RowFilter(MatchStream input, std::shared_ptr<const Expression> condition, std::string source_variable,
              std::string target_variable, ExecutorContext& context)
        : input_(std::move(input)), condition_(std::move(condition)), source_variable_(std::move(source_variable)),
          target_variable_(std::move(target_variable)), context_(context) {}
    Pull<PatternMatch> next() override;
    Pull<const PatternMatch*> next_view() override;

private:
    MatchStream input_;
    std::shared_ptr<const Expression> condition_;
    std::string source_variable_;
    std::string target_variable_;
    ExecutorContext& context_;
};

// One row per match from the column texts ("*", "v", "v.*", "v.m" for the source, target and
// relationship variables), and each computed column's value on the match (no key without one).
class PatternRowStream final : public RecordStream<Row> {
public:
    PatternRowStream(MatchStream input, std::string source_variable, std::string target_variable,
                     std::vector<std::string> columns, std::optional<std::string> edge_variable,
                     std::vector<std::pair<std::string, Expression>> computed = {});
    Pull<Row> next() override;

private:
    // A column text parsed once: what it reads of which element, and its slot in the layout
    // (the wildcards add names per row instead).
    enum class Element : std::uint8_t { Source, Target, Edge, None };
    enum class Reads : std::uint8_t { Everything, Id, All, Member };
    struct Column {
        Reads reads = Reads::Member;
        Element element = Element::None;
        std::string member;
        std::size_t slot = 0;
    };
    Element element_of(std::string_view variable) const;

    MatchStream input_;
    std::string source_variable_;
    std::string target_variable_;
    std::optional<std::string> edge_variable_;
    std::vector<Column> columns_;
    std::vector<std::pair<std::string, Expression>> computed_;  // expression columns, per match
    std::vector<std::size_t> computed_slots_;
    std::shared_ptr<RowLayout> layout_;
};

// Every match of (source_label)-[edge_type]->(target_label) along `direction`, or the first
// error (never a partial list). The matching step of UPDATE and DELETE.
DbResult<std::vector<PatternMatch>> match_pattern(const ExecutorContext& context,
                                                  std::optional<std::string> source_label,
                                                  std::optional<std::string> edge_type,
                                                  std::optional<std::string> target_label,
                                                  Direction direction = Direction::Outgoing);

// The matches of a node-relationship-node pattern over `sources` (the first node's scan with
// its property map applied): the traversal along the arrow with the type, the edge's and the
// target's property maps and the target's label, then the WHERE condition when given.
// With `reads`, the neighbours and edge records are decoded only as far as the query reads them
// (the edge record not at all when nothing but its id, ends and type is read); without, whole.
// `reads_every_match` as in TraverseStream::Spec. With `any_order` too (the consumer's result
// does not depend on the order of the matches) a traversal along one direction that reads edge
// properties streams edge first (EdgeScanStream) while the stored nodes fit its tables.
MatchStream one_hop_stream(ExecutorContext& context, const parser::Pattern& pattern, NodeStream sources,
                           std::shared_ptr<const Expression> condition, const std::string& source_variable,
                           const std::string& target_variable, const QueryReads* reads = nullptr,
                           bool reads_every_match = false, bool any_order = false);

// Pulls a stream to its end (the first error ends it, and nothing collected is returned).
template <class T>
base::Result<std::vector<T>, DbError> collect(RecordStream<T>& stream) {
    std::vector<T> items;
    for (;;) {
        std::optional<T> item = TRY(stream.next());
        if (!item) return items;
        items.push_back(std::move(*item));
    }
}

// Pulls a stream, skipping the first `offset` items and keeping at most `limit`: the stream is
// not pulled again once `limit` items are kept.
template <class T>
base::Result<std::vector<T>, DbError> collect_limited(RecordStream<T>& stream, std::uint64_t offset,
                                                      std::uint64_t limit = UINT64_MAX) {
    std::vector<T> items;
    while (items.size() < limit) {
        std::optional<T> item = TRY(stream.next());
        if (!item) break;
        if (offset > 0) {
            --offset;
            continue;
        }
        items.push_back(std::move(*item));
    }
    return items;
}

}  // namespace vetchdb::query::vtql::executor
