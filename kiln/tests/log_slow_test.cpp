// Long version of the concurrent log stress: many more threads than cores and tens of
// thousands of reservations, decoded independently afterwards.
#include "log_harness.hpp"

namespace kiln {
namespace {

TEST(LogSlowStressTest, SixtyFourThreadsThousandsOfReservations) { testing::run_stress(64, 1500, 4096); }

TEST(LogSlowStressTest, TinySegmentsUnderHeavyContention) { testing::run_stress(32, 1500, 1024); }

}  // namespace
}  // namespace kiln
