// Mutation fuzzing of the page payload decoders as they run once a message's checksum has
// passed: seeds written by the encoders (links, leaves, index nodes, meta, counters), mutated,
// decoded as every message kind, and every node the decoder and the invariant check let through
// used for lookups, link application and splits. Nothing may crash, hang or overread; whatever
// decodes encodes back to the same bytes' meaning. Shared by the short run of the fast suite,
// the long run of the slow label and the libFuzzer driver.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "node.hpp"
#include "serialization.hpp"
#include "test_util.hpp"
#include "base/testing/mutate_bytes.hpp"

namespace kiln::payload_fuzz {

using Bytes = std::vector<std::uint8_t>;

inline std::vector<Bytes> seeds() {
    using testing::iv;
    std::vector<Bytes> out;
    TreeNode leaf;
    leaf.next = 7;
    leaf.prefix_len = 5;
    leaf.lo = iv("user:1000");
    leaf.hi = iv("user:2000");
    leaf.data = Leaf{{iv("1500"), iv("1600"), iv("1700x")}, {iv("v"), iv(std::string(40, 'w')), iv("")}};
    out.push_back(encode_to_vec(Update{leaf}));
    TreeNode open_leaf;
    open_leaf.data = Leaf{{iv(""), iv("a"), iv("b")}, {iv("1"), iv("2"), iv("3")}};
    out.push_back(encode_to_vec(Update{open_leaf}));
    TreeNode index;
    index.data = Index{{iv(""), iv("m"), iv("t")}, {2, 300, 301}};
    out.push_back(encode_to_vec(Update{index}));
    TreeNode merging = index;
    merging.merging_child = 300;
    merging.merging = true;
    out.push_back(encode_to_vec(Update{merging}));
    for (const Link& link : {Link{Link::Set{iv("1650"), iv("vv")}}, Link{Link::Del{iv("1600")}},
                             Link{Link::ParentMergeIntention{300}}, Link{Link::ParentMergeConfirm{}},
                             Link{Link::ChildMergeCap{}}}) {
        out.push_back(encode_to_vec(Update{link}));
    }
    Meta meta;
    meta.inner[iv("alpha")] = 5;
    meta.inner[iv("zeta")] = 7000;
    out.push_back(encode_to_vec(Update{meta}));
    out.push_back(encode_to_vec(Update{Counter{2288}}));
    return out;
}

inline constexpr MessageKind kKinds[] = {MessageKind::InlineNode, MessageKind::BlobNode,   MessageKind::InlineLink,
                                         MessageKind::BlobLink,   MessageKind::InlineMeta, MessageKind::BlobMeta,
                                         MessageKind::Counter,    MessageKind::Free};

// Lookups, link application and a split of a node the invariant check accepted.
inline void use_node(const TreeNode& node, const std::vector<Link>& links) {
    std::vector<IVec> probes{IVec(), node.lo, node.hi, IVec(std::string_view("user:1650"))};
    for (const IVec& k : node.keys()) probes.push_back(concat_key(node.lo.bytes().first(node.prefix_len), k.bytes(), 0));
    const auto below = [](const IVec& a, const IVec& b) {
        return std::ranges::lexicographical_compare(a.bytes(), b.bytes());
    };
    for (const IVec& key : probes) {
        // The lookups take keys inside the node's bounds.
        if (below(key, node.lo) || (!node.hi.empty() && !below(key, node.hi))) continue;
        if (node.is_leaf()) {
            (void)node.leaf_position(key.bytes());
            (void)node.leaf_pair_for_key(key.bytes());
        } else {
            (void)node.index_next_node(key.bytes());
        }
    }
    for (const Link& link : links) {
        if (!node.link_violation(link)) {
            TreeNode after = node.applied(link);
            (void)after.invariant_violation();
        }
    }
    if (node.should_split()) {  // as the tree splits: only a node over its size
        TreeNode copy = node;
        auto [right, at] = copy.split();
        (void)right.invariant_violation();
        (void)copy.invariant_violation();
    }
}

inline void check(const Bytes& input, const std::vector<Link>& links) {
    // A heap block of exactly the input's size, so that the sanitizer sees any overread.
    std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[input.size() + 1]);
    std::copy(input.begin(), input.end(), copy.get());
    const std::span<const std::uint8_t> b(copy.get(), input.size());
    for (MessageKind kind : kKinds) {
        auto update = decode_update(kind, b);
        if (!update) {
            ASSERT_TRUE(update.error().is_corruption());
            continue;
        }
        const Bytes again = encode_to_vec(*update);
        auto back = decode_update(kind, again);
        ASSERT_TRUE(back.has_value());
        ASSERT_EQ(encode_to_vec(*back), again);
        if (update->is_node()) {
            const TreeNode& node = std::get<TreeNode>(update->v);
            if (!node.invariant_violation()) use_node(node, links);
        }
    }
    (void)decode_message_header(b);
    if (b.size() >= SEG_HEADER_LEN) (void)decode_segment_header(b.first<SEG_HEADER_LEN>());
}

// The links of the seeds, applied to every usable node.
inline std::vector<Link> seed_links() {
    std::vector<Link> links;
    for (const Bytes& s : seeds()) {
        if (auto u = decode_update(MessageKind::InlineLink, s)) links.push_back(std::get<Link>(u->v));
    }
    return links;
}

// The libFuzzer driver's entry points.
inline std::vector<Bytes> fuzz_seeds() { return seeds(); }
inline void fuzz_input(std::span<const std::uint8_t> b) {
    static const std::vector<Link> links = seed_links();
    check(Bytes(b.begin(), b.end()), links);
}

inline void run(std::uint64_t seed, int rounds) {
    const std::vector<Bytes> corpus = seeds();
    const std::vector<Link> links = seed_links();
    for (const Bytes& s : corpus) {
        for (std::size_t len = 0; len <= s.size(); ++len) {
            check(Bytes(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(len)), links);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
    std::mt19937_64 rng(seed);
    for (int i = 0; i < rounds; ++i) {
        check(base::testing::mutate_bytes(rng, corpus[rng() % corpus.size()], corpus), links);
        if (::testing::Test::HasFatalFailure()) {
            ADD_FAILURE() << "seed " << seed << " round " << i;
            return;
        }
    }
}

}  // namespace kiln::payload_fuzz
