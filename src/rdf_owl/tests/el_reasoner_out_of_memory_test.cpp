// ELReasoner running out of memory in the middle of an operation: the operation throws
// std::bad_alloc, and the reasoner (its axioms indexed by role among them) stays whole, so that
// the same operation succeeds once memory is back and gives what it gives when memory never ran
// out. Replaces the global allocator to make the n-th allocation fail (so it lives in its own
// test program).
#include <gtest/gtest.h>

#include <string>

#include "base/testing/replaced_allocator.hpp"
#include "rdf_owl/el_reasoner.hpp"
#include "reasoner_test_ids.hpp"

namespace vetchdb {
namespace {

// Longer than a text kept inside its own object: each new role name allocates.
std::string role(int i) { return "a role whose name is longer than a short text " + std::to_string(i); }

using reasoner_test::Inferences;
using reasoner_test::sorted;
using reasoner_test::uid;

// Domain axioms of many roles, none indexed yet: the next existential indexes them all.
ELReasoner with_domains() {
    ELReasoner r;
    for (int i = 0; i < 150; ++i) {
        r.existential_domains.push_back({role(i), uid(i), uid(1000 + i)});
        r.existential_domains.push_back({role(i % 7), uid(i), uid(2000 + i)});
    }
    EXPECT_TRUE(r.assert_subclass(uid(5), uid(6)));
    return r;
}

// Each operation runs out of memory at every allocation it makes in turn, is then run again
// with memory back, and must leave the reasoner deriving what a reasoner that never ran out
// derives.
TEST(ELReasonerOutOfMemory, AnOperationThatRunsOutOfMemoryLeavesTheRoleIndexWhole) {
    const auto operations = [](ELReasoner& r) {
        (void)*r.assert_existential(uid(3000), role(5), uid(5));
        (void)*r.assert_existential(uid(3001), role(120), uid(120));
        (void)r.assert_existential_domain(role(200), uid(7), uid(4000));
        (void)*r.assert_existential(uid(3002), role(200), uid(7));
    };
    ELReasoner reference = with_domains();
    operations(reference);
    const Inferences expected = sorted(reference.collect_inferences());
    ASSERT_GE(expected.size(), 4u);

    long long allowed = 0;
    for (bool ran_out = true; ran_out; ++allowed) {
        ELReasoner r = with_domains();
        ran_out = base::testing::runs_out_of_memory(allowed, [&] { operations(r); });
        if (ran_out) operations(r);  // with memory back
        ASSERT_EQ(sorted(r.collect_inferences()), expected) << "after " << allowed << " allocations";
        ASSERT_TRUE(r.is_subclass_of(uid(3000), uid(1005))) << allowed;
    }
    // The operations allocate: the loop met many points at which memory ran out.
    EXPECT_GT(allowed, 300);
}

}  // namespace
}  // namespace vetchdb
