// The graph's read gate (read_gate.hpp): views shared, publications exclusive, writers first.
#include "graph/read_gate.hpp"

#include "base/thread.hpp"

#include <algorithm>
#include <new>
#include <utility>
#include <vector>

namespace vetchdb {

namespace {

// The gates whose views the calling thread holds, each with its nesting depth. A thread holds
// views of one or two gates at most, so a short list serves.
struct HeldView {
    const ReadGate* gate;
    std::size_t depth;
};
// base::thread_block: null on a thread that never took a view.
thread_local constinit std::vector<HeldView>* t_held = nullptr;

HeldView* held_entry(const ReadGate* gate) {
    if (t_held == nullptr) return nullptr;
    auto it = std::find_if(t_held->begin(), t_held->end(), [gate](const HeldView& h) { return h.gate == gate; });
    return it == t_held->end() ? nullptr : &*it;
}

}  // namespace

ReadGate::View& ReadGate::View::operator=(View&& other) noexcept {
    if (this != &other) {
        release();
        gate_ = std::exchange(other.gate_, nullptr);
    }
    return *this;
}

void ReadGate::View::release() {
    if (gate_ != nullptr) std::exchange(gate_, nullptr)->end_view();
}

ReadGate::Publication::~Publication() {
    if (gate_ != nullptr) gate_->end_publication();
}

ReadGate::View ReadGate::view() {
    if (HeldView* held = held_entry(this)) {
        ++held->depth;
        return View(this);
    }
    // Room for the entry first: a reader counted must be listed, or its view would never end.
    std::vector<HeldView>* held = base::thread_block(t_held);
    if (held == nullptr) throw std::bad_alloc();
    held->reserve(held->size() + 1);
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !writing_ && writers_waiting_ == 0; });
        ++readers_;
    }
    held->push_back({this, 1});
    return View(this);
}

void ReadGate::end_view() {
    HeldView* held = held_entry(this);
    if (held != nullptr && --held->depth > 0) return;
    if (held != nullptr) t_held->erase(t_held->begin() + (held - t_held->data()));
    std::lock_guard lock(mutex_);
    if (--readers_ == 0) changed_.notify_all();
}

std::optional<ReadGate::Publication> ReadGate::publish() {
    if (held_by_this_thread()) return std::nullopt;
    std::unique_lock lock(mutex_);
    ++writers_waiting_;
    changed_.wait(lock, [this] { return !writing_ && readers_ == 0; });
    --writers_waiting_;
    writing_ = true;
    return Publication(this);
}

void ReadGate::end_publication() {
    std::lock_guard lock(mutex_);
    writing_ = false;
    changed_.notify_all();
}

bool ReadGate::held_by_this_thread() const { return held_entry(this) != nullptr; }

}  // namespace vetchdb
