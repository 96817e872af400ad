// Long runs of units grouped by leaf against a model: many seeds of every key shape, with and
// without large values (the short form is in grouped_writes_model_test.cpp).
#include "grouped_writes_harness.hpp"

namespace kiln {
namespace {

using namespace kiln::testing::grouped;

TEST(GroupedWritesSlowTest, ManySeedsOfEveryShape) {
    for (std::uint64_t seed = 100; seed < 140; ++seed) {
        for (Shape shape : {Shape::Short, Shape::LongPrefix, Shape::HugePrefix, Shape::Bytes}) {
            for (bool large : {false, true}) {
                SCOPED_TRACE(fmt::format("seed {} shape {} large {}", seed, static_cast<int>(shape), large));
                run_model_case(ModelCase{shape, large, seed, 150});
                if (HasFatalFailure()) return;
            }
        }
    }
}

}  // namespace
}  // namespace kiln
