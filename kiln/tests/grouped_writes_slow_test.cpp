// Long runs of units grouped by leaf against a model: many seeds of every key shape, with and
// without large values, with a cache that pages leaves out; and many kills of a process
// applying units. The short forms are in grouped_writes_model_test.cpp.
#include "grouped_writes_harness.hpp"

namespace kiln {
namespace {

using namespace kiln::testing::grouped;

TEST(GroupedWritesSlowTest, ManySeedsOfEveryShape) {
    for (std::uint64_t seed = 100; seed < 116; ++seed) {
        for (Shape shape : {Shape::Short, Shape::LongPrefix, Shape::HugePrefix, Shape::Bytes}) {
            for (bool large : {false, true}) {
                SCOPED_TRACE(fmt::format("seed {} shape {} large {}", seed, static_cast<int>(shape), large));
                run_model_case(ModelCase{shape, large, seed, 150, seed % 2 ? 64u << 10 : 64u << 20});
                if (HasFatalFailure()) return;
            }
        }
    }
}

// Runs only as the child of the test below.
TEST(GroupedWritesSlowTest, CrashChildProcess) {
    const char* dir = std::getenv("KILN_GROUPED_CHILD_DIR");
    if (!dir) GTEST_SKIP() << "runs only as the child of ManyKillsKeepUnitsWhole";
    crash_child(dir, std::stoull(std::getenv("KILN_GROUPED_CHILD_SEED")));
}

TEST(GroupedWritesSlowTest, ManyKillsKeepUnitsWhole) {
    run_crash_cycles("GroupedWritesSlowTest.CrashChildProcess", 1000, 60);
}

}  // namespace
}  // namespace kiln
