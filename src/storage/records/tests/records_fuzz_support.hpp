// Mutation fuzzing of the stored records' decoders: seeds written by the encoders themselves
// (nodes, edges, versions, embeddings, id lists, property values, log records), mutated, and
// handed to every reader of those bytes. Nothing may crash, hang or overread (the sanitizer
// builds see the last), and whatever a full decoder accepts must encode and decode back to
// itself, with the summary and partial readers agreeing with it. Shared by the short run of the
// fast suite and the long run of the slow label.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <random>
#include <typeinfo>

#include "storage/records/embedding.hpp"
#include "storage/records/id_lists.hpp"
#include "storage/records/node_edge.hpp"
#include "storage/records/versioned.hpp"
#include "storage/records/wal_record.hpp"
#include "base/testing/mutate_bytes.hpp"
#include "types/testing/random_values.hpp"
#include "types/value_codec.hpp"

namespace vetchdb::records_fuzz {

using base::testing::FuzzBytes;
using base::testing::bytes_of;
using base::testing::mutate_bytes;
using base::testing::text_of;

// Keeps the low byte of one draw per id byte, so an id depends on the generator's state alone and
// a seed gives the same ids on each run.
inline Uuid id_from(std::mt19937_64& rng) {
    Uuid id;
    for (auto& b : id.bytes) b = static_cast<std::uint8_t>(rng());
    return id;
}

// The two pools stay apart because a mutant is built with its own pool at hand and goes to the
// readers of that format. Both must hold at least one entry, since run() picks with a modulo by
// the pool's size.
struct Seeds {
    std::vector<FuzzBytes> msgpack;  // every stored MessagePack record form
    std::vector<FuzzBytes> json;     // log records and JSON values
};

// Both generators start from the same number, so one seed gives one fixed set of records. The
// order of the draws is part of that: adding or moving a call to rng or gen changes the records
// built after it, and a seed noted from an earlier failure then means something else. Draws inside
// a braced initialiser are safe to rely on, as C++ evaluates them left to right.
inline Seeds make_seeds(std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    testing::ValueGenerator gen(seed);
    Seeds out;
    const auto add = [&](const msgpack::Buffer& b) { out.msgpack.emplace_back(b.begin(), b.end()); };
    for (int i = 0; i < 6; ++i) {
        const Node node{id_from(rng), gen.text(), gen.map(), static_cast<NodeKind>(gen.below(6))};
        const Edge edge{id_from(rng), id_from(rng), id_from(rng), gen.text(), gen.map()};
        add(node.to_msgpack().value());
        add(edge.to_msgpack().value());
        // The two conditions on i run through all four mixes of absent and present prev_version
        // and valid_to: i = 0 has neither, 1 has both, 2 has valid_to alone and 3 has prev_version
        // alone.
        add(VersionedNode{node.id, 3, 9, node, i % 2 ? std::optional<std::uint64_t>(2) : std::nullopt, 4,
                          i % 3 ? std::optional<std::uint64_t>(12) : std::nullopt}
                .to_msgpack()
                .value());
        // In an edge version the last three values are valid_from, valid_to and prev_version, not
        // the node version's order, so it is prev_version that alternates here.
        add(VersionedEdge{edge.id, 1, 7, edge, 0, std::nullopt, i % 2 ? std::optional<std::uint64_t>(5) : std::nullopt}
                .to_msgpack()
                .value());
        add(encode_value_msgpack(gen.value()).value());
        out.json.push_back(bytes_of(WalRecord{wal::InsertNode{7, node}}.to_json().value()));
        out.json.push_back(bytes_of(WalRecord{wal::DeleteEdge{8, edge.id, edge}}.to_json().value()));
    }
    // Scalar-only records take the readers' direct roads.
    PropertyMap scalars{{"x", PropertyValue::integer(5)},       {"s", PropertyValue::string("h\xC3\xA9llo")},
                        {"f", PropertyValue::floating(2.5)},    {"b", PropertyValue::boolean(true)},
                        {"n", PropertyValue::null()},           {"x", PropertyValue::integer(-300000)}};
    // The label "A" and the keys x, s and f are the ones check_node_readers asks for, so its label
    // filter and its named reads have a record that matches, whatever the random labels and keys
    // turn out to be.
    add(Node{id_from(rng), "A", scalars, NodeKind::Individual}.to_msgpack().value());
    add(Edge{id_from(rng), id_from(rng), id_from(rng), "KNOWS", scalars}.to_msgpack().value());
    add(Embedding::make(id_from(rng), {1.0f, -2.5f, 0.0f}, "m").to_msgpack().value());
    add(EdgeEmbedding{id_from(rng), {0.5f}, "edge-model", 1}.to_msgpack().value());
    add(PathReferenceEmbedding{"p", "nm", "em", {1.0f, 2.0f}, 1700000000}.to_msgpack().value());
    // One number for several MessagePack widths: 9 and 0 take a single byte, 300 takes three,
    // 70000 takes five and 2^40 takes nine. A mutation can so hit a marker of each size.
    const std::vector<std::uint64_t> numbers{9, 300, 70000, 1ULL << 40, 0};
    add(storage::encode_u64_list(numbers));
    const std::vector<Uuid> ids{id_from(rng), id_from(rng)};
    add(storage::encode_uuid_list(ids));
    // Written by hand to bring in log record kinds the loop above does not encode, and a body
    // given as a list rather than an object. Nothing here requires the decoder to accept them:
    // check_json tests further only what was accepted.
    for (const auto* text : {R"({"Commit":{"tx_id":3,"timestamp":9}})", R"({"Begin":[1,2]})",
                             R"({"Checkpoint":{"timestamp":4,"active_transactions":[1,2]}})",
                             R"({"Abort":{"tx_id":0}})"}) {
        out.json.push_back(bytes_of(text));
    }
    // Two whole nodes in one log record, one with scalar properties and one with an empty map.
    out.json.push_back(bytes_of(
        WalRecord{wal::UpdateNode{1, ids[0], Node{ids[0], "a", scalars, NodeKind::Class},
                                  Node{ids[0], "b", {}, NodeKind::Restriction}}}
            .to_json()
            .value()));
    return out;
}

// Two digits for each byte, 5 giving "05", so the text of a failing record can be turned back into
// bytes without doubt about where each one starts.
template <typename Buffer>
std::string hex(const Buffer& b) {
    std::string out;
    for (std::uint8_t c : b) out += fmt::format("{:02x}", c);
    return out;
}

// Records the same but for the order of their properties (NaN equal to itself).
inline bool same(const Node& a, const Node& b) {
    return a.id == b.id && a.label == b.label && a.kind == b.kind && testing::identical(a.properties, b.properties);
}
inline bool same(const Edge& a, const Edge& b) {
    return a.id == b.id && a.source == b.source && a.target == b.target && a.edge_type == b.edge_type &&
           testing::identical(a.properties, b.properties);
}
// Goes through same() for the nested node instead of comparing whole versions with ==, so property
// order and NaN are treated as they are for a bare node.
inline bool same(const VersionedNode& a, const VersionedNode& b) {
    return a.id == b.id && a.version == b.version && a.timestamp == b.timestamp && same(a.node_data, b.node_data) &&
           a.prev_version == b.prev_version && a.valid_from == b.valid_from && a.valid_to == b.valid_to;
}
inline bool same(const VersionedEdge& a, const VersionedEdge& b) {
    return a.id == b.id && a.version == b.version && a.timestamp == b.timestamp && same(a.edge_data, b.edge_data) &&
           a.prev_version == b.prev_version && a.valid_from == b.valid_from && a.valid_to == b.valid_to;
}
// Overload resolution prefers the plain functions above on an exact match, so this one serves the
// embedding records. Their == has to count NaN equal to NaN, since a mutated vector can well hold
// one.
template <typename Record>
bool same(const Record& a, const Record& b) {
    return a == b;
}

// A record a decoder accepted encodes, and its bytes decode to the same record.
template <typename Record>
void expect_round_trip(const Record& record) {
    // An ASSERT leaves just this function, so the caller goes on with its next reader. The loop in
    // run() asks gtest about fatal failures to stop.
    auto bytes = record.to_msgpack();
    ASSERT_TRUE(bytes.has_value()) << bytes.error().to_string();
    auto back = Record::from_msgpack(*bytes);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    // The records are compared, not the bytes, because an accepted input need not be in the form
    // the encoder writes: integers may be wider than needed, for example.
    ASSERT_TRUE(same(*back, record)) << typeid(Record).name() << " " << hex(*bytes);
}

// The full decoder is the reference. Whatever it accepts, the summary must accept too and agree
// on; when it refuses, the summary's answer is not judged.
inline void check_node_readers(std::span<const std::uint8_t> b) {
    auto node = Node::from_msgpack(b);
    auto summary = records::read_node_summary(b);
    if (node) {
        ASSERT_TRUE(summary.has_value()) << summary.error().to_string();
        EXPECT_EQ(summary->id, node->id);
        EXPECT_EQ(summary->label, node->label);
        // Compared with the size of the decoded map, so an input that names a key twice must come
        // out with the same count on both sides.
        EXPECT_EQ(summary->property_count, node->properties.size());
        auto bytes = node->to_msgpack();
        ASSERT_TRUE(bytes.has_value()) << bytes.error().to_string();
        auto back = Node::from_msgpack(*bytes);
        ASSERT_TRUE(back.has_value()) << back.error().to_string();
        EXPECT_TRUE(same(*back, *node)) << hex(*bytes);
    }
    // The scalar seeds have no "gone", so a name without a value is asked for as well.
    static const std::vector<std::string> names{"x", "s", "f", "gone"};
    const auto selection = PropertySelection::only(names);
    for (const auto& label : {std::optional<std::string>(), std::optional<std::string>("A")}) {
        auto fresh = records::read_node_selected(b, selection, label);
        // Starts out filled with another label, kind and an "x" property. A reader that did not
        // clear its target would leave "old" behind when the record has no "x", and the comparison
        // below would show it.
        Node into{Uuid{}, "stale", {{"x", PropertyValue::string("old")}}, NodeKind::Class};
        auto reused = records::read_node_selected_into(b, selection, label, into);
        // A decode error and a success that yields no node are different outcomes. Both readers
        // must agree on the first, and the second is looked at separately.
        ASSERT_EQ(fresh.has_value(), reused.has_value());
        if (fresh && fresh->has_value()) {
            ASSERT_TRUE(*reused);
            EXPECT_TRUE(testing::identical((*fresh)->properties, into.properties));
        }
        std::vector<std::optional<PropertyValue>> values(names.size());
        Uuid id;
        // The check goes one way: the direct reader may decline a record the full read accepts,
        // but may not accept one it refuses.
        const auto straight = records::read_usual_node_values(b, label, names, id, values);
        if (straight && *straight) {
            ASSERT_TRUE(fresh && fresh->has_value()) << "a direct read of a record the full read refuses";
            EXPECT_EQ(id, (*fresh)->id);
        }
        std::span<const std::uint8_t> value;
        (void)records::find_usual_node_value(b, label, "s", id, value);
        // Looked at whatever the call returned. A view left in value has to lie wholly inside the
        // input, while an empty one may have a null pointer and is passed over.
        if (!value.empty()) {
            ASSERT_GE(value.data(), b.data());
            ASSERT_LE(value.data() + value.size(), b.data() + b.size());
        }
    }
}

// Follows the node check without a summary: full round trip, fresh against reused target, then the
// direct readers against the selected read.
inline void check_edge_readers(std::span<const std::uint8_t> b) {
    auto edge = Edge::from_msgpack(b);
    if (edge) {
        auto bytes = edge->to_msgpack();
        ASSERT_TRUE(bytes.has_value()) << bytes.error().to_string();
        auto back = Edge::from_msgpack(*bytes);
        ASSERT_TRUE(back.has_value()) << back.error().to_string();
        EXPECT_TRUE(same(*back, *edge)) << hex(*bytes);
    }
    static const std::vector<std::string> names{"x", "s", "gone"};
    const auto selection = PropertySelection::only(names);
    auto fresh = records::read_edge_selected(b, selection);
    Edge into{Uuid{}, Uuid{}, Uuid{}, "stale", {{"x", PropertyValue::string("old")}}};
    auto reused = records::read_edge_selected_into(b, selection, into);
    ASSERT_EQ(fresh.has_value(), reused.has_value());
    if (fresh) {
        EXPECT_TRUE(testing::identical(fresh->properties, into.properties));
    }
    std::vector<std::optional<PropertyValue>> values(names.size());
    Uuid id, source, target;
    if (records::read_usual_edge_values(b, names, id, values)) {
        ASSERT_TRUE(fresh.has_value()) << "a direct read of a record the full read refuses " << hex(b);
    }
    std::string_view type;
    std::optional<PropertyValue> one;
    if (records::read_usual_edge_ends(b, "x", source, target, type, one)) {
        // Asks for the same single property as the direct read, so the two must agree on whether
        // "x" is there at all.
        auto only_x = records::read_edge_selected(b, PropertySelection::only({"x"}));
        ASSERT_TRUE(only_x.has_value()) << "a direct read of a record the full read refuses " << hex(b);
        EXPECT_EQ(type, only_x->edge_type);
        EXPECT_EQ(source, only_x->source);
        const auto it = only_x->properties.find("x");
        // Has to be an ASSERT, because the next step dereferences the iterator.
        ASSERT_EQ(one.has_value(), it != only_x->properties.end());
        if (one) EXPECT_TRUE(testing::identical(*one, it->second));
    }
    std::span<const std::uint8_t> value;
    if (records::find_usual_edge_value(b, "s", source, target, type, value) && !value.empty()) {
        ASSERT_GE(value.data(), b.data());
        ASSERT_LE(value.data() + value.size(), b.data() + b.size());
    }
}

// Every MessagePack reader of stored bytes on `b`.
inline void check_msgpack(const FuzzBytes& input) {
    // A heap block of exactly the input's size, so that the sanitizer sees any overread.
    const std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[input.size() + (input.empty() ? 1 : 0)]);
    std::copy(input.begin(), input.end(), copy.get());
    // For an empty input the block has one byte but the span has length 0, so the readers get a
    // valid pointer they must not read from.
    const std::span<const std::uint8_t> b(copy.get(), input.size());
    check_node_readers(b);
    check_edge_readers(b);
    // Each decoder gets the bytes whatever record they grew from, so a mutated node also reaches
    // the embedding and list decoders. A refusal counts as a pass.
    if (auto r = VersionedNode::from_msgpack(b)) expect_round_trip(*r);
    if (auto r = VersionedEdge::from_msgpack(b)) expect_round_trip(*r);
    if (auto r = Embedding::from_msgpack(b)) expect_round_trip(*r);
    if (auto r = EdgeEmbedding::from_msgpack(b)) expect_round_trip(*r);
    if (auto r = PathReferenceEmbedding::from_msgpack(b)) expect_round_trip(*r);
    if (auto r = storage::decode_u64_list(b)) {
        EXPECT_EQ(storage::decode_u64_list(storage::encode_u64_list(*r)).value(), *r);
    }
    if (auto r = storage::decode_uuid_list(b)) {
        EXPECT_EQ(storage::decode_uuid_list(storage::encode_uuid_list(*r)).value(), *r);
    }
    // Compared with identical() so that a NaN inside the value does not count as a difference.
    if (auto v = decode_value_msgpack(b)) {
        auto again = encode_value_msgpack(*v);
        ASSERT_TRUE(again.has_value());
        auto back = decode_value_msgpack(*again);
        ASSERT_TRUE(back.has_value()) << back.error();
        EXPECT_TRUE(testing::identical(*back, *v));
    }
    // The result is not compared with anything: the call is there for crashes and overreads.
    std::int64_t i = 0;
    (void)records::read_plain_int(b, i);
}

