// Graph::upsert and the process-wide table of business-key locks.
#include "embeddings/upsert.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "transaction/transaction.hpp"

namespace vetchdb {

std::string_view upsert_outcome_name(UpsertOutcome outcome) {
    switch (outcome) {
        case UpsertOutcome::Created: return "created";
        case UpsertOutcome::Updated: return "updated";
        case UpsertOutcome::Unchanged: return "unchanged";
    }
    return "unchanged";
}

namespace upsert {

// One key's lock. `users` (holders and waiters) is guarded by the table's mutex; the entry
// leaves the table when it drops to 0.
struct KeyLock::Entry {
    explicit Entry(std::uint64_t h) : hash(h) {}
    const std::uint64_t hash;
    std::mutex mutex;
    std::size_t users = 0;
};

namespace {

struct Table {
    std::mutex mutex;
    std::unordered_map<std::uint64_t, std::shared_ptr<KeyLock::Entry>> entries;
};

// Never destroyed: a lock may be released by a thread still running at process exit.
Table& table() {
    static Table* t = new Table();
    return *t;
}

// FNV-1a, 64 bits.
void feed(std::uint64_t& h, std::string_view bytes) {
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
}

}  // namespace

std::uint64_t key_hash(std::string_view label, std::string_view key, const PropertyValue& value) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    // Each text ends with a byte that UTF-8 never holds, so ("ab", "c") and ("a", "bc") differ.
    for (std::string_view part : {label, key}) {
        feed(h, part);
        feed(h, "\xff");
    }
    feed(h, value.to_debug_text());
    return h;
}

KeyLock lock_keys(std::vector<std::uint64_t> hashes) {
    std::sort(hashes.begin(), hashes.end());
    hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
    KeyLock out;
    out.held_.reserve(hashes.size());
    for (std::uint64_t h : hashes) {
        std::shared_ptr<KeyLock::Entry> entry;
        {
            std::lock_guard guard(table().mutex);
            auto& slot = table().entries[h];
            if (!slot) slot = std::make_shared<KeyLock::Entry>(h);
            ++slot->users;
            entry = slot;
        }
        entry->mutex.lock();
        out.held_.push_back(std::move(entry));
    }
    return out;
}

KeyLock key_lock(std::string_view label, std::string_view key, const PropertyValue& value) {
    return lock_keys({key_hash(label, key, value)});
}

std::size_t key_lock_table_size() {
    std::lock_guard guard(table().mutex);
    return table().entries.size();
}

void KeyLock::release() {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
        (*it)->mutex.unlock();
        std::lock_guard guard(table().mutex);
        if (--(*it)->users == 0) table().entries.erase((*it)->hash);
    }
    held_.clear();
}

KeyLock::~KeyLock() { release(); }

KeyLock::KeyLock(KeyLock&& other) noexcept : held_(std::move(other.held_)) { other.held_.clear(); }

KeyLock& KeyLock::operator=(KeyLock&& other) noexcept {
    if (this != &other) {
        release();
        held_ = std::move(other.held_);
        other.held_.clear();
    }
    return *this;
}

}  // namespace upsert

namespace {

// The stored embedding differs from `vector` (a failed read counts as different; NaN never
// equals anything).
bool embedding_changed(const Graph& graph, const Uuid& node, const std::vector<float>& vector, std::string_view model) {
    auto stored = graph->storage->get_node_embedding(node, model);
    if (!stored || stored->vector.size() != vector.size()) return true;
    for (std::size_t i = 0; i < vector.size(); ++i)
        if (!(stored->vector[i] == vector[i])) return true;
    return false;
}

// The nodes (label, key = value) as the transaction sees them. Its lookup at read-committed
// returns committed nodes only, so the transaction's own buffered writes (a stub made by an
// earlier link of this upsert, the upserted node itself) are applied here: a buffered node
// replaces its committed version, a deleted one goes.
DbResult<std::vector<Node>> find_in(Transaction& tx, std::string_view label, std::string_view key,
                                    const PropertyValue& value) {
    auto matches = [&](const Node& n) {
        if (n.label != label) return false;
        auto it = n.properties.find(std::string(key));
        return it != n.properties.end() && it->second == value;
    };
    auto found = TRY(tx.find_nodes(label, key, value));
    std::erase_if(found, [&](const Node& n) { return tx.node_writes().contains(n.id) || tx.deleted_nodes().contains(n.id); });
    for (const auto& [id, node] : tx.node_writes())
        if (matches(node)) found.push_back(node);
    return found;
}

}  // namespace

