// The cut record reads of the scan and one-hop roads.
#include "query/vtql/executor/reads.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "query/vtql/executor/classify.hpp"
#include "query/vtql/executor/where_eval.hpp"

namespace vetchdb::query::vtql::executor {

namespace {

using parser::Expression;

// Calls that read no more of a bare-variable argument than its id (their other arguments are
// walked like any expression).
bool reads_only_ids(std::string_view lowered) {
    // Names are matched exactly, so the caller must lower them first. A call missing from this
    // list only costs extra decoding, while one wrongly added would leave properties it needs
    // undecoded.
    static constexpr std::array<std::string_view, 10> names = {
        "count", "sum", "avg", "min", "max", "has_embedding", "embedding_similarity", "knn_nodes", "similar_to", "hybrid"};
    return is_algorithm_name(lowered) || std::find(names.begin(), names.end(), lowered) != names.end();
}

// The byte order of two 17-byte adjacency prefixes (direction, node), as memcmp gives it, in
// three word comparisons (once per adjacency entry read).
int compare_prefix(const std::uint8_t* a, const std::uint8_t* b) {
    if (a[0] != b[0]) return a[0] < b[0] ? -1 : 1;
    // After the direction byte the 16 id bytes are compared as two words, at offsets 1 and 9.
    for (std::size_t at = 1; at < 17; at += 8) {
        std::uint64_t x = 0;
        std::uint64_t y = 0;
        std::memcpy(&x, a + at, 8);
        std::memcpy(&y, b + at, 8);
        // On a little-endian machine the first byte in memory is the lowest of the word, so the
        // swap is needed to get byte order. Bytes 01 00 against 00 01 load as 1 and 256, which
        // would order them the wrong way round.
        if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
    }
    return 0;
}

}  // namespace

PropertySelection RecordNeeds::selection() const {
    return all ? PropertySelection::all() : PropertySelection::only(names);
}

void RecordNeeds::merge(const RecordNeeds& other) {
    record = record || other.record;
    all = all || other.all;
    // Names are appended without removing repeats, so a property read by two variables is listed
    // twice.
    names.insert(names.end(), other.names.begin(), other.names.end());
}

QueryReads::QueryReads(const parser::Query& query) {
    const auto read_all = [this](const std::string& variable) {
        RecordNeeds& needs = by_variable_[variable];
        needs.record = true;
        needs.all = true;
    };
    const auto visit = [&](const Expression& root) {
        walk_expression(root, [&](const Expression& e) {
            if (const auto* access = e.as<Expression::Property>()) {
                if (access->property.empty()) return Walk::Descend;  // the bare variable: its id
                RecordNeeds& needs = by_variable_[access->variable];
                needs.record = true;
                if (access->property == "*") {
                    needs.all = true;
                } else {
                    needs.names.push_back(access->property);
                }
                return Walk::Descend;
            }
            const auto* call = e.as<Expression::FunctionCall>();
            if (call == nullptr) return Walk::Descend;
            const std::string name = ascii_lower(call->name);
            if (reads_only_ids(name)) return Walk::Descend;
            const bool kind_only = name == "instanceof" || name == "subclassof";
            for (const Expression& argument : call->args) {
                const auto* bare = argument.as<Expression::Property>();
                // Only bare variables need handling here; an argument such as v.age is reached by
                // the walk itself and adds just its own name.
                if (bare == nullptr || !bare->property.empty()) continue;
                if (kind_only) {
                    by_variable_[bare->variable].record = true;
                } else {
                    read_all(bare->variable);  // all(v), or a call whose reads are not known here
                }
            }
            return Walk::Descend;
        });
    };

    everything_ = query.export_clause.has_value();
    for (const auto& projection : query.find.projections) {
        // Sets the flag instead of marking variables, since the wildcard also covers pattern
        // variables that no clause names.
        if (std::holds_alternative<parser::ProjectionWildcard>(projection)) everything_ = true;
        if (const auto* all = std::get_if<parser::ProjectionAll>(&projection)) read_all(all->variable);
        if (const auto* expr = std::get_if<parser::ProjectionExpression>(&projection)) visit(expr->expr);
    }
    // A clause that reads properties must be visited, or the records it is evaluated on would lack
    // them.
    if (query.filter) visit(query.filter->condition);
    if (query.group_by) {
        for (const Expression& grouped : query.group_by->expressions) visit(grouped);
    }
    if (query.having) visit(query.having->condition);
    if (query.order_by) {
        for (const auto& item : query.order_by->items) visit(item.expression);
    }
}

namespace {

void add_map(RecordNeeds& needs, const PropertyMap& map) {
    // An empty map must not ask for the record, or a variable used only by its id would cost a
    // record read.
    if (map.empty()) return;
    needs.record = true;
    for (const auto& [name, value] : map) needs.names.push_back(name);
}

}  // namespace

RecordNeeds QueryReads::of(std::string_view variable, const PropertyMap& map) const {
    RecordNeeds needs;
    // A variable with no entry keeps the defaults, meaning that its id is enough.
    if (const auto it = by_variable_.find(variable); it != by_variable_.end()) needs = it->second;
    add_map(needs, map);
    if (everything_) {
        needs.record = true;
        needs.all = true;
    }
    return needs;
}

RecordNeeds QueryReads::except(std::span<const std::string> known, const PropertyMap& map) const {
    RecordNeeds needs;
    add_map(needs, map);
    for (const auto& [variable, reads] : by_variable_) {
        // With known = {a} and a query reading a.name and r.since, only since is merged.
        if (std::find(known.begin(), known.end(), variable) == known.end()) needs.merge(reads);
    }
    if (everything_) {
        needs.record = true;
        needs.all = true;
    }
    return needs;
}

void AdjacencyCursor::open(const Uuid& node, std::optional<std::uint32_t> type_id) {
    // The start key is 17 bytes, or 21 with the type id appended. It is only a lower bound, so
    // read() itself has to notice where the node's entries end.
    storage::Bytes start = storage::adjacency_prefix(direction_, node);
    if (type_id) storage::append_be(start, *type_id, 4);
    // Loaded before the scan opens: a commit falling between the two then causes one needless
    // reopening at the next read, where the other order would let it go unnoticed.
    if (changes_) seen_changes_ = changes_->load(std::memory_order_acquire);
    scan_ = storage_.adjacency().range(start);
    // A held key came from the scan just replaced and must not be handed out with the new one.
    holding_ = false;
}

DbResult<bool> AdjacencyCursor::step(storage::ByteView& key) {
    auto item = scan_->next_view();  // lent until the next step: copied only when held
    if (!item) {
        scan_.reset();
        return false;
    }
    if (!*item) {
        scan_.reset();
        return base::fail(std::move(*item).error());
    }
    key = (*item)->first;
    return true;
}

DbResult<void> AdjacencyCursor::read(const Uuid& node, std::optional<std::uint32_t> type_id,
                                     std::vector<AdjacencyEntry>& out) {
    // 'O'|'I' + node(16) + type id (u32 BE) + other(16) + edge(16).
    constexpr std::size_t kPrefixLen = 17;
    constexpr int kMaxSkipped = 32;  // entries of nodes not asked for, stepped over before reopening
    const storage::Bytes prefix = storage::adjacency_prefix(direction_, node);
    const bool changed = changes_ && changes_->load(std::memory_order_acquire) != seen_changes_;
    // The scan only moves forward, so it can serve this node only if the node orders strictly
    // after the last one, whose entries are already consumed. Asking for the same node twice
    // therefore reopens it.
    if (!scan_ || !last_node_ || !(*last_node_ < node) || changed) open(node, type_id);
    last_node_ = node;
    int skipped = 0;
    for (;;) {
        // The held key (read by the previous node's call), else the scan's next key in place.
        storage::ByteView key;
        if (holding_) {
            key = held_;
            holding_ = false;
        } else if (!scan_ || !TRY(step(key))) {
            return {};  // the end of the tree
        }
        // A key shorter than the prefix is compared over its own length only, so that no byte past
        // its end is read.
        const int order = key.size() >= kPrefixLen ? compare_prefix(key.data(), prefix.data())
                                                   : std::memcmp(key.data(), prefix.data(), key.size());
        if (order > 0) {  // past the node's entries: held for the next node
            // A key that was already held views held_ itself, so copying it would assign the
            // buffer from its own bytes; it only needs marking as held again.
            if (key.data() != held_.data()) held_.assign(key.begin(), key.end());
            holding_ = true;
            return {};
        }
        if (order < 0 || key.size() < kPrefixLen) {
            // An entry of an earlier node (a shorter key equal so far also orders before).
            if (++skipped > kMaxSkipped) {
                // Reached at the 33rd skipped entry in a row: a fresh seek is preferred to
                // stepping through a node with many edges that was not asked for.
                open(node, type_id);
                skipped = 0;
            }
            continue;
        }
        // The filter is needed even though open() seeks to the type: the scan runs on into higher
        // type ids, and a node reached without reopening starts at its lowest one. These entries
        // do not count as skipped.
        if (type_id && (key.size() < kPrefixLen + 4 ||
                        static_cast<std::uint32_t>(storage::read_be(key.data() + kPrefixLen, 4)) != *type_id)) {
            continue;  // another type's entry
        }
        // The full length is checked before the fixed offsets below are read.
        if (key.size() != storage::kAdjacencyKeyLen) {
            return base::fail(storage::malformed_key("adjacency", key));
        }
        // The type id starts at byte 17, the other node at 17 + 4 = 21 and the edge at 21 + 16 =
        // 37, ending at 53.
        out.push_back(AdjacencyEntry{Uuid::from_bytes(key.data() + 37), Uuid::from_bytes(key.data() + 21),
                                     static_cast<std::uint32_t>(storage::read_be(key.data() + kPrefixLen, 4))});
    }
}

DbResult<std::shared_ptr<const Node>> NodeCache::get(const Uuid& id) {
    // A stored null is a hit too, so a missing node is not looked up in storage again.
    if (const auto it = nodes_.find(id); it != nodes_.end()) return it->second;
    // Emptied before the insertion, so the map never grows past a capacity of at least one.
    if (nodes_.size() >= capacity_) nodes_.clear();
    ++reads_;
    // An error returns before the insertion below, so a failed read is not remembered as a missing
    // node and the next call tries again.
    const auto value = TRY(storage_.entities().get(storage::node_key(id)));
    std::shared_ptr<const Node> node;
    if (value) {
        // A stored value from which no node is read also leaves the pointer null, like an absent
        // one.
        if (auto read = TRY(records::read_node_selected(*value, selection_))) {
            node = std::make_shared<const Node>(std::move(*read));
        }
    }
    nodes_.emplace(id, node);
    return node;
}

}  // namespace vetchdb::query::vtql::executor
