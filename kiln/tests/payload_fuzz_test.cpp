// Short mutation fuzz run of the page payload decoders for the fast suite.
#include "payload_fuzz_support.hpp"

namespace kiln {
namespace {

TEST(PayloadFuzz, SeedNodesAreWellFormed) {
    for (const auto& s : payload_fuzz::seeds()) {
        auto u = decode_update(MessageKind::InlineNode, s);
        if (u && u->is_node()) {
            const auto violation = std::get<TreeNode>(u->v).invariant_violation();
            EXPECT_FALSE(violation.has_value()) << *violation;
        }
    }
}

TEST(PayloadFuzz, MutatedPayloadsFailAsCorruptionOrDecodeToUsableNodes) { payload_fuzz::run(11, 20000); }

}  // namespace
}  // namespace kiln
