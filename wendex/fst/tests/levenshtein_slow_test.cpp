// The Levenshtein differential at full size: a 50,000-term vocabulary.
#include "wendex/fst/tests/levenshtein_oracle.hpp"

namespace wendex::fst {
namespace {

TEST(LevenshteinDfaSlow, MatchesBruteForceDistancesOver50kTerms) { testing::run_levenshtein_differential(50000, 20, 11); }

}  // namespace
}  // namespace wendex::fst
