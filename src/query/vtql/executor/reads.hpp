// The record reads of FIND's scan and one-hop roads, cut to what the query reads:
//   - which properties of the records bound to each variable the query can read (QueryReads),
//     so that scans and traversals decode only those (records::PropertySelection);
//   - the node scan batch that decodes only the selected properties (the default scan reader);
//   - the adjacency of one node, read from the adjacency tree with one range scan (edge ids, the
//     other ends and the type ids, without reading an edge record);
//   - NodeCache: the neighbours a traversal reads, each read from storage once per query.
//
// Reads are not a snapshot: records written meanwhile may or may not be seen, as with every read
// of a statement. Not thread-safe per object; one statement, one thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "base/result.hpp"
#include "graph/graph.hpp"
#include "query/vtql/parser/ast.hpp"
#include "storage/keys.hpp"
#include "storage/storage.hpp"

namespace vetchdb::query::vtql::executor {

// What a query reads of the records one variable binds.
struct RecordNeeds {
    bool record = false;  // anything beyond the id: a property, the label, the kind
    bool all = false;     // every property
    std::vector<std::string> names;

    PropertySelection selection() const;
    void merge(const RecordNeeds& other);
};

// The reads of every variable of a query, from its projections, WHERE, GROUP BY, HAVING and
// ORDER BY: `v.p` reads the property p (and "id", "label", "type" are read as names
// too, which at worst decodes a property of that name); FIND *, all(v) and v.* read every
// property; instanceof and subclassof read the record (its kind); a call the executor does not
// know reads everything of the variables it names. An EXPORT clause reads everything.
class QueryReads {
public:
    explicit QueryReads(const parser::Query& query);

