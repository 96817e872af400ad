// A short mutation-fuzzing run of the parser over accepted statements (a few seconds at most):
// every result must be a well-formed tree or a sound parse error, and no input may crash,
// overflow the stack or parse for long.
#include "parser_fuzz_support.hpp"

TEST(ParserFuzz, ShortMutationRun) {
    const std::size_t tried = vtql_fuzz::run_fuzz(0x5EED, 20000, std::chrono::seconds(5));
    EXPECT_GT(tried, 500u);
}
