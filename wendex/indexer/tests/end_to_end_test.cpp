// The writer's end-to-end scenario in a short form (see end_to_end.hpp).
#include "wendex/indexer/tests/end_to_end.hpp"

namespace wendex {
namespace {

TEST(WriterEndToEnd, ShortRun) {
    testing::EndToEndSize size;
    size.phases = 3;
    size.docs_per_producer_phase = 150;
    size.sampled_terms = 60;
    size.queries = 30;
    size.budget = 40'000'000;
    testing::run_end_to_end(size);
}

}  // namespace
}  // namespace wendex