    // The reads of `variable`, with the names of its pattern element's property map.
    RecordNeeds of(std::string_view variable, const PropertyMap& map = {}) const;
    // The merged reads of every variable other than `known` (what a match's edge may answer),
    // with the names of the relationship element's property map.
    RecordNeeds except(std::span<const std::string> known, const PropertyMap& map = {}) const;

private:
    bool everything_ = false;
    std::map<std::string, RecordNeeds, std::less<>> by_variable_;
};

// A scan of the keys of `tree` that start with `tag` and whose next byte is at least `from`, in
// key order (the caller stops where its range ends).
inline std::unique_ptr<storage::KvIter> range_scan(storage::KvTree& tree, std::uint8_t tag, unsigned from) {
    const std::uint8_t start[2] = {tag, static_cast<std::uint8_t>(from)};
    return from == 0 ? tree.scan_prefix(storage::ByteView(start, 1)) : tree.range(storage::ByteView(start, 2));
}

// Visits the node records whose key's first id byte lies in [from, to) (to 256: every one from
// `from` on), in key order: `visit(key, value)`, or `visit(value)` for a scan that reads no key,
// gives a DbResult<bool>, false to stop; the views hold during the call. For scans that read
// their range to the end and write nothing: the engine's per-step read gate is taken once for the
// scan (KvEngine::hold_reads), and a leaf's records come at a time. A key that is not a node's
// ends the scan.
template <class Visit>
DbResult<void> scan_node_records(const storage::Storage& store, unsigned from, unsigned to, Visit&& visit) {
    constexpr std::uint8_t kNodeTag = 'n';
    constexpr bool kReadsKeys = std::is_invocable_v<Visit&, storage::ByteView, storage::ByteView>;
    const auto hold = store.engine()->hold_reads();
    auto scan = range_scan(store.entities(), kNodeTag, from);
    storage::Bytes joined;  // a key whose leaf keeps a prefix apart from its stored bytes
    while (auto run = scan->next_run()) {
        if (!*run) return base::fail(std::move(*run).error());
        const storage::KvRun& entries = **run;
        const storage::ByteView prefix = entries.prefix;
        // The records of a leaf lie apart in memory, each a miss of its own: the first lines of
        // the ones a few places on are asked for while this one is read.
        constexpr std::size_t kAhead = 4;
        for (std::size_t i = 0; i < std::min(kAhead, entries.values.size()); ++i) __builtin_prefetch(entries.values[i].data());
        for (std::size_t i = 0; i < entries.keys.size(); ++i) {
            if (i + kAhead < entries.values.size()) __builtin_prefetch(entries.values[i + kAhead].data());
            const storage::ByteView stored = entries.keys[i];
            const std::size_t length = prefix.size() + stored.size();
            const auto byte = [&](std::size_t at) { return at < prefix.size() ? prefix[at] : stored[at - prefix.size()]; };
            if (length == 0 || byte(0) != kNodeTag || (to < 256 && length > 1 && byte(1) >= to)) return {};
            if constexpr (kReadsKeys) {
                storage::ByteView key = stored;
                if (!prefix.empty()) {
                    joined.assign(prefix.begin(), prefix.end());
                    joined.insert(joined.end(), stored.begin(), stored.end());
                    key = joined;
                }
                if (!TRY(visit(key, entries.values[i]))) return {};
            } else {
                if (!TRY(visit(entries.values[i]))) return {};
            }
        }
    }
    return {};
}

// Hashing and equality of ids for the executor's tables (they look ids up once per match): the
// plain hash of the two 8-byte halves, enough for the random ids the graph draws, which is all
// the executor meets (base::MixedUuidHash, which also spreads numbered ids, costs up to a fifth
// more per lookup), and an inline comparison of the halves.
using IdHash = std::hash<Uuid>;
struct IdEq {
    bool operator()(const Uuid& x, const Uuid& y) const noexcept {
        std::uint64_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
        std::memcpy(&x0, x.bytes.data(), 8);
        std::memcpy(&x1, x.bytes.data() + 8, 8);
        std::memcpy(&y0, y.bytes.data(), 8);
        std::memcpy(&y1, y.bytes.data() + 8, 8);
        return ((x0 ^ y0) | (x1 ^ y1)) == 0;
    }
};
template <class V>
using IdMap = absl::flat_hash_map<Uuid, V, IdHash, IdEq>;

// One entry of a node's adjacency: the edge, the node at its other end and its type id.
struct AdjacencyEntry {
    Uuid edge;
    Uuid other;
    std::uint32_t type_id = 0;
};

// The adjacency entries of nodes in one direction ('O': edges leaving them, 'I': entering them),
// read by one range scan of the adjacency tree that stays open from node to node: a traversal
// asks for its sources in key order, so each node's entries follow the previous node's, and
// one scan serves them all instead of one scan per node. A node before (or equal to) the
// previous one, or one whose entries lie more than a few dozen entries ahead, reopens the scan
// at the node's entries. A failed read drops the scan (the next call reopens it).
//
// With `changes` (the graph's change counter) given, a commit between two reads reopens the scan
// too: the open scan and its held key were read before that commit, and the node's entries are
// read as they stand when the node is reached, as a scan per node would read them.
class AdjacencyCursor {
public:
    AdjacencyCursor(const storage::Storage& storage, storage::Direction direction,
                    const std::atomic<std::uint64_t>* changes = nullptr)
        : storage_(storage), direction_(direction), changes_(changes) {}
    // Appends the entries of `node` (of the type id `type_id` when given) to `out` in key order
    // (type id, other end, edge id). A malformed key among them fails with the malformed-key
    // error.
    DbResult<void> read(const Uuid& node, std::optional<std::uint32_t> type_id, std::vector<AdjacencyEntry>& out);

private:
    // Opens the scan at the node's entries (of the type when given).
    void open(const Uuid& node, std::optional<std::uint32_t> type_id);
    // Steps the scan: `key` views its next key until the next step; false at the end (the scan
    // is dropped).
    DbResult<bool> step(storage::ByteView& key);

    const storage::Storage& storage_;
    storage::Direction direction_;
    const std::atomic<std::uint64_t>* changes_;
    std::uint64_t seen_changes_ = 0;  // the counter when the scan was opened
    std::unique_ptr<storage::KvIter> scan_;
    std::optional<Uuid> last_node_;  // the node of the previous read on this scan
    storage::Bytes held_;            // a copy of the key past the previous node, not yet handed out
    bool holding_ = false;
};

// The nodes a traversal reads, with the selected properties, each read from storage once per
// cache; a node not stored is remembered as missing. Holds at most `capacity` nodes: when full it
// starts over empty, so memory stays bounded on any graph.
class NodeCache {
public:
    NodeCache(const storage::Storage& storage, PropertySelection selection, std::size_t capacity = 1 << 18)
        : storage_(storage), selection_(std::move(selection)), capacity_(capacity) {}

    // The node, or null when it is not stored; read errors other than absence are returned. The
    // record is shared: it outlives the cache's entry (a full cache drops its entries, not the
    // records held elsewhere).
    DbResult<std::shared_ptr<const Node>> get(const Uuid& id);
    // The point reads of storage made so far (the lookups the cache could not answer).
    std::uint64_t reads() const { return reads_; }

private:
    const storage::Storage& storage_;
    PropertySelection selection_;
    std::size_t capacity_;
    std::uint64_t reads_ = 0;
    // Open addressing with the ids inline: a traversal looks a neighbour up once per match.
    IdMap<std::shared_ptr<const Node>> nodes_;
};

}  // namespace vetchdb::query::vtql::executor
