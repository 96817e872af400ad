// Crash rounds of the index writer, short form (see crash.hpp).
#include "wendex/indexer/tests/crash.hpp"

namespace wendex {
namespace {

TEST(WriterCrash, FewRounds) { testing::run_crash_rounds(4, 7); }

}  // namespace
}  // namespace wendex
