// Placeholder for the storage-layer operations of Graph until the storage layer provides them:
// every call fails, so nothing is ever half-applied through it.
#include "graph/graph.hpp"

namespace vetchdb {
namespace {
DbError not_available() { return DbError::other("storage operations not available"); }
}  // namespace

DbResult<void> Graph::apply_write_set(const WriteSet&, std::uint64_t) const { return base::fail(not_available()); }
DbResult<void> Graph::apply_op(plan::Op) const { return base::fail(not_available()); }
DbResult<void> Graph::persist_clocks() const { return base::fail(not_available()); }

}  // namespace vetchdb