DbResult<std::pair<UpsertOutcome, Uuid>> Graph::upsert(
    std::string_view label, std::string_view key, const PropertyMap& props,
    const std::optional<std::pair<std::vector<float>, std::string>>& embedding, const std::vector<UpsertLink>& links) const {
    auto key_entry = props.find(std::string(key));
    if (key_entry == props.end())
        return base::fail(DbError::other(fmt::format("upsert: key '{}' missing from props for label '{}'", key, label)));
    const PropertyValue value = key_entry->second.clone();

    // The targets this upsert may create are locked too: two upserts of different keys that
    // name one missing target would otherwise both create it, and that key would then be
    // ambiguous for good.
    std::vector<std::uint64_t> hashes{upsert::key_hash(label, key, value)};
    for (const auto& link : links)
        if (link.create_target_stub)
            hashes.push_back(upsert::key_hash(link.target_label, link.target_key, link.target_key_value));
    auto locks = upsert::lock_keys(std::move(hashes));
    std::shared_lock statement_writes((*this)->statement_write_mutex);

    auto tx = begin_transaction();
    auto found = TRY(find_in(*tx, label, key, value));
    if (found.size() > 1)
        return base::fail(DbError::ambiguous_upsert_key(fmt::format("{} nodes match {}.{}={}; deduplicate before upserting",
                                                                    found.size(), label, key, value.to_debug_text())));
    const bool created = found.empty();
    const Uuid node_id = created ? Uuid::new_v4() : found.front().id;
    bool changed = created;
    std::vector<Edge> existing;
    if (created || found.front().properties != props) {
        TRY(tx->add_node(Node{node_id, std::string(label), props, NodeKind::Individual}));
        changed = true;
    }
    if (!created) existing = TRY(get_outgoing_edges(node_id));

    for (const auto& link : links) {
        auto targets = TRY(find_in(*tx, link.target_label, link.target_key, link.target_key_value));
        Uuid target;
        if (!targets.empty()) {
            target = targets.front().id;
        } else if (link.create_target_stub) {
            target = Uuid::new_v4();
            PropertyMap stub_props;
            stub_props.emplace(link.target_key, link.target_key_value.clone());
            TRY(tx->add_node(Node{target, link.target_label, std::move(stub_props), NodeKind::Individual}));
        } else {
            return base::fail(DbError::node_not_found(
                fmt::format("link target {}.{}={} not found (set create_target_stub to create it)", link.target_label,
                            link.target_key, link.target_key_value.to_debug_text())));
        }
        const bool present = std::any_of(existing.begin(), existing.end(), [&](const Edge& e) {
            return e.edge_type == link.type && e.target == target;
        });
        if (present) continue;
        TRY(tx->add_edge(Edge{Uuid::new_v4(), node_id, target, link.type, link.props}));
        changed = true;
    }

    const bool new_embedding = embedding && embedding_changed(*this, node_id, embedding->first, embedding->second);
    if (!changed && !new_embedding) {
        TRY(tx->rollback_async());
        return std::pair{UpsertOutcome::Unchanged, node_id};
    }
    TRY(tx->commit());
    if (new_embedding) TRY(add_node_embedding(node_id, embedding->first, embedding->second));
    return std::pair{created ? UpsertOutcome::Created : UpsertOutcome::Updated, node_id};
}

}  // namespace vetchdb
