// The write applier: one thread per open database that owns its write side.
//
// Committing transactions and direct writes queue Work items (capacity 256) and wait for their
// reply. The thread takes what is queued at that moment, at most 16 items, checks each commit's
// new edges, writes the log records of all accepted commits with one append (one write, one
// full sync), then applies the items in queue order, answering each producer as its item is
// resolved, advances "wal_applied_upto" and persists the logical clocks. A large first commit
// is staged while the append runs (kStageBesideLogFrom). The whole group runs
// under the graph's commit_mutex (then the log's own locks). The last item of a group is
// answered after all that, once the group has let go of every graph handle, so the producer
// that drops the last handle always does it on its own thread.
//
// The thread holds only the queue's receiving end between groups; each item carries a Graph
// handle. When the last handle goes the queue closes, the thread drains it, logs "Write
// applier task exited (all graph handles dropped)" and ends; the last handle's destructor
// joins it (unless that destructor runs on the applier thread itself).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "graph/graph.hpp"

namespace vetchdb::applier {

inline constexpr std::size_t kQueueCapacity = 256;
inline constexpr std::size_t kMaxGroup = 16;
// Within the 15 characters Linux keeps.
inline constexpr std::string_view kThreadName = "vetchdb-applier";
// The thread that writes and syncs a group's log records while the applier stages the group's
// first commit (see kStageBesideLogFrom).
inline constexpr std::string_view kLogThreadName = "vetchdb-walsync";
// A group's first accepted commit that writes or deletes at least this many nodes and edges,
// with no direct write before it in the group, is staged while the group's log records are
// written and synced (on a thread of their own); its writes reach storage only once the append
// is durable, and not at all when it fails. When it is the group's last item, that thread also
// builds its log records (in pieces, see append_wal_frame_pieces), and a record the
// log could not read back refuses it alone as before. Later commits of the group are staged
// after the ones before them are applied, as they read what those write.
inline constexpr std::size_t kStageBesideLogFrom = 1024;

using WorkChannel = BoundedChannel<Work>;

// The log frames of WriteSet::append_wal_frames in pieces of about kWalPieceBytes (a frame is
// never split), added to `pieces`: their concatenation is what that function appends. A large
// set's frames are built without one buffer that grows (each growth copies all frames so far),
// and the frames of its written nodes and edges in up to kWalSlices slices of at least
// `slice_from` records built side by side (threads "vetchdb-frames"). Returns how many
// records; on failure (the first record in log order that the log could not read back)
// `pieces` is as it was. Defined in write_set.cpp.
inline constexpr std::size_t kWalPieceBytes = std::size_t{1} << 20;
inline constexpr std::size_t kWalSlices = 3;
inline constexpr std::size_t kWalSliceFrom = 32768;
inline constexpr std::string_view kFramesThreadName = "vetchdb-frames";
DbResult<std::size_t> append_wal_frame_pieces(const WriteSet& writes, std::uint64_t commit_timestamp,
                                              std::vector<std::string>& pieces,
                                              std::size_t slice_from = kWalSliceFrom);

// The sending end held by the graph record, and the thread it feeds.
class ApplierHandle {
public:
    // Starts the applier thread over a fresh queue. Errors: Other when no thread can start.
    static DbResult<std::unique_ptr<ApplierHandle>> spawn(ApplierHooks hooks);
    // A queue that refuses every item, as after the applier has ended.
    static std::unique_ptr<ApplierHandle> ended();

    // Closes the sending side and waits for the thread to drain the queue and end.
    ~ApplierHandle();
    ApplierHandle(const ApplierHandle&) = delete;
    ApplierHandle& operator=(const ApplierHandle&) = delete;

    // Queues `item`, waiting while the queue is full. Returns the item back when the applier
    // has ended.
    std::optional<Work> send(Work item) { return channel_->send(std::move(item)); }
    // Items waiting in the queue (tests).
    std::size_t queued() const { return channel_->size(); }

private:
    ApplierHandle() = default;

    std::shared_ptr<WorkChannel> channel_;
    std::thread thread_;
};

class WriteApplier {
public:
    // Checks that every new edge's endpoints exist, in edge order, source before target: a
    // node the transaction writes is fine, one it deletes is not; then a node deleted earlier
    // in the group is not, one written earlier in the group is; otherwise the node must be in
    // the "entities" tree. Errors: NodeNotFound "<id>" (lowercase hyphenated), storage errors.
    static DbResult<void> check_edge_endpoints(const Graph& graph, const WriteSet& writes,
                                               const std::unordered_set<Uuid>& written_in_group,
                                               const std::unordered_set<Uuid>& deleted_in_group);

    // A commit's own path when the applier has ended: under commit_mutex, validates (when a
    // validator is given), checks the edges, draws the commit timestamp, appends the records,
    // applies the write set, advances "wal_applied_upto" and persists the clocks. Success once
    // the records are durable and the set is applied; a failure to record that progress
    // afterwards is only logged (a retry would duplicate the data).
    static DbResult<void> commit_inline(const Graph& graph, const WriteSet& writes, CommitValidator* validator);

    // A direct write's own path when the applier has ended: applies `op` under commit_mutex.
    static DbResult<void> apply_op_inline(const Graph& graph, plan::Op op);

    // The thread's body: groups until the queue is closed and drained.
    static void run(std::shared_ptr<WorkChannel> channel, ApplierHooks hooks);
};

}  // namespace vetchdb::applier
