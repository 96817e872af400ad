// Node and edge records: point reads, full scans, the cursor-driven batch scan of nodes and the
// ids of one label.
#include "storage/storage.hpp"
#include "storage/label_ids.hpp"

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <cstring>

#include "base/log.hpp"
#include "base/table_growth.hpp"
#include "types/msgpack.hpp"

namespace vetchdb::storage {

DbResult<Node> Storage::get_node(const Uuid& id) const {
    auto value = TRY(entities().get(node_key(id)));
    if (!value) return base::fail(DbError::node_not_found(id.to_string()));
    return Node::from_msgpack(*value);
}

DbResult<Edge> Storage::get_edge(const Uuid& id) const {
    auto value = TRY(edges().get(edge_key(id)));
    if (!value) return base::fail(DbError::edge_not_found(id.to_string()));
    return Edge::from_msgpack(*value);
}

namespace {

template <class Record>
DbResult<std::vector<Record>> decode_all(KvTree& tree) {
    std::vector<Record> out;
    auto scan = tree.iter();
    while (auto item = scan->next()) {
        if (!*item) return base::fail(std::move(item->error()));
        out.push_back(TRY(Record::from_msgpack((*item)->second)));
    }
    return out;
}

}  // namespace

DbResult<std::vector<Node>> Storage::get_all_nodes() const {
    auto nodes = TRY(decode_all<Node>(entities()));
    VLOG_DEBUG("vetchdb::storage", "Retrieved {} nodes for export", nodes.size());
    return nodes;
}

namespace {

// Whether a stored node record has the label `label`, read up to the label only: the array form
// as written ([id, label, ...], the label a str) is compared in place; any other form goes
// through the summary read, which reads every form and reports damage.
DbResult<bool> has_label(ByteView bytes, std::string_view label) {
    // The record exactly as written (an array of 4, the id a bin of 16 bytes, the label a str
    // right behind it) is read without the reader: a scan over every node of a graph spent more
    // in the reader's steps than in the engine's. The same bytes read by the reader below give
    // the same answer.
    constexpr std::size_t kLabelAt = 19;  // 0x94, 0xc4 0x10, the 16 id bytes
    if (bytes.size() > kLabelAt && bytes[0] == 0x94 && bytes[1] == 0xc4 && bytes[2] == 0x10) {
        const std::uint8_t h = bytes[kLabelAt];
        std::size_t at = kLabelAt + 1, length = 0;
        bool str = true;
        if ((h & 0xe0) == 0xa0) {
            length = h & 0x1f;
        } else if (h == 0xd9 && bytes.size() >= at + 1) {
            length = bytes[at];
            at += 1;
        } else if (h == 0xda && bytes.size() >= at + 2) {
            length = std::size_t{bytes[at]} << 8 | bytes[at + 1];
            at += 2;
        } else if (h == 0xdb && bytes.size() >= at + 4) {
            length = std::size_t{bytes[at]} << 24 | std::size_t{bytes[at + 1]} << 16 | std::size_t{bytes[at + 2]} << 8 |
                     bytes[at + 3];
            at += 4;
        } else {
            str = false;
        }
        if (str && bytes.size() - at >= length)
            return length == label.size() && std::memcmp(bytes.data() + at, label.data(), length) == 0;
    }
    msgpack::Reader in(bytes);
    if (auto h = in.read_header(); h && h->kind == msgpack::ItemKind::Array && h->length == 4 && in.enter() &&
                                   in.skip_value()) {
        if (auto text = in.read_header(); text && text->kind == msgpack::ItemKind::Str) {
            if (auto payload = in.read_payload(text->length))
                return std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()) == label;
        }
    }
    return TRY(records::read_node_summary(bytes)).label == label;
}

}  // namespace

DbResult<std::vector<Node>> Storage::get_nodes_with_label(std::string_view label) const {
    std::vector<Node> out;
    auto scan = entities().iter();
    while (auto item = scan->next()) {
        if (!*item) return base::fail(std::move(item->error()));
        const Bytes& bytes = (*item)->second;
        if (!TRY(has_label(bytes, label))) continue;
        out.push_back(TRY(Node::from_msgpack(bytes)));  // the matching records are decoded whole
    }
    return out;
}

