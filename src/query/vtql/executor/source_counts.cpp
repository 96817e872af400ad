// The counting road of one-hop aggregations over the sources' groups.
#include "query/vtql/executor/source_counts.hpp"

#include <absl/container/flat_hash_map.h>
#include <absl/strings/string_view.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "query/vtql/executor/classify.hpp"
#include "query/vtql/executor/run_parts.hpp"
#include "query/vtql/executor/value_ops.hpp"
#include "query/vtql/executor/where_eval.hpp"
#include "runtime/runtime.hpp"
#include "storage/keys.hpp"

namespace vetchdb::query::vtql::executor {

namespace {

using parser::Expression;
using parser::ProjectionExpression;

// A node's entry in its part's table: whether it can be a neighbour, and its group when it is a
// source (the part that read it, and its index among that part's groups, plus one).
constexpr std::uint32_t kNeighbourBit = 1u << 31;
constexpr unsigned kPartShift = 27;
constexpr std::uint32_t kGroupMask = (1u << kPartShift) - 1;
constexpr unsigned kMostParts = 16;

// One range of first id bytes: its nodes by id, and the groups of the sources it read.
struct Part {
    IdMap<std::uint32_t> nodes;
    std::vector<std::shared_ptr<const Node>> groups;  // each group's first source
    // Sources whose record id lies outside the range of their key (a record stored under another
    // id): entered into their own part's table once every part is read.
    std::vector<std::pair<Uuid, std::uint32_t>> strays;
};

// The part of every first id byte, for `parts` ranges [256 p / parts, 256 (p + 1) / parts).
std::array<std::uint8_t, 256> part_of_bytes(unsigned parts) {
    std::array<std::uint8_t, 256> part_of{};
    for (unsigned p = 0; p < parts; ++p) {
        for (unsigned b = 256 * p / parts; b < 256 * (p + 1) / parts; ++b) part_of[b] = static_cast<std::uint8_t>(p);
    }
    return part_of;
}

// The names of the grouped expressions when each is a stored property of the source (read
// straight from a record's bytes); none when any is something else.
std::optional<std::vector<std::string>> plain_grouped_names(const SourceCountPlan& plan) {
    std::vector<std::string> names;
    for (const Expression& expr : plan.group_by) {
        const auto* prop = expr.as<Expression::Property>();
        if (prop == nullptr || prop->variable != plan.variables.source) return std::nullopt;
        const std::string& name = prop->property;
        if (name.empty() || name == "id" || name == "label" || name == "*") return std::nullopt;
        names.push_back(name);
    }
    return names;
}

// Whether a node passes every one of `conditions` read under `variable` (none: it passes).
DbResult<bool> passes(ExecutorContext& context, const Node& node, const std::vector<Expression>& conditions,
                      const std::string& variable) {
    for (const Expression& condition : conditions) {
        if (!TRY(eval_node_condition(context, node, condition, variable))) return false;
    }
    return true;
}

// Reads the nodes of part `index` (first id bytes [from, to)) into `part`.
DbResult<void> read_nodes(const Graph& graph, const SourceCountPlan& plan, unsigned index, unsigned from, unsigned to,
                          std::size_t expected, Part& part) {
    const storage::Storage& store = *graph->storage;
    ExecutorContext context(graph);  // for the conditions on the ends, which call no function
    part.nodes.reserve(expected);
    const std::optional<std::vector<std::string>> names = plain_grouped_names(plan);
    std::vector<std::optional<PropertyValue>> values(names ? names->size() : 0);
    std::vector<PropertyValue> grouped;
    std::unordered_map<std::string, std::uint32_t> group_of;
    std::string identity;
    // With one grouped property, the group of each stored form of its value met so far (the
    // bytes of one value always decode alike; two forms of one value share the group that
    // their decoded value names): most sources then take their group from the bytes, without
    // decoding the value. Empty bytes stand for a source without the property, and for every
    // source when nothing is grouped (all in one group). Past kMostForms forms (a value of
    // nearly every source: a name, an id) no more are kept, and the rest decode as before.
    constexpr std::size_t kMostForms = 4096;
    const bool one_name = names && names->size() == 1;
    const bool ungrouped = names && names->empty();
    absl::flat_hash_map<std::string, std::uint32_t> group_of_bytes;
    // The record decoded with the source selection, seen through a match as the grouped
    // expressions read it.
    auto decoded = std::make_shared<Node>();
    PatternMatch probe;
    probe.source = decoded;
    probe.target = std::make_shared<const Node>();
    probe.edge.emplace();
    Node other;
    Uuid other_id;  // read by the target test, apart from the source's id
    const bool same_labels = plan.target_label == plan.source_label;
    // The entries go into the table a batch at a time, their slots fetched ahead together: the
    // table of a large part outgrows the caches, and each entry lands at random in it.
    constexpr std::size_t kBatch = 16;
    std::array<std::pair<Uuid, std::uint32_t>, kBatch> batch;
    std::size_t pending = 0;
    const auto enter_batch = [&] {
        for (std::size_t i = 0; i < pending; ++i) part.nodes.prefetch(batch[i].first);
        for (std::size_t i = 0; i < pending; ++i) part.nodes.emplace(batch[i].first, batch[i].second);
        pending = 0;
    };
    TRY(scan_node_records(store, from, to, [&](storage::ByteView key, storage::ByteView value) -> DbResult<bool> {
        if (key.size() != storage::kNodeKeyLen) return true;
        const Uuid key_id = Uuid::from_bytes(key.data() + 1);
        // A source and its grouped values: usually straight from the bytes; any other record,
        // or grouped expressions other than stored properties, through the decoder.
        Uuid id;
        std::optional<bool> source;
        bool have_node = false;
        bool have_values = false;
        std::span<const std::uint8_t> raw;  // with one name, the bytes of its value (values unread)
        if (one_name) {
            source = records::find_usual_node_value(value, plan.source_label, names->front(), id, raw);
        } else if (names) {
            source = records::read_usual_node_values(value, plan.source_label, *names, id, values);
            have_values = true;
        }
        if (!source) {
            source = TRY(records::read_node_selected_into(value, plan.source_selection, plan.source_label, *decoded));
            id = decoded->id;
            have_node = true;
            if (names && *source) {
                for (std::size_t i = 0; i < names->size(); ++i) {
                    const auto it = decoded->properties.find((*names)[i]);
                    values[i] = it == decoded->properties.end() ? std::nullopt
                                                                : std::optional<PropertyValue>(it->second);
                }
                have_values = true;
            }
        }
        // The record is readable; a neighbour when it also has the target label and passes the
        // conditions on the target (a record that cannot be read with the target's selection is
        // none).
        bool neighbour = true;
        if (!plan.target_conditions.empty()) {
            const auto read = records::read_node_selected_into(value, plan.target_selection, plan.target_label, other);
            neighbour = read && *read && TRY(passes(context, other, plan.target_conditions, plan.variables.target));
        } else if (plan.target_label) {
            if (same_labels) {
                neighbour = *source;
            } else if (const auto usual = records::read_usual_node_values(value, plan.target_label, {}, other_id, {})) {
                neighbour = *usual;
            } else {
                const auto read = records::read_node_selected_into(value, plan.target_selection, plan.target_label, other);
                neighbour = read && *read;
            }
        }
        if (*source && !plan.source_conditions.empty()) {
            if (!have_node) {
                TRY(records::read_node_selected_into(value, plan.source_selection, plan.source_label, *decoded));
                have_node = true;
            }
            source = TRY(passes(context, *decoded, plan.source_conditions, plan.variables.source));
        }
        std::uint32_t entry = neighbour ? kNeighbourBit : 0;
        if (*source) {
            const absl::string_view bytes(reinterpret_cast<const char*>(raw.data()), raw.size());
            const bool decode_value = one_name && !have_values;
            const bool by_bytes = decode_value || ungrouped;
            const auto known = by_bytes ? group_of_bytes.find(bytes) : group_of_bytes.end();
            std::uint32_t found = 0;
            if (known != group_of_bytes.end()) {
                found = known->second;
            } else {
                if (decode_value) {
                    // The value decoded (the record reads alike through read_usual_node_values;
                    // the decoder stands behind it all the same).
                    Uuid same_id;
                    if (records::read_usual_node_values(value, plan.source_label, *names, same_id, values) != true) {
                        TRY(records::read_node_selected_into(value, plan.source_selection, plan.source_label, *decoded));
                        have_node = true;
                        const auto it = decoded->properties.find(names->front());
                        values[0] = it == decoded->properties.end() ? std::nullopt
                                                                    : std::optional<PropertyValue>(it->second);
                    }
                }
                identity.clear();
                if (names) {
                    for (const auto& held : values) append_group_identity(identity, held.value_or(PropertyValue::null()));
                } else {
                    for (const Expression& expr : plan.group_by) {
                        append_group_identity(identity, relationship_operand_value(probe, expr, plan.variables)
                                                            .value_or(PropertyValue::null()));
                    }
                }
                auto [at, added] = group_of.try_emplace(identity, static_cast<std::uint32_t>(part.groups.size()));
                if (added) {
                    if (!have_node) {
                        TRY(records::read_node_selected_into(value, plan.source_selection, plan.source_label, *decoded));
                    }
                    part.groups.push_back(std::make_shared<const Node>(*decoded));
                    if (part.groups.size() > kGroupMask) {
                        return base::fail(DbError::query_execution("Too many groups for the source count"));
                    }
                }
                found = at->second;
                if (by_bytes && group_of_bytes.size() < kMostForms) {
                    group_of_bytes.emplace(std::string(bytes.data(), bytes.size()), found);
                }
            }
            const std::uint32_t group = (index << kPartShift) | (found + 1);
            if (id == key_id) {
                entry |= group;
            } else {
                part.strays.emplace_back(id, group);
            }
        }
        batch[pending++] = {key_id, entry};
        if (pending == kBatch) enter_batch();
        return true;
    }));
    enter_batch();
    return {};
}

// Counts the adjacency entries of one direction whose source's first id byte is in [from, to)
// into `counts` (by group number: first_group[part] + index).
DbResult<void> count_entries(const storage::Storage& store, std::uint8_t direction, std::optional<std::uint32_t> type_id,
                             unsigned from, unsigned to, const std::vector<Part>& parts,
                             const std::array<std::uint8_t, 256>& part_of, const std::vector<std::size_t>& first_group,
                             std::vector<std::uint64_t>& counts, std::vector<std::uint32_t>& type_ids) {
    const auto hold = store.engine()->hold_reads();  // the scan runs to its end without writing
    auto scan = range_scan(store.adjacency(), direction, from);
    std::array<std::uint8_t, 16> last_source{};
    bool have_last = false;
    std::size_t group = SIZE_MAX;  // the last source's group number (SIZE_MAX: not a source)
    std::optional<std::uint32_t> last_type;
    // The neighbours are looked up a batch at a time, their table slots fetched ahead together
    // (their cache misses overlap).
    constexpr std::size_t kBatch = 32;
    std::array<std::pair<std::size_t, Uuid>, kBatch> batch;
    std::size_t pending = 0;
    const auto count_batch = [&] {
        for (std::size_t i = 0; i < pending; ++i) parts[part_of[batch[i].second.bytes[0]]].nodes.prefetch(batch[i].second);
        for (std::size_t i = 0; i < pending; ++i) {
            const IdMap<std::uint32_t>& nodes = parts[part_of[batch[i].second.bytes[0]]].nodes;
            const auto it = nodes.find(batch[i].second);
            if (it != nodes.end() && (it->second & kNeighbourBit) != 0) ++counts[batch[i].first];
        }
        pending = 0;
    };
    // An entry's key: direction + node(16) + type id (u32 BE) + other(16) + edge(16). False at
    // the end of the scan's range.
    using Key = std::array<std::uint8_t, storage::kAdjacencyKeyLen>;
    const auto count_entry = [&](const Key& key) -> bool {
        if (key[0] != direction || (to < 256 && key[1] >= to)) return false;
        const std::uint32_t type = (std::uint32_t{key[17]} << 24) | (std::uint32_t{key[18]} << 16) |
                                   (std::uint32_t{key[19]} << 8) | std::uint32_t{key[20]};
        if (type_id && type != *type_id) return true;
        if (!have_last || std::memcmp(last_source.data(), key.data() + 1, 16) != 0) {
            std::memcpy(last_source.data(), key.data() + 1, 16);
            have_last = true;
            group = SIZE_MAX;
            const Part& part = parts[part_of[key[1]]];
            const auto it = part.nodes.find(Uuid::from_bytes(key.data() + 1));
            if (it != part.nodes.end() && (it->second & kGroupMask) != 0) {
                group = first_group[it->second >> kPartShift & (kMostParts - 1)] + (it->second & kGroupMask) - 1;
            }
        }
        if (group == SIZE_MAX) return true;
        if (!type_id && last_type != type) {
            last_type = type;
            if (std::find(type_ids.begin(), type_ids.end(), type) == type_ids.end()) type_ids.push_back(type);
        }
        batch[pending++] = {group, Uuid::from_bytes(key.data() + 21)};
        if (pending == kBatch) count_batch();
        return true;
    };
    // A run's entries are taken a chunk at a time: first each key is put together from the run's
    // prefix and its stored bytes (the loads of the stored keys, which do not depend on each
    // other, overlap), then the table slot of each new source is fetched ahead, then the chunk
    // is counted. A key is put together in fixed-size copies where the prefix is short (as in
    // every leaf of a large tree, whose keys share their first two or three bytes): the copy of
    // a key of varying length is a library call per key. Whether an entry has another source
    // than the one before is read from the stored bytes, not from the key just written (whose
    // loads would wait for those stores).
    constexpr std::size_t kChunk = 16;
    constexpr std::size_t kPiece = 32;  // the fixed copies: bytes [0, 32), [prefix, prefix + 32) and [21, 53)
    constexpr std::size_t kOtherEnd = 1 + 16 + 4;  // where the other end's id starts
    static_assert(storage::kAdjacencyKeyLen == kOtherEnd + kPiece);
    std::array<Key, kChunk> keys;
    std::array<bool, kChunk> new_source{};
    std::array<std::uint8_t, kPiece> head{};  // the run's prefix, when short
    const auto count_all = [&]() -> DbResult<void> {
        while (auto run = scan->next_run()) {
            if (!*run) return base::fail(std::move(*run).error());
            const storage::KvRun& entries = **run;
            const storage::ByteView prefix = entries.prefix;
            const bool short_prefix = prefix.size() <= kOtherEnd;
            if (short_prefix && !prefix.empty()) std::memcpy(head.data(), prefix.data(), prefix.size());
            // The bytes of the source's id (and the direction's, with no prefix) in a stored key.
            const std::size_t source_stored = prefix.size() < 17 ? 17 - prefix.size() : 0;
            for (std::size_t at = 0; at < entries.keys.size(); at += kChunk) {
                const std::size_t n = std::min(kChunk, entries.keys.size() - at);
                std::size_t ready = 0;
                for (; ready < n; ++ready) {
                    const storage::ByteView stored = entries.keys[at + ready];
                    if (prefix.size() + stored.size() != storage::kAdjacencyKeyLen) break;
                    Key& key = keys[ready];
                    if (short_prefix) {
                        std::memcpy(key.data(), head.data(), kPiece);
                        std::memcpy(key.data() + prefix.size(), stored.data(), kPiece);
                        std::memcpy(key.data() + kOtherEnd, stored.data() + (kOtherEnd - prefix.size()), kPiece);
                    } else {
                        std::memcpy(key.data(), prefix.data(), prefix.size());
                        std::memcpy(key.data() + prefix.size(), stored.data(), stored.size());
                    }
                    new_source[ready] =
                        ready == 0 ||
                        !records::same_text(
                            std::string_view(reinterpret_cast<const char*>(stored.data()), source_stored),
                            std::string_view(reinterpret_cast<const char*>(entries.keys[at + ready - 1].data()),
                                             source_stored));
                }
                for (std::size_t i = 0; i < ready; ++i) {
                    if (new_source[i]) parts[part_of[keys[i][1]]].nodes.prefetch(Uuid::from_bytes(keys[i].data() + 1));
                }
                for (std::size_t i = 0; i < ready; ++i) {
                    if (!count_entry(keys[i])) return {};
                }
                if (ready < n) {  // a key of another length
                    const storage::ByteView stored = entries.keys[at + ready];
                    storage::Bytes key(prefix.begin(), prefix.end());
                    key.insert(key.end(), stored.begin(), stored.end());
                    if (key.empty() || key[0] != direction) return {};
                    return base::fail(storage::malformed_key("adjacency", key));
                }
            }
        }
        return {};
    };
    TRY(count_all());
    count_batch();
    return {};
}

// compare_with_op of two Ints (inline: a scan calls it once per edge).
[[gnu::always_inline]] inline bool compare_ints(std::int64_t left, parser::BinaryOperator op, std::int64_t right) {
    switch (op) {
        case parser::BinaryOperator::Eq: return left == right;
        case parser::BinaryOperator::NotEq: return left != right;
        case parser::BinaryOperator::Lt: return left < right;
        case parser::BinaryOperator::Gt: return left > right;
        case parser::BinaryOperator::LtEq: return left <= right;
        case parser::BinaryOperator::GtEq: return left >= right;
        default: return false;
    }
}

// Counts the edges of the edge tree whose key starts with two hexadecimal digits (an id text's
// first two) numbered in [256 range / ranges, 256 (range + 1) / ranges) (ranges divides 256;
// the first range also takes the keys before "0", and each key that does not start with two
// digits goes with the pair of digits before it: "9z" with "9f", ":" with "9f", "a" with "a0")
// that pass the plan's type and edge test, once per end that is a source along the plan's
// direction with a neighbour that passes, into `counts`. A failure is the first in key order
// of the range.
DbResult<void> count_edges(const storage::Storage& store, const SourceCountPlan& plan, unsigned range, unsigned ranges,
                           const std::vector<Part>& tables, const std::array<std::uint8_t, 256>& part_of,
                           const std::vector<std::size_t>& first_group, std::vector<std::uint64_t>& counts) {
    const unsigned from = 256 * range / ranges, to = 256 * (range + 1) / ranges;
    const auto hold = store.engine()->hold_reads();  // the scans run to their end without writing
    const PropertySelection selection = PropertySelection::only({plan.edge_test->name});
    const TraverseStream::Spec::EdgeTest& test = *plan.edge_test;
    const bool outgoing = plan.direction != parser::Direction::Incoming;
    const bool incoming = plan.direction != parser::Direction::Outgoing;
    constexpr std::size_t kBatch = 32;
    std::array<std::pair<Uuid, Uuid>, kBatch> batch;  // (source, neighbour)
    std::size_t pending = 0;
    const auto table_of = [&](const Uuid& id) -> const IdMap<std::uint32_t>& {
        return tables[part_of[id.bytes[0]]].nodes;
    };
    const auto count_batch = [&] {
        for (std::size_t i = 0; i < pending; ++i) {
            table_of(batch[i].first).prefetch(batch[i].first);
            table_of(batch[i].second).prefetch(batch[i].second);
        }
        for (std::size_t i = 0; i < pending; ++i) {
            const auto& sources = table_of(batch[i].first);
            const auto source = sources.find(batch[i].first);
            if (source == sources.end() || (source->second & kGroupMask) == 0) continue;
            const auto& neighbours = table_of(batch[i].second);
            const auto neighbour = neighbours.find(batch[i].second);
            if (neighbour == neighbours.end() || (neighbour->second & kNeighbourBit) == 0) continue;
            ++counts[first_group[source->second >> kPartShift & (kMostParts - 1)] + (source->second & kGroupMask) - 1];
        }
        pending = 0;
    };
    const auto add = [&](const Uuid& source, const Uuid& neighbour) {
        batch[pending++] = {source, neighbour};
        if (pending == kBatch) count_batch();
    };
    // A record of the usual form is read for its ends, type and tested property straight from
    // its bytes (an Int tested against an Int literal without building a value); any other
    // record is decoded.
    Uuid source, target;
    std::string_view type;
    std::optional<PropertyValue> tested;
    std::span<const std::uint8_t> raw;
    std::int64_t stored = 0;
    const bool int_literal = test.literal.tag() == ValueTag::Int;
    const std::int64_t literal = int_literal ? test.literal.as_int() : 0;
    Edge edge;
    // The edges of the pattern's type with the tested Int as their one property, as a graph
    // of them writes every edge: read from fixed offsets (any other record as below).
    const std::optional<records::UsualEdgeIntReader> usual =
        int_literal && plan.edge_type ? records::UsualEdgeIntReader::make(*plan.edge_type, test.name) : std::nullopt;
    const auto count_record = [&](std::span<const std::uint8_t> value) -> DbResult<void> {
        if (usual && usual->read(value, source, target, stored)) {
            if (test.literal_left ? compare_ints(literal, test.op, stored) : compare_ints(stored, test.op, literal)) {
                if (outgoing) add(source, target);
                if (incoming) add(target, source);
            }
            return {};
        }
        if (int_literal && records::find_usual_edge_value(value, test.name, source, target, type, raw) &&
            (raw.empty() || records::read_plain_int(raw, stored))) {
            if (raw.empty() || (plan.edge_type && !records::same_text(type, *plan.edge_type))) return {};
            if (!(test.literal_left ? compare_ints(literal, test.op, stored) : compare_ints(stored, test.op, literal))) {
                return {};
            }
        } else {
            if (!records::read_usual_edge_ends(value, test.name, source, target, type, tested)) {
                TRY(records::read_edge_selected_into(value, selection, edge));
                source = edge.source;
                target = edge.target;
                type = edge.edge_type;
                const auto it = edge.properties.find(test.name);
                tested = it == edge.properties.end() ? std::nullopt : std::optional<PropertyValue>(it->second);
            }
            if (!tested || (plan.edge_type && type != *plan.edge_type)) return {};
            if (!(test.literal_left ? compare_with_op(test.literal, test.op, *tested)
                                    : compare_with_op(*tested, test.op, test.literal))) {
                return {};
            }
        }
        if (outgoing) add(source, target);
        if (incoming) add(target, source);
        return {};
    };
    // The keys that start with a hexadecimal digit (every edge key is an id text, so nearly
    // all of them) are read by value, without their keys: a whole first digit in one scan, or,
    // in a range that takes part of one, each pair of digits in one. The keys that lie between
    // these prefixes, which only a foreign or damaged key can be, are read with their keys up
    // to the next prefix; all in key order, so the first failure is the first in key order.
    constexpr char kDigits[] = "0123456789abcdef";
    // The character after a digit in byte order.
    const auto after = [](char digit) { return static_cast<char>(digit + 1); };
    const auto bytes = [](std::string_view text) {
        return storage::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    };
    const auto read_keys_until = [&](std::string_view start, std::optional<std::string_view> end) -> DbResult<void> {
        auto scan = start.empty() ? store.edges().iter() : store.edges().range(bytes(start));
        while (auto item = scan->next_view()) {
            if (!*item) return base::fail(std::move(*item).error());
            const storage::ByteView key = (*item)->first;
            if (end && std::string_view(reinterpret_cast<const char*>(key.data()), key.size()) >= *end) break;
            TRY(count_record((*item)->second));
        }
        return {};
    };
    const auto read_values = [&](std::string_view prefix) -> DbResult<void> {
        auto scan = store.edges().scan_prefix(bytes(prefix));
        while (auto values = scan->next_values()) {
            if (!*values) return base::fail(std::move(*values).error());
            for (const storage::ByteView value : **values) TRY(count_record(value));
        }
        return {};
    };
    for (unsigned first = from / 16; first < (to + 15) / 16; ++first) {
        const char digit = kDigits[first];
        const unsigned second_from = std::max(from, 16 * first) - 16 * first;
        const unsigned second_to = std::min(to, 16 * first + 16) - 16 * first;
        if (first == 0 && second_from == 0) TRY(read_keys_until("", "0"));
        if (second_from == 0 && second_to == 16) {
            TRY(read_values(std::string_view(&digit, 1)));
        } else {
            for (unsigned second = second_from; second < second_to; ++second) {
                const char pair[2] = {digit, kDigits[second]};
                if (second == 0) TRY(read_keys_until(std::string_view(&digit, 1), std::string_view(pair, 2)));
                TRY(read_values(std::string_view(pair, 2)));
                if (second == 9) {
                    const char from_key[2] = {digit, after('9')}, to_key[2] = {digit, 'a'};
                    TRY(read_keys_until(std::string_view(from_key, 2), std::string_view(to_key, 2)));
                }
                if (second == 15) {
                    const char from_key[2] = {digit, after('f')}, to_key = after(digit);
                    TRY(read_keys_until(std::string_view(from_key, 2), std::string_view(&to_key, 1)));
                }
            }
        }
        if (second_to == 16 && first == 9) TRY(read_keys_until(":", "a"));
        if (second_to == 16 && first == 15) TRY(read_keys_until("g", std::nullopt));
    }
    count_batch();
    return {};
}

}  // namespace

unsigned source_count_ranges(std::uint64_t edges) { return edges >= (std::uint64_t{1} << 18) ? 64 : 16; }

// A part's table is reserved for its share of the nodes and an eighth more (the shares of
// random ids vary); the hash map keeps at most 7 of every 8 slots filled, in 2^k - 1 slots.
std::uint64_t source_count_table_slots(std::uint64_t nodes, unsigned parts) {
    const std::uint64_t expected = nodes / parts + nodes / parts / 8;
    return std::bit_ceil(expected + expected / 7 + 1) - 1;
}

unsigned source_count_parts(std::uint64_t nodes, unsigned threads) {
    if (nodes < 16384) return 1;
    threads = std::clamp(threads, 1u, kMostParts);
    // More parts only for tables an eighth smaller or more: each part is a task of its own.
    unsigned best = threads;
    for (unsigned parts = threads + 1; parts <= kMostParts; ++parts) {
        if (8 * parts * source_count_table_slots(nodes, parts) < 7 * best * source_count_table_slots(nodes, best)) {
            best = parts;
        }
    }
    return best;
}

unsigned source_count_threads(std::uint64_t edges) { return edges >= 32768 ? part_threads() : 1; }

std::optional<SourceCountPlan> source_count_plan(const parser::Query& query, const PatternVariables& variables,
                                                 const QueryReads& reads) {
    if (query.from.patterns.size() != 1) return std::nullopt;
    if (variables.source == variables.target) return std::nullopt;
    // WHERE as a chain of AND (which is true exactly when every conjunct is, none of them failing
    // without a function call): at most one edge test, the other conjuncts each reading one end.
    std::optional<TraverseStream::Spec::EdgeTest> edge_test;
    std::vector<Expression> source_conditions, target_conditions;
    if (query.filter) {
        for (const Expression* leaf : and_conjuncts(query.filter->condition)) {
            const Expression& conjunct = *leaf;
            if (auto test = sole_edge_test(conjunct, variables.source, variables.target)) {
                if (edge_test) return std::nullopt;
                edge_test = std::move(test);
                continue;
            }
            const auto end = single_end_conjunct(conjunct, variables.source, variables.target);
            if (!end) return std::nullopt;
            (*end == PatternEnd::Source ? source_conditions : target_conditions).push_back(conjunct);
        }
    }
    const auto& elements = query.from.patterns.front().elements;
    if (elements.size() != 3) return std::nullopt;
    const auto* source = std::get_if<parser::NodePattern>(&elements[0]);
    const auto* rel = std::get_if<parser::RelationshipPattern>(&elements[1]);
    const auto* target = std::get_if<parser::NodePattern>(&elements[2]);
    if (source == nullptr || rel == nullptr || target == nullptr) return std::nullopt;
    if (!source->properties.empty() || !rel->properties.empty() || !target->properties.empty()) return std::nullopt;
    if (variables.relationship &&
        (*variables.relationship == variables.source || *variables.relationship == variables.target)) {
        return std::nullopt;
    }
    // Counts of nothing, *, or a bare variable: the same for every match of a source (in the
    // projections and in HAVING, whose other reads are grouped values).
    const auto counts_matches = [](const Expression::FunctionCall& call) {
        if (call.args.empty() || call.args.front().as<Expression::Wildcard>() != nullptr) return true;
        const auto* prop = call.args.front().as<Expression::Property>();
        return prop != nullptr && prop->property.empty();
    };
    for (const auto& projection : query.find.projections) {
        const auto* expr = std::get_if<ProjectionExpression>(&projection);
        if (expr == nullptr) return std::nullopt;
        const auto* call = expr->expr.as<Expression::FunctionCall>();
        if (call == nullptr) continue;  // a grouped expression (checked below)
        if (!counts_matches(*call)) return std::nullopt;
    }
    if (query.having && walk_expression(query.having->condition, [&](const Expression& e) {
            const auto* call = e.as<Expression::FunctionCall>();
            if (call == nullptr) return Walk::Descend;
            return counts_matches(*call) ? Walk::SkipChildren : Walk::Stop;
        })) {
        return std::nullopt;
    }
    SourceCountPlan plan;
    if (query.group_by) {
        for (const Expression& expr : query.group_by->expressions) {
            bool source_only = true;
            walk_expression(expr, [&](const Expression& e) {
                const auto* prop = e.as<Expression::Property>();
                if (e.as<Expression::FunctionCall>() != nullptr || (prop != nullptr && prop->variable != variables.source)) {
                    source_only = false;
                }
                return source_only ? Walk::Descend : Walk::Stop;
            });
            if (!source_only) return std::nullopt;
            plan.group_by.push_back(expr);
        }
    }
    // Nothing of the edge record, nothing of the neighbour but its label.
    const std::string known[] = {variables.source, variables.target};
    RecordNeeds edge = reads.except(known, rel->properties);
    std::erase(edge.names, "type");
    if (edge_test) std::erase(edge.names, edge_test->name);
    if (edge.all || !edge.names.empty()) return std::nullopt;
    // Of the neighbour, nothing but what its conditions read.
    const RecordNeeds target_needs = reads.of(variables.target, target->properties);
    if (target_needs.record) {
        if (target_conditions.empty()) return std::nullopt;
        parser::Query rest = query;
        rest.filter.reset();
        if (QueryReads(rest).of(variables.target, target->properties).record) return std::nullopt;
    }
    plan.source_label = source->label;
    plan.source_selection = reads.of(variables.source, source->properties).selection();
    plan.direction = rel->direction;
    plan.edge_type = rel->rel_type;
    plan.target_label = target->label;
    plan.target_selection = target_needs.selection();
    plan.variables = variables;
    plan.edge_test = std::move(edge_test);
    plan.source_conditions = std::move(source_conditions);
    plan.target_conditions = std::move(target_conditions);
    return plan;
}

DbResult<std::vector<CountedMatch>> count_matches_by_source_group(const Graph& graph, const SourceCountPlan& plan,
                                                                  unsigned parts, unsigned threads, unsigned ranges) {
    parts = std::clamp(parts, 1u, kMostParts);
    threads = std::clamp(threads, 1u, kMostParts);
    // One range on one thread; else a power of two from 16 to 256 (a range is whole first id bytes,
    // or whole pairs of an edge key's first digits).
    ranges = threads == 1 ? 1 : std::bit_ceil(std::clamp(ranges, 16u, 256u));
    const storage::Storage& store = *graph->storage;
    const auto part_of = part_of_bytes(parts);
    std::size_t expected = 0;
    if (const auto counts = store.record_counts()) expected = counts->nodes / parts + counts->nodes / parts / 8;
    std::vector<Part> read(parts);
    TRY(run_parts(parts, "source count", [&](unsigned p) {
        return read_nodes(graph, plan, p, 256 * p / parts, 256 * (p + 1) / parts, expected, read[p]);
    }));
    for (Part& part : read) {
        for (const auto& [id, group] : part.strays) read[part_of[id.bytes[0]]].nodes[id] |= group;
    }
    std::vector<std::size_t> first_group(kMostParts, 0);
    std::size_t groups = 0;
    for (unsigned p = 0; p < parts; ++p) {
        first_group[p] = groups;
        groups += read[p].groups.size();
    }

    std::optional<std::uint32_t> type_id;
    if (plan.edge_type) {
        type_id = store.edge_types().find(*plan.edge_type);
        if (!type_id) return std::vector<CountedMatch>();  // a type never stored has no edge
    }
    std::vector<std::uint8_t> directions;
    if (plan.direction != parser::Direction::Incoming) {
        directions.push_back(static_cast<std::uint8_t>(storage::Direction::Outgoing));
    }
    if (plan.direction != parser::Direction::Outgoing) {
        directions.push_back(static_cast<std::uint8_t>(storage::Direction::Incoming));
    }
    // The edges are counted by `threads` threads (each with its counts) over `ranges` ranges,
    // which need not follow the parts of the node tables.
    std::vector<std::vector<std::uint64_t>> counts(threads, std::vector<std::uint64_t>(groups, 0));
    std::vector<std::vector<std::uint32_t>> type_ids(threads);
    if (plan.edge_test) {
        // The edge tree in ranges of its keys' first two characters.
        TRY(run_ranges(ranges, threads, "source count", [&](unsigned range, unsigned thread) {
            return count_edges(store, plan, range, ranges, read, part_of, first_group, counts[thread]);
        }));
    } else {
        // The adjacency keys in ranges of the first id byte.
        TRY(run_ranges(ranges, threads, "source count", [&](unsigned range, unsigned thread) -> DbResult<void> {
            for (const std::uint8_t direction : directions) {
                TRY(count_entries(store, direction, type_id, 256 * range / ranges, 256 * (range + 1) / ranges, read,
                                  part_of, first_group, counts[thread], type_ids[thread]));
            }
            return {};
        }));
    }
    for (const auto& seen : type_ids) {
        for (const std::uint32_t type : seen) {
            if (!store.edge_types().name_of(type)) {
                return base::fail(DbError::query_execution(fmt::format("Unknown edge type id {} in the adjacency", type)));
            }
        }
    }

    std::vector<CountedMatch> matches;
    const auto neighbour = std::make_shared<const Node>();
    for (unsigned p = 0; p < parts; ++p) {
        for (std::size_t g = 0; g < read[p].groups.size(); ++g) {
            std::uint64_t total = 0;
            for (const auto& counted : counts) total += counted[first_group[p] + g];
            if (total == 0) continue;
            CountedMatch counted;
            counted.match.source = read[p].groups[g];
            counted.match.target = neighbour;
            counted.match.edge.emplace();
            counted.count = total;
            matches.push_back(std::move(counted));
        }
    }
    return matches;
}

}  // namespace vetchdb::query::vtql::executor
