// The phrase differential at a larger size: 1,500 documents a segment, 1,000 phrases, other seeds.
#include "wendex/query/tests/phrase_testing.hpp"

namespace wendex {
namespace {

TEST(PhraseQueryDifferentialSlow, ManyDocumentsAndPhrases) {
    for (std::uint32_t seed : {7u, 8u}) phrase_testing::run_phrase_differential(seed, 1500, 500);
}

}  // namespace
}  // namespace wendex
