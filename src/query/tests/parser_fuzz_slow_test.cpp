// A minute of mutation fuzzing of the parser (label "slow"; run it in the AddressSanitizer
// build): every result must be a well-formed tree or a sound parse error.
#include "parser_fuzz_support.hpp"

#include <cstdlib>

TEST(ParserFuzz, OneMinuteMutationRun) {
    std::uint64_t seed = 0xF0221;
    if (const char* env = std::getenv("VTQL_FUZZ_SEED")) seed = std::strtoull(env, nullptr, 0);
    const std::size_t tried =
        vtql_fuzz::run_fuzz(seed, static_cast<std::size_t>(-1), std::chrono::seconds(60));
    RecordProperty("inputs", static_cast<int>(tried));
    EXPECT_GT(tried, 1000u);
}
