// Randomized serializable histories, short form (the workload is in
// serializable_history_support.hpp): eight threads, four counters, two seconds.
#include "serializable_history_support.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vetchdb {
namespace {

TEST(SerializableHistory, CommittedTransactionsReplaySeriallyInCommitOrder) {
    transaction_testing::run_serializable_history(8, 4, std::chrono::milliseconds(2000));
}

}  // namespace
}  // namespace vetchdb
