// Closing a database: make what it has written durable; the record itself lives on while any
// handle does.
#include "base/log.hpp"
#include "graph/graph.hpp"

namespace vetchdb {
namespace {
constexpr const char* kTarget = "vetchdb::graph";
}  // namespace

DbResult<void> Graph::close() const {
    VLOG_INFO(kTarget, "🔒 Closing VetchDB database...");
    // Index writes and adjacency keys are persisted as each operation is applied.
    VLOG_DEBUG(kTarget, "  ✓ Indices flushed (adjacency is persisted per-operation)");
    // Every append syncs itself; waiting for the one in flight is all that is left to do.
    members_->wal->wait_idle();
    VLOG_DEBUG(kTarget, "  ✓ WAL flushed");
    TRY(members_->storage->engine()->flush());
    VLOG_DEBUG(kTarget, "  ✓ Storage flushed");
    VLOG_INFO(kTarget, "✅ Database closed successfully");
    return {};
}

}  // namespace vetchdb
