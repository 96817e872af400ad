// SegmentMeta handles and the SegmentMetaInventory registry.
#include "wendex/index/segment_meta.hpp"

#include <fmt/format.h>

#include "wendex/common/fault.hpp"

namespace wendex {

// Keeps a shared registry of segment records in which a record lives exactly as long as its
// handles. track() wraps a record in a Tracked, stores a weak pointer to it in State and returns
// the owning SegmentMeta; the Tracked destructor lowers the live count again. Weak entries let
// records die, while each record's strong pointer to State keeps the registry alive for that
// destructor. The with_ methods leave the old record as it is and register a new one in the same
// inventory.
struct SegmentMetaInventory::State {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::weak_ptr<const SegmentMeta::Tracked>> entries;
    std::size_t live = 0;

    // Called with `mutex` held: drops dead entries once they are at least half the list.
    void clean_locked() {
        // With 3 live records, 5 entries are left alone and 6 are swept, so not every registration
        // or release pays for a full scan.
        if (entries.empty() || entries.size() < 2 * live) return;
        std::size_t i = 0;
        while (i < entries.size()) {
            if (entries[i].expired()) {
                // The last entry fills the hole, so i stays put to test the moved entry next; the
                // list therefore does not keep registration order.
                entries[i] = std::move(entries.back());
                entries.pop_back();
            } else {
                ++i;
            }
        }
    }
};

// A registered record; releasing the last handle unregisters it.
struct SegmentMeta::Tracked {
    InnerSegmentMeta meta;
    std::shared_ptr<SegmentMetaInventory::State> inventory;

    Tracked(InnerSegmentMeta m, std::shared_ptr<SegmentMetaInventory::State> inv)
        : meta(std::move(m)), inventory(std::move(inv)) {}
    // Runs when the strong count is already zero, so a sweep here can drop this record's own
    // entry, while live still counts it. It locks the inventory mutex, which is not recursive:
    // dropping a last handle with that mutex held would deadlock. The guard unlocks before the
    // inventory member is released, so State still exists at that point.
    ~Tracked() {
        std::lock_guard lock(inventory->mutex);
        inventory->clean_locked();
        --inventory->live;
        inventory->changed.notify_all();
    }
    Tracked(const Tracked&) = delete;
    Tracked& operator=(const Tracked&) = delete;
};

std::string InnerSegmentMeta::debug() const {
    const std::string deletes_text =
        deletes ? fmt::format("Some(DeleteMeta {{ num_deleted_docs: {}, opstamp: {} }})",
                              deletes->num_deleted_docs, deletes->opstamp)
                : std::string("None");
    return fmt::format("InnerSegmentMeta {{ segment_id: {}, max_doc: {}, deletes: {} }}",
                       segment_id.debug(), max_doc, deletes_text);
}

std::string InnerSegmentMeta::debug_pretty() const {
    std::string deletes_text = "None";
    if (deletes) {
        deletes_text = fmt::format(
            "Some(\n        DeleteMeta {{\n            num_deleted_docs: {},\n            opstamp: "
            "{},\n        }},\n    )",
            deletes->num_deleted_docs, deletes->opstamp);
    }
    return fmt::format(
        "InnerSegmentMeta {{\n    segment_id: {},\n    max_doc: {},\n    deletes: {},\n}}",
        segment_id.debug(), max_doc, deletes_text);
}

const InnerSegmentMeta& SegmentMeta::tracked() const { return tracked_->meta; }

std::uint32_t SegmentMeta::num_deleted_docs() const {
    // A record can also carry a DeleteMeta with a count of 0; has_deletes() tells that apart from
    // no deletes.
    return tracked().deletes ? tracked().deletes->num_deleted_docs : 0;
}

std::optional<Opstamp> SegmentMeta::delete_opstamp() const {
    if (!tracked().deletes) return std::nullopt;
    return tracked().deletes->opstamp;
}

std::string SegmentMeta::relative_path(SegmentComponent component) const {
    return segment_component_path(id(), component, delete_opstamp());
}

std::vector<std::string> SegmentMeta::list_files() const {
    return segment_component_paths(id(), delete_opstamp());
}

SegmentMeta SegmentMeta::with_max_doc(std::uint32_t max_doc) const {
    if (tracked().max_doc != 0) fault("assertion failed: self.tracked.max_doc() == 0");
    if (tracked().deletes) fault("assertion failed: self.tracked.deletes.is_none()");
    InnerSegmentMeta record{tracked().segment_id, max_doc, std::nullopt};
    // The old record stays registered until its own handles are gone, so both can be listed for a
    // while.
    return SegmentMetaInventory(tracked_->inventory).track(std::move(record));
}

SegmentMeta SegmentMeta::with_delete_meta(std::uint32_t num_deleted_docs, Opstamp opstamp) const {
    if (num_deleted_docs > max_doc()) fault("There cannot be more deleted docs than there are docs.");
    // Replaces any earlier delete data, so the count is the segment's total, not an increment.
    InnerSegmentMeta record{tracked().segment_id, tracked().max_doc,
                            DeleteMeta{num_deleted_docs, opstamp}};
    return SegmentMetaInventory(tracked_->inventory).track(std::move(record));
}

SegmentMetaInventory::SegmentMetaInventory() : state_(std::make_shared<State>()) {}

SegmentMeta SegmentMetaInventory::new_segment_meta(SegmentId segment_id, std::uint32_t max_doc) {
    return track(InnerSegmentMeta{segment_id, max_doc, std::nullopt});
}

SegmentMeta SegmentMetaInventory::track(InnerSegmentMeta record) {
    auto tracked = std::make_shared<const SegmentMeta::Tracked>(std::move(record), state_);
    {
        std::lock_guard lock(state_->mutex);
        state_->clean_locked();
        state_->entries.push_back(tracked);
        ++state_->live;
        state_->changed.notify_all();
    }
    return SegmentMeta(std::move(tracked));
}

std::vector<SegmentMeta> SegmentMetaInventory::list() const {
    std::vector<SegmentMeta> out;
    std::lock_guard lock(state_->mutex);
    state_->clean_locked();
    out.reserve(state_->entries.size());
    // Entries may be expired here, because the sweep can be skipped and a last handle can go
    // without the mutex; hence the test on lock().
    for (const auto& entry : state_->entries) {
        // No strong reference is dropped while the mutex is held: the new ones go into `out`.
        if (auto strong = entry.lock()) out.push_back(SegmentMeta(std::move(strong)));
    }
    return out;
}

std::size_t SegmentMetaInventory::live_count() const {
    std::lock_guard lock(state_->mutex);
    // Can briefly exceed the size of list(): a record whose destructor still waits for the mutex
    // is counted but can no longer be locked.
    return state_->live;
}

std::string debug_segment_ids(const std::vector<SegmentId>& ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) out += ", ";
        out += ids[i].debug();
    }
    out += "]";
    return out;
}

}  // namespace wendex
