// Short mutation fuzz run of the JSON scanner, the UUID parser and UTF-8 validation.
#include "text_fuzz_support.hpp"

namespace {

TEST(TextFuzz, MutatedTextsReadOrFailInsideTheText) { base::text_fuzz::run(3, 100000); }

}  // namespace
