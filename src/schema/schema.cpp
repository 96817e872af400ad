// Schema statistics: the rebuild scan, snapshots and planner statistics.
#include "schema/schema.hpp"

#include <algorithm>
#include <mutex>
#include <type_traits>
#include <unordered_set>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "types/msgpack.hpp"

namespace vetchdb {

namespace {

constexpr const char* kTarget = "vetchdb::schema";

// What the summary needs of one stored record: its label (or edge type) and property names.
struct Shape {
    std::string_view name;
    std::vector<std::string_view> properties;
};

// A text field in place: a str item holding valid UTF-8.
bool read_text(msgpack::Reader& in, std::string_view& out) {
    auto h = in.read_header();
    if (!h || h->kind != msgpack::ItemKind::Str) return false;
    auto bytes = in.read_payload(h->length);
    if (!bytes || !base::is_valid_utf8(*bytes)) return false;
    out = {reinterpret_cast<const char*>(bytes->data()), bytes->size()};
    return true;
}

// Reads the shape of a record stored in its array form of `fields` fields, the name at
// `name_at` and the property map at `properties_at`, in place: the other fields and the values
// are only skipped (well-formed MessagePack, contents not decoded). False for any other shape
// (the map form, a field of another type, damage): the caller then decodes the record whole,
// which reads every form and reports damage with the decoder's message.
bool read_shape(std::span<const std::uint8_t> bytes, std::uint64_t fields, std::uint64_t name_at,
                std::uint64_t properties_at, Shape& shape) {
    msgpack::Reader in(bytes);
    auto h = in.read_header();
    if (!h || h->kind != msgpack::ItemKind::Array || h->length != fields || !in.enter()) return false;
    shape.properties.clear();
    for (std::uint64_t i = 0; i < fields; ++i) {
        if (i == name_at) {
            if (!read_text(in, shape.name)) return false;
        } else if (i == properties_at) {
            auto map = in.read_header();
            if (!map || map->kind != msgpack::ItemKind::Map || !in.enter()) return false;
            for (std::uint64_t e = 0; e < map->length; ++e) {
                std::string_view property;
                if (!read_text(in, property) || !in.skip_value()) return false;
                shape.properties.push_back(property);
            }
            in.leave();
        } else if (!in.skip_value()) {
            return false;
        }
    }
    return true;
}

// Counts records under their label or type, keeping first-seen order and their property
// names. Consecutive records mostly share a label, and a label's records mostly repeat the same
// names, so the last label's entries and its names seen so far are kept at hand (no string is
// built for a name already recorded). Finding a label met before and a name recorded before
// takes a map or hash look-up, so many labels, or many names under one label, cost no more per
// record than a few.
class Tally {
public:
    Tally(std::vector<std::string>& seen, std::map<std::string, std::uint64_t>& counts,
          std::map<std::string, std::set<std::string>>& names, std::uint64_t& total)
        : seen_(seen), counts_(counts), names_(names), total_(total) {}

    template <class Names>
    void count(std::string_view name, const Names& properties) {
        if (!current_ || name != current_->first) select(name);
        Recent& recent = current_->second;
        ++*recent.count;
        ++total_;
        for (const auto& property : properties) {
            const std::string_view text = property_name(property);
            if (recent.known.contains(text)) continue;
            recent.known.insert(*recent.names->insert(std::string(text)).first);
        }
    }

private:
    struct Recent {
        std::uint64_t* count = nullptr;
        std::set<std::string>* names = nullptr;   // the label's recorded names
        std::unordered_set<std::string_view> known;  // views of `names`' elements, which never move
    };
    using RecentMap = std::map<std::string, Recent, std::less<>>;

    static std::string_view property_name(std::string_view name) { return name; }
    static std::string_view property_name(const std::pair<const std::string, PropertyValue>& entry) {
        return entry.first;
    }

    void select(std::string_view name) {
        auto recent = recent_.find(name);
        if (recent == recent_.end()) {
            std::string label(name);
            auto [it, fresh] = counts_.try_emplace(label, 0);
            if (fresh) seen_.push_back(label);
            Recent entry{&it->second, &names_[label], {}};
            recent = recent_.emplace(std::move(label), std::move(entry)).first;
        }
        current_ = &*recent;
    }

