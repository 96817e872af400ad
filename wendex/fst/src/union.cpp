// fst::ops::Union: heap-ordered merge of ascending key streams.
#include "wendex/fst/ops/union.hpp"

#include <algorithm>

namespace wendex::fst::ops {

// Pulls the first item of each stream, so the heap holds at most one entry per stream still
// running. Pointers must be non-null, as refill dereferences them.
Union::Union(std::vector<std::unique_ptr<KeyStream>> streams) : streams_(std::move(streams)) {
    heap_.reserve(streams_.size());
    for (std::size_t i = 0; i < streams_.size(); ++i) {
        Slot slot;
        slot.index = i;
        slot.key.reserve(64);
        refill(std::move(slot));
    }
}

// Ties on the key go to the smaller output, so streams sharing a key leave the heap in ascending
// output order.
bool Union::less(const Slot& a, const Slot& b) {
    const auto c = std::lexicographical_compare_three_way(a.key.begin(), a.key.end(),
                                                          b.key.begin(), b.key.end());
    if (c != 0) return c < 0;
    return a.output < b.output;
}

// The popped slot comes back with its key buffer, so assign can reuse the capacity.
void Union::refill(Slot slot) {
    auto item = streams_[slot.index]->next();
    if (!item) {
        streams_[slot.index].reset();  // exhausted: release the stream
        return;
    }
    slot.key.assign(item->first.begin(), item->first.end());
    slot.output = item->second;
    heap_.push_back(std::move(slot));
    std::size_t i = heap_.size() - 1;
    while (i > 0) {
        const std::size_t parent = (i - 1) / 2;
        if (!less(heap_[i], heap_[parent])) break;
        std::swap(heap_[i], heap_[parent]);
        i = parent;
    }
}

// Needs a non-empty heap. The last entry takes the root's place and sinks below smaller children.
Union::Slot Union::pop() {
    Slot top = std::move(heap_.front());
    heap_.front() = std::move(heap_.back());
    heap_.pop_back();
    std::size_t i = 0;
    const std::size_t n = heap_.size();
    while (true) {
        const std::size_t l = 2 * i + 1;
        const std::size_t r = l + 1;
        std::size_t smallest = i;
        if (l < n && less(heap_[l], heap_[smallest])) smallest = l;
        if (r < n && less(heap_[r], heap_[smallest])) smallest = r;
        if (smallest == i) break;
        std::swap(heap_[i], heap_[smallest]);
        i = smallest;
    }
    return top;
}

std::optional<UnionItem> Union::next() {
    // The stream behind the previous result advances only now, because that result views
    // held_->key and values_; it is valid until this call.
    if (held_) {
        Slot slot = std::move(*held_);
        held_.reset();
        refill(std::move(slot));
    }
    if (heap_.empty()) return std::nullopt;
    held_ = pop();
    values_.clear();
    values_.push_back({held_->index, held_->output});
    // These slots can refill at once, since just their index and output are copied out. Streams
    // {a, c} and {a} give one item for a with two values.
    while (!heap_.empty() && heap_.front().key == held_->key) {
        Slot same = pop();
        values_.push_back({same.index, same.output});
        refill(std::move(same));
    }
    return UnionItem{std::span<const std::uint8_t>(held_->key), values_};
}

}  // namespace wendex::fst::ops
