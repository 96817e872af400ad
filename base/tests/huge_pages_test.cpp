/*
 * Checks memory that becomes huge-page aligned once it is large enough, reached in three ways: a
 * standard vector with a custom allocator, a raw map and unmap pair, and an owning array. The
 * vector and array tests fill their elements with values computed from the index, so anything lost
 * in growth or a move shows on reading back. Sizes are derived from the header's constants and
 * follow them if they change.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "base/huge_pages.hpp"

namespace {

bool huge_aligned(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % base::kHugePageBytes == 0; }

TEST(HugePages, AVectorGrowingPastTheThresholdKeepsItsValuesInAlignedMemory) {
    std::vector<std::uint64_t, base::HugePageAllocator<std::uint64_t>> values;
    // Three huge pages of elements plus 7 more, so the data ends 56 bytes into a fourth page.
    const std::size_t count = 3 * base::kHugePageBytes / sizeof(std::uint64_t) + 7;
    for (std::size_t i = 0; i < count; ++i) {
        values.push_back(i * 0x9E3779B97F4A7C15ULL);
        // Capacity decides, not size: the allocator is asked for the whole capacity, which can
        // cross the threshold well before the elements do.
        if (values.capacity() * sizeof(std::uint64_t) >= base::kHugePageArrayBytes) {
            ASSERT_TRUE(huge_aligned(values.data())) << i;
        }
    }
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(values[i], i * 0x9E3779B97F4A7C15ULL) << i;
    values.resize(10);
    values.shrink_to_fit();  // back to ordinary memory
    EXPECT_EQ(values[9], 9 * 0x9E3779B97F4A7C15ULL);
}

TEST(HugePages, MappedRunsOfAnySizeAreWritableToTheirLastByte) {
    for (const std::size_t bytes : {base::kHugePageBytes, base::kHugePageBytes + 1, 5 * base::kHugePageBytes - 4096}) {
        auto* p = static_cast<unsigned char*>(base::map_huge_pages(bytes));
        EXPECT_TRUE(huge_aligned(p));
        std::memset(p, 0xA5, bytes);
        EXPECT_EQ(p[0], 0xA5);
        EXPECT_EQ(p[bytes - 1], 0xA5);
        base::unmap_huge_pages(p, bytes);
    }
}

TEST(HugePages, AnArrayIsAlignedWritableAndMovedWithoutACopy) {
    for (const std::size_t n : {std::size_t{1}, std::size_t{1000}, base::kHugePageArrayBytes / 4, 3 * base::kHugePageBytes / 4 + 1}) {
        auto a = base::HugeArray<std::uint32_t>::allocate(n);
        ASSERT_TRUE(a) << n;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.get()) % 64, 0u) << n;
        // The equality works both ways: arrays from the threshold up must be aligned, and smaller
        // ones must not be.
        EXPECT_EQ(huge_aligned(a.get()), n * 4 >= base::kHugePageArrayBytes) << n;
        for (std::size_t i = 0; i < n; ++i) a[i] = static_cast<std::uint32_t>(i * 2654435761u);
        const std::uint32_t* data = a.get();
        base::HugeArray<std::uint32_t> b = std::move(a);
        EXPECT_FALSE(a);
        EXPECT_EQ(b.get(), data);
        base::HugeArray<std::uint32_t> c = base::HugeArray<std::uint32_t>::allocate(8);
        c = std::move(b);  // frees c's own array
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(c[i], static_cast<std::uint32_t>(i * 2654435761u)) << n << " " << i;
    }
}

TEST(HugePages, AnArrayThatCannotBeHadIsEmptyNotAnException) {
    EXPECT_FALSE(base::HugeArray<double>::allocate(0));
    // About 2^62 elements of 8 bytes overflow a 64-bit byte count, so the multiplication itself
    // has to be guarded. The next case, 2^63 bytes, still fits the count and fails at the mapping
    // instead.
    EXPECT_FALSE(base::HugeArray<double>::allocate(static_cast<std::size_t>(-1) / 4));
    EXPECT_FALSE(base::HugeArray<double>::allocate(std::size_t{1} << 60));  // 8 EiB: no mapping
}

}  // namespace