DbResult<std::vector<Uuid>> node_ids_with_label(const Storage& storage, std::string_view label) {
    std::vector<Uuid> out;
    auto scan = storage.entities().iter();
    while (auto run = scan->next_run()) {
        if (!*run) return base::fail(std::move(run->error()));
        const KvRun& entries = **run;
        for (std::size_t i = 0; i < entries.keys.size(); ++i) {
            if (!TRY(has_label(entries.values[i], label))) continue;
            const std::size_t prefix = entries.prefix.size(), rest = entries.keys[i].size();
            if (prefix + rest != kNodeKeyLen) {
                Bytes key(entries.prefix.begin(), entries.prefix.end());
                key.insert(key.end(), entries.keys[i].begin(), entries.keys[i].end());
                return base::fail(malformed_key("entities", key));
            }
            // The id is the key's last 16 bytes, split between the run's prefix and the entry.
            Uuid id;
            for (std::size_t b = 1; b < kNodeKeyLen; ++b)
                id.bytes[b - 1] = b < prefix ? entries.prefix[b] : entries.keys[i][b - prefix];
            out.push_back(id);
        }
    }
    return out;
}

DbResult<std::vector<Edge>> Storage::get_all_edges() const { return decode_all<Edge>(edges()); }

DbResult<void> Storage::add_missing_edge_ends(std::vector<Node>& nodes, std::span<const Edge> edges) const {
    // Grown outside absl: a table whose first allocation fails inside absl cannot even be
    // destroyed.
    base::GrowthSafe<absl::flat_hash_set<Uuid, MixedUuidHash>> listed;
    listed.reserve(nodes.size());
    for (const Node& node : nodes) listed.insert(node.id);
    std::vector<Uuid> missing;
    for (const Edge& edge : edges) {
        if (!listed.contains(edge.source)) missing.push_back(edge.source);
        if (!listed.contains(edge.target)) missing.push_back(edge.target);
    }
    if (missing.empty()) return {};
    std::sort(missing.begin(), missing.end());
    missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
    const std::size_t first_found = nodes.size();
    for (const Uuid& id : missing) {
        auto node = get_node(id);
        if (node) {
            nodes.push_back(std::move(*node));
        } else if (node.error().kind() != DbErrorKind::NodeNotFound) {
            return base::fail(std::move(node).error());
        }
    }
    // `missing` is in id order, so are the found nodes, and so was the list read.
    const auto by_id = [](const Node& a, const Node& b) { return a.id < b.id; };
    if (std::is_sorted(nodes.begin(), nodes.begin() + static_cast<std::ptrdiff_t>(first_found), by_id)) {
        std::inplace_merge(nodes.begin(), nodes.begin() + static_cast<std::ptrdiff_t>(first_found), nodes.end(), by_id);
    }
    return {};
}

DbResult<std::pair<std::vector<Node>, std::optional<std::string>>> Storage::scan_nodes_batch(
    const std::optional<std::string>& label, const std::optional<std::string>& cursor,
    std::size_t batch_size, const PropertySelection& selection) const {
    using Batch = std::pair<std::vector<Node>, std::optional<std::string>>;
    if (batch_size == 0) return Batch{{}, cursor};
    Bytes start{'n'};
    if (cursor) {
        auto id = Uuid::parse(*cursor);
        if (!id)
            return base::fail(DbError::storage(
                {"cursor de scan_nodes_batch inválido (se espera uuid): " + *cursor, KvErrorKind::General}));
        start = node_key(*id);
    }
    std::vector<Node> batch;
    batch.reserve(batch_size);
    auto scan = entities().range(start);
    while (auto item = scan->next()) {
        if (!*item) return base::fail(std::move(item->error()));
        const auto& [key, value] = **item;
        if (cursor && key == start) continue;
        std::optional<Node> node = TRY(records::read_node_selected(value, selection, label));
        if (!node) continue;
        batch.push_back(std::move(*node));
        if (batch.size() == batch_size) break;
    }
    std::optional<std::string> next;
    if (batch.size() == batch_size) next = batch.back().id.to_string();
    return Batch{std::move(batch), std::move(next)};
}

}  // namespace vetchdb::storage
