// fst::ops::Union: merges several ascending (key, output) streams into one ascending stream of
// distinct keys, each with the outputs of every input stream that holds it.
//
// A min-heap holds one slot per live input (its current key copied into a reused buffer),
// ordered by key, then by output; input streams are dropped as they run out. The result of
// `next` (key view and value list) is valid until the next call. Single owner.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "wendex/fst/raw/stream.hpp"

namespace wendex::fst::ops {

struct IndexedValue {
    std::uint64_t index = 0;  // position of the stream in the input list
    std::uint64_t value = 0;  // that stream's output for the key
    friend bool operator==(const IndexedValue&, const IndexedValue&) = default;
};

using UnionItem = std::pair<std::span<const std::uint8_t>, std::span<const IndexedValue>>;

class Union {
public:
    explicit Union(std::vector<std::unique_ptr<KeyStream>> streams);
    Union(const Union&) = delete;
    Union& operator=(const Union&) = delete;
    Union(Union&&) = default;
    Union& operator=(Union&&) = default;

    std::optional<UnionItem> next();

private:
    struct Slot {
        std::size_t index = 0;
        std::vector<std::uint8_t> key;
        std::uint64_t output = 0;
    };

    void refill(Slot slot);
    Slot pop();
    static bool less(const Slot& a, const Slot& b);

    std::vector<std::unique_ptr<KeyStream>> streams_;
    std::vector<Slot> heap_;  // binary min-heap by (key, output)
    std::optional<Slot> held_;
    std::vector<IndexedValue> values_;
};

}  // namespace wendex::fst::ops
