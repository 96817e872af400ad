// Short mutation fuzz run of the Turtle and shapes readers for the fast suite.
#include "turtle_shapes_fuzz_support.hpp"

namespace vetchdb {
namespace {

TEST(TurtleShapesFuzz, MutatedDocumentsReadOrFailCleanly) { turtle_fuzz::run(5, 5000); }

}  // namespace
}  // namespace vetchdb
