// The entry list of one index key: node ids without repeats, in insertion order. Shared by the
// hash and ordered indexes.
//
// A short list is searched and edited in place. Once a list grows past kIndexedFrom ids it also
// keeps where each live id sits, and a removal only marks the id's slot dead; the dead slots are
// squeezed out once they are as many as the live ones. So adding to, or removing from, a key that
// many nodes share (a status, a country, a flag) costs about as much as for a rare key, instead of
// a scan of every id the key holds.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/uuid.hpp"

namespace vetchdb {

class EntryList {
public:
    static constexpr std::size_t kIndexedFrom = 32;

    // Ids the calling thread's list edits have scanned or moved so far, in every list: their
    // work, a few per edit however many ids a list holds (tests bound it). Per thread, so that
    // edits of different indexes share no counter.
    static std::uint64_t ids_touched_on_this_thread() { return touched_; }

    // Appends the live ids, in insertion order, to `out`.
    void append_to(std::vector<base::Uuid>& out) const {
        if (!slots_ || dead_ == 0) {
            out.insert(out.end(), ids_.begin(), ids_.end());
            return;
        }
        for (std::size_t i = 0; i < ids_.size(); ++i)
            if (live_[i]) out.push_back(ids_[i]);
    }
    std::vector<base::Uuid> ids() const {
        std::vector<base::Uuid> out;
        append_to(out);
        return out;
    }

    // Appends `node` unless the list holds it.
    void add(const base::Uuid& node) {
        if (slots_) {
            if (!slots_->try_emplace(node, ids_.size()).second) return;
            ids_.push_back(node);
            live_.push_back(true);
            return;
        }
        touched_ += ids_.size();
        if (std::find(ids_.begin(), ids_.end(), node) != ids_.end()) return;
        ids_.push_back(node);
        if (ids_.size() > kIndexedFrom) {
            slots_ = std::make_unique<std::unordered_map<base::Uuid, std::size_t>>();
            slots_->reserve(ids_.size() * 2);
            for (std::size_t i = 0; i < ids_.size(); ++i) slots_->emplace(ids_[i], i);
            live_.assign(ids_.size(), true);
        }
    }

    // Removes `node`; true when the list is then empty (the key must go).
    bool remove(const base::Uuid& node) {
        if (!slots_) {
            touched_ += ids_.size();
            if (auto at = std::find(ids_.begin(), ids_.end(), node); at != ids_.end()) ids_.erase(at);
            return ids_.empty();
        }
        auto slot = slots_->find(node);
        if (slot == slots_->end()) return slots_->empty();
        live_[slot->second] = false;
        slots_->erase(slot);
        if (++dead_ >= slots_->size()) squeeze();
        return slots_->empty();
    }

private:
    // Drops the dead slots, keeping the order of the live ones.
    void squeeze() {
        touched_ += ids_.size();
        std::size_t kept = 0;
        for (std::size_t i = 0; i < ids_.size(); ++i) {
            if (!live_[i]) continue;
            ids_[kept] = ids_[i];
            (*slots_)[ids_[kept]] = kept;
            ++kept;
        }
        ids_.resize(kept);
        live_.assign(kept, true);
        dead_ = 0;
    }

    std::vector<base::Uuid> ids_;  // every slot, live or dead once slots_ is kept
    std::unique_ptr<std::unordered_map<base::Uuid, std::size_t>> slots_;  // live id -> its slot
    std::vector<bool> live_;  // per slot, while slots_ is kept
    std::size_t dead_ = 0;
    static inline thread_local std::uint64_t touched_ = 0;
};

}  // namespace vetchdb
