// Short mutation fuzz run of the stored records' decoders for the fast suite.
#include "records_fuzz_support.hpp"

namespace vetchdb {
namespace {

TEST(RecordsFuzz, MutatedRecordsFailCleanlyOrRoundTrip) { records_fuzz::run(7, 1500); }

}  // namespace
}  // namespace vetchdb
