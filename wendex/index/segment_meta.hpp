// Segment metadata: the immutable record of one segment and the per-index inventory that tracks
// every record still referenced anywhere (so garbage collection can tell which segment files are
// in use even when a segment is not, or no longer, in "meta.json").
//
// SegmentMeta is a shared handle onto a registered, immutable InnerSegmentMeta; every change
// makes a new record, registered anew. Handles may be shared and read from any thread without a
// lock. The inventory's mutex is taken only to register, release or list, never while any other
// lock is held; its condition variable is signalled on every registration and release.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "wendex/index/segment_component.hpp"
#include "wendex/index/segment_id.hpp"

namespace wendex {

using Opstamp = std::uint64_t;

struct DeleteMeta {
    std::uint32_t num_deleted_docs = 0;
    Opstamp opstamp = 0;
    friend bool operator==(const DeleteMeta&, const DeleteMeta&) = default;
};

struct InnerSegmentMeta {
    SegmentId segment_id;
    std::uint32_t max_doc = 0;
    std::optional<DeleteMeta> deletes;  // invariant: num_deleted_docs <= max_doc

    // InnerSegmentMeta { segment_id: Seg("..."), max_doc: 3, deletes: None }
    std::string debug() const;
    // The same with one field per line (four-space indentation).
    std::string debug_pretty() const;
    friend bool operator==(const InnerSegmentMeta&, const InnerSegmentMeta&) = default;
};

class SegmentMetaInventory;

class SegmentMeta {
public:
    const InnerSegmentMeta& tracked() const;
    const SegmentId& id() const { return tracked().segment_id; }
    std::uint32_t max_doc() const { return tracked().max_doc; }
    std::uint32_t num_deleted_docs() const;
    std::uint32_t num_docs() const { return max_doc() - num_deleted_docs(); }
    bool has_deletes() const { return tracked().deletes.has_value(); }
    std::optional<Opstamp> delete_opstamp() const;

    // The file name of a component: uuid_string() + ".idx", ".pos", ".fast", ".fieldnorm",
    // ".term", ".store", or "." + delete opstamp (0 without deletes) + ".del".
    std::string relative_path(SegmentComponent component) const;
    // The seven file names, one per component in enumeration order.
    std::vector<std::string> list_files() const;

    // The meta of a freshly written segment. Precondition: max_doc() == 0 and no deletes.
    SegmentMeta with_max_doc(std::uint32_t max_doc) const;
    // The meta after deletes were applied. Precondition: num_deleted_docs <= max_doc().
    SegmentMeta with_delete_meta(std::uint32_t num_deleted_docs, Opstamp opstamp) const;

    std::string debug() const { return tracked().debug(); }
    // True when both handles share one registered record.
    bool same_record(const SegmentMeta& other) const { return tracked_ == other.tracked_; }

private:
    friend class SegmentMetaInventory;
    struct Tracked;
    explicit SegmentMeta(std::shared_ptr<const Tracked> tracked) : tracked_(std::move(tracked)) {}
    std::shared_ptr<const Tracked> tracked_;
};

// A cheap handle; copies share one inventory.
class SegmentMetaInventory {
public:
    SegmentMetaInventory();

    SegmentMeta new_segment_meta(SegmentId segment_id, std::uint32_t max_doc);
    SegmentMeta track(InnerSegmentMeta record);
    // The metas whose records are still referenced, in list order.
    std::vector<SegmentMeta> list() const;
    // Number of records still alive.
    std::size_t live_count() const;

    struct State;

private:
    friend class SegmentMeta;
    explicit SegmentMetaInventory(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// "[Seg(\"...\"), Seg(\"...\")]"
std::string debug_segment_ids(const std::vector<SegmentId>& ids);

}  // namespace wendex