// Asks less than the MessagePack check: a log record must come back as the same variant, and a
// plain value must decode again, but their contents are not compared.
inline void check_json(const FuzzBytes& input) {
    const std::string text = text_of(input);
    if (auto r = WalRecord::from_json(text)) {
        auto json = r->to_json();
        ASSERT_TRUE(json.has_value()) << json.error().to_string();
        auto back = WalRecord::from_json(*json);
        ASSERT_TRUE(back.has_value()) << back.error();
        EXPECT_EQ(wal_variant_name(*back), wal_variant_name(*r));
    }
    if (auto v = decode_value_json(text)) {
        auto again = encode_value_json(*v);
        // The encoder may refuse a value that the decoder accepted, and that passes. What it does
        // write must be readable.
        if (again) {
            auto back = decode_value_json(*again);
            ASSERT_TRUE(back.has_value()) << back.error();
        }
    }
}

// Seeds, every cut of them, and `rounds` mutations of each kind.
inline void run(std::uint64_t seed, int rounds) {
    const Seeds seeds = make_seeds(seed);
    for (const auto& s : seeds.msgpack) {
        // The step grows with the record to keep this to at most 128 cuts each: up to 127 bytes it
        // is 1, and a record of 300 bytes is cut at 0, 3, 6 and so on to 300.
        for (std::size_t len = 0; len <= s.size(); len += 1 + s.size() / 128) {
            check_msgpack(FuzzBytes(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(len)));
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
    for (const auto& s : seeds.json) check_json(s);
    // A fresh generator on the same seed, so the mutations do not depend on how many draws
    // make_seeds took.
    std::mt19937_64 rng(seed);
    for (int i = 0; i < rounds; ++i) {
        const auto& m = seeds.msgpack[rng() % seeds.msgpack.size()];
        const FuzzBytes mutant = mutate_bytes(rng, m, seeds.msgpack);
        check_msgpack(mutant);
        if (::testing::Test::HasFatalFailure()) {
            // Names what is needed to repeat the failure: run() with this seed and i + 1 rounds
            // arrives at the same mutant.
            ADD_FAILURE() << "seed " << seed << " round " << i;
            return;
        }
        // Draws from the same generator as the MessagePack half, so leaving out either half
        // changes the mutants of the other.
        const auto& j = seeds.json[rng() % seeds.json.size()];
        check_json(mutate_bytes(rng, j, seeds.json));
        if (::testing::Test::HasFatalFailure()) {
            ADD_FAILURE() << "seed " << seed << " json round " << i;
            return;
        }
    }
}

}  // namespace vetchdb::records_fuzz
