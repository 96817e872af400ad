// Growing the graph's hash tables outside absl: a growth that runs out of memory leaves the table
// whole, and the insertions it made room for allocate nothing (so absl never grows the table
// itself, which would leave it broken if that allocation failed).
#include <gtest/gtest.h>

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <memory>
#include <new>

#include "base/table_growth.hpp"

namespace {

// Counts allocations and fails every one while `fail` is set.
struct Budget {
    std::size_t allocations = 0;
    bool fail = false;
};

template <class T>
struct FailingAllocator {
    using value_type = T;
    Budget* budget;
    explicit FailingAllocator(Budget* b) : budget(b) {}
    template <class U>
    FailingAllocator(const FailingAllocator<U>& other) : budget(other.budget) {}
    T* allocate(std::size_t n) {
        if (budget->fail) throw std::bad_alloc();
        ++budget->allocations;
        return std::allocator<T>{}.allocate(n);
    }
    void deallocate(T* p, std::size_t n) { std::allocator<T>{}.deallocate(p, n); }
    template <class U>
    bool operator==(const FailingAllocator<U>& other) const { return budget == other.budget; }
};

using Table = absl::flat_hash_map<std::uint64_t, std::uint64_t, absl::Hash<std::uint64_t>, std::equal_to<>,
                                  FailingAllocator<std::pair<const std::uint64_t, std::uint64_t>>>;

TEST(TableGrowth, AFailedGrowthLeavesTheTableWholeAndTheRoomMadeTakesInsertionsWithoutAllocating) {
    Budget budget;
    Table table(std::size_t{0}, absl::Hash<std::uint64_t>{}, std::equal_to<>{},
                FailingAllocator<std::pair<const std::uint64_t, std::uint64_t>>(&budget));
    std::uint64_t next = 0;
    for (const std::size_t batch : {1, 7, 100, 1000, 5000}) {
        // A batch that needs more room than the table has: the growth fails and nothing changes.
        const std::size_t wanted = table.size() + batch;
        if (!base::table_has_room(table, wanted)) {
            const std::size_t size = table.size();
            const std::size_t capacity = table.capacity();
            budget.fail = true;
            EXPECT_THROW(base::make_table_room(table, wanted), std::bad_alloc);
            budget.fail = false;
            ASSERT_EQ(table.size(), size);
            ASSERT_EQ(table.capacity(), capacity);
            for (std::uint64_t k = 0; k < next; ++k) ASSERT_EQ(table.at(k), 3 * k) << k;
        }
        base::make_table_room(table, wanted);
        EXPECT_TRUE(base::table_has_room(table, wanted));
        // Inserting what room was made for, with erasures in between (tombstones), allocates
        // nothing.
        const std::size_t before = budget.allocations;
        for (std::size_t i = 0; i < batch; ++i, ++next) {
            table.emplace(next, 3 * next);
            if (i % 3 == 2) {
                table.erase(next);
                table.emplace(next, 3 * next);
            }
        }
        EXPECT_EQ(budget.allocations, before) << "batch " << batch;
    }
    ASSERT_EQ(table.size(), next);
    for (std::uint64_t k = 0; k < next; ++k) ASSERT_EQ(table.at(k), 3 * k) << k;
}

}  // namespace
