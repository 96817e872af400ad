// Stored nodes counted per group of their values, read in parts straight from the records.
#include "query/vtql/executor/node_group_counts.hpp"

#include <absl/container/flat_hash_map.h>
#include <absl/strings/string_view.h>

#include <algorithm>
#include <memory>

#include "query/vtql/executor/aggregation.hpp"
#include "query/vtql/executor/run_parts.hpp"

namespace vetchdb::query::vtql::executor {

namespace {

constexpr unsigned kMostParts = 16;
constexpr std::uint64_t kPartedNodes = 16384;
// Ranges of the first id byte a parted count reads, several per thread: a thread takes the next
// range not yet taken, so one that loses its processor for a while (a busy machine) holds up
// one small range instead of a fixed share of the tree.
constexpr unsigned kRanges = 32;

// The groups of the nodes whose first id byte is in [from, to), in the order of their first
// nodes.
DbResult<void> count_part(const storage::Storage& store, const std::optional<std::string>& label,
                          const PropertySelection& selection, std::span<const std::string> names, unsigned from,
                          unsigned to, std::vector<NodeGroupCount>& groups) {
    absl::flat_hash_map<std::string, std::size_t> group_of;
    std::vector<std::optional<PropertyValue>> values(names.size());
    std::string key;
    Node decoded;  // a record of another form, decoded as the scan decodes it
    // With one grouped name, the group of each stored form of its value met so far: most
    // records then take their group from the bytes of the value, without decoding it (the bytes
    // of one value always decode alike, and a record read for them reads alike through
    // read_usual_node_values). Empty bytes stand for a record without the property. Past
    // kMostForms forms (a value of nearly every node: a name) no more are kept, and the rest
    // are decoded as before.
    constexpr std::size_t kMostForms = 4096;
    absl::flat_hash_map<std::string, std::size_t> group_of_form;
    return scan_node_records(store, from, to, [&](storage::ByteView value) -> DbResult<bool> {
        Uuid id;
        std::optional<absl::string_view> form;  // the value's bytes, when not known yet
        if (names.size() == 1) {
            std::span<const std::uint8_t> raw;
            if (const std::optional<bool> usual = records::find_usual_node_value(value, label, names.front(), id, raw)) {
                if (!*usual) return true;  // another label
                form = absl::string_view(reinterpret_cast<const char*>(raw.data()), raw.size());
                if (const auto known = group_of_form.find(*form); known != group_of_form.end()) {
                    ++groups[known->second].nodes;
                    return true;
                }
            }
        }
        if (const std::optional<bool> usual = records::read_usual_node_values(value, label, names, id, values)) {
            if (!*usual) return true;  // another label
        } else {
            if (!TRY(records::read_node_selected_into(value, selection, label, decoded))) return true;
            id = decoded.id;
            for (std::size_t i = 0; i < names.size(); ++i) {
                const auto it = decoded.properties.find(names[i]);
                values[i] = it == decoded.properties.end() ? std::nullopt : std::optional<PropertyValue>(it->second);
            }
        }
        key.clear();
        for (const std::optional<PropertyValue>& held : values) append_group_key_value(key, held ? &*held : nullptr);
        auto at = group_of.find(key);
        if (at == group_of.end()) {
            at = group_of.emplace(key, groups.size()).first;
            groups.push_back(NodeGroupCount{key, id, 0});
        }
        ++groups[at->second].nodes;
        if (form && group_of_form.size() < kMostForms) group_of_form.emplace(std::string(form->data(), form->size()), at->second);
        return true;
    });
}

}  // namespace

unsigned node_group_count_parts(std::uint64_t nodes) { return nodes >= kPartedNodes ? part_threads() : 1; }

DbResult<std::vector<NodeGroupCount>> count_nodes_by_values(const storage::Storage& store,
                                                            const std::optional<std::string>& label,
                                                            const PropertySelection& selection,
                                                            std::span<const std::string> names, unsigned parts) {
    parts = std::clamp(parts, 1u, kMostParts);
    const unsigned ranges = parts == 1 ? 1 : kRanges;
    std::vector<std::vector<NodeGroupCount>> read(ranges);
    TRY(run_ranges(ranges, parts, "node group count", [&](unsigned r, unsigned) {
        return count_part(store, label, selection, names, 256 * r / ranges, 256 * (r + 1) / ranges, read[r]);
    }));
    // The ranges follow each other in key order: a group's first node is in the first range
    // that has the group.
    std::size_t most = 0;
    for (const auto& part : read) most += part.size();
    std::vector<NodeGroupCount> groups;
    groups.reserve(most);  // never moved: the map views their keys
    for (NodeGroupCount& group : read.front()) groups.push_back(std::move(group));
    absl::flat_hash_map<std::string_view, std::size_t> group_of;
    for (std::size_t g = 0; g < groups.size(); ++g) group_of.emplace(groups[g].key, g);
    for (unsigned p = 1; p < ranges; ++p) {
        for (NodeGroupCount& group : read[p]) {
            const auto at = group_of.find(group.key);
            if (at != group_of.end()) {
                groups[at->second].nodes += group.nodes;
                continue;
            }
            groups.push_back(std::move(group));
            group_of.emplace(groups.back().key, groups.size() - 1);
        }
    }
    return groups;
}

}  // namespace vetchdb::query::vtql::executor
