// Randomized serializable histories, long form: sixteen threads over six counters for thirty
// seconds.
#include "serializable_history_support.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vetchdb {
namespace {

TEST(SerializableHistorySlow, CommittedTransactionsReplaySeriallyInCommitOrder) {
    transaction_testing::run_serializable_history(16, 6, std::chrono::seconds(30));
}

}  // namespace
}  // namespace vetchdb
