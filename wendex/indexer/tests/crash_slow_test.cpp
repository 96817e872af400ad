// Crash rounds of the index writer: 200 kill -9 of an indexing and merging child (see crash.hpp).
#include "wendex/indexer/tests/crash.hpp"

namespace wendex {
namespace {

TEST(WriterCrashSlow, TwoHundredRounds) { testing::run_crash_rounds(200, 20261213); }

}  // namespace
}  // namespace wendex