    std::vector<std::string>& seen_;
    std::map<std::string, std::uint64_t>& counts_;
    std::map<std::string, std::set<std::string>>& names_;
    std::uint64_t& total_;
    RecentMap recent_;  // one per label met (map nodes keep their addresses)
    RecentMap::value_type* current_ = nullptr;
};

// Tallies every record of `tree`: in place when it has the array form, decoded whole otherwise.
template <class Record>
storage::DbResult<void> tally_tree(storage::KvTree& tree, std::uint64_t fields, std::uint64_t name_at,
                                   std::uint64_t properties_at, Tally& tally) {
    Shape shape;
    auto scan = tree.iter();
    while (auto item = scan->next()) {
        if (!*item) return base::fail(std::move(item->error()));
        const storage::Bytes& bytes = (*item)->second;
        if (read_shape(bytes, fields, name_at, properties_at, shape)) {
            tally.count(shape.name, shape.properties);
            continue;
        }
        Record record = TRY(Record::from_msgpack(bytes));
        if constexpr (std::is_same_v<Record, Node>) tally.count(record.label, record.properties);
        else tally.count(record.edge_type, record.properties);
    }
    return {};
}

// The property names recorded for `label` in `data` (none for a label never seen), copied out
// without copying the rest of the summary.
std::vector<std::string> properties_of(const SchemaData& data, std::string_view label) {
    auto it = data.node_properties.find(std::string(label));
    if (it == data.node_properties.end()) return {};
    return std::vector<std::string>(it->second.begin(), it->second.end());
}

}  // namespace

std::pair<std::uint64_t, double> PlannerStats::count_for(std::string_view label) const {
    auto it = node_counts.find(std::string(label));
    std::uint64_t n = it == node_counts.end() ? total_nodes : it->second;
    return {n, static_cast<double>(n)};
}

storage::DbResult<void> GraphSchema::rebuild(const storage::Storage& storage) {
    VLOG_INFO(kTarget, "Rebuilding schema from graph...");
    SchemaData fresh;
    Tally labels(fresh.node_labels, fresh.node_counts, fresh.node_properties, fresh.total_nodes);
    Tally types(fresh.edge_types, fresh.edge_counts, fresh.edge_properties, fresh.total_edges);
    // Record by record as the scans go: no list of every node or edge is held. Stored nodes are
    // [id, label, properties, kind], edges [id, source, target, type, properties].
    TRY(tally_tree<Node>(storage.entities(), 4, 1, 2, labels));
    VLOG_DEBUG(kTarget, "Scanned {} nodes for schema", fresh.total_nodes);
    TRY(tally_tree<Edge>(storage.edges(), 5, 3, 4, types));
    VLOG_DEBUG(kTarget, "Scanned {} edges for schema", fresh.total_edges);
    {
        std::unique_lock lock(mutex_);
        data_ = std::move(fresh);
    }
    dirty_.exchange(false);
    VLOG_INFO(kTarget, "Schema rebuilt successfully");
    return {};
}

storage::DbResult<SchemaData> GraphSchema::snapshot(const storage::Storage& storage) {
    if (dirty_.load()) TRY(rebuild(storage));
    std::shared_lock lock(mutex_);
    return data_;
}

storage::DbResult<std::vector<std::string>> GraphSchema::label_properties(const storage::Storage& storage,
                                                                         std::string_view label) {
    if (dirty_.load()) TRY(rebuild(storage));
    std::shared_lock lock(mutex_);
    return properties_of(data_, label);
}

storage::DbResult<PlannerStats> GraphSchema::stats(const storage::Storage& storage) {
    auto data = TRY(snapshot(storage));
    PlannerStats stats;
    stats.node_counts = data.node_counts;
    stats.edge_counts = data.edge_counts;
    stats.total_nodes = data.total_nodes;
    stats.total_edges = data.total_edges;
    if (data.total_nodes != 0)
        stats.avg_degree = static_cast<double>(data.total_edges) / static_cast<double>(data.total_nodes);
    for (const auto& [label, n] : data.node_counts) {
        for (const auto& name : properties_of(data, label)) stats.index_estimates[label + "_" + name] = n / 2;
    }
    return stats;
}

}  // namespace vetchdb
