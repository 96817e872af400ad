// The writer's end-to-end scenario at size: 100,000 documents from 4 producers, 2 workers,
// commits every 25,000 documents (see end_to_end.hpp).
#include "wendex/indexer/tests/end_to_end.hpp"

namespace wendex {
namespace {

TEST(WriterEndToEndSlow, HundredThousandDocuments) {
    testing::EndToEndSize size;
    size.phases = 4;
    size.docs_per_producer_phase = 6'250;
    size.vocabulary = 20'000;
    size.sampled_terms = 500;
    size.queries = 300;
    size.budget = 12'000'000;
    size.min_layer_size = 2'000;
    testing::run_end_to_end(size);
}

}  // namespace
}  // namespace wendex
