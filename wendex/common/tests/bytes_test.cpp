// Byte views: slicing arithmetic, sharing without copies, debug texts and the fault messages of
// out-of-range slicing.
#include <gtest/gtest.h>

#include <numeric>

#include "base/log.hpp"
#include "wendex/common/bytes.hpp"

namespace wendex {
namespace {

// Checks FileSlice and OwnedBytes against small buffers, mostly ones whose byte values equal their
// offsets, so the bytes read back show which range was taken. counting_slice() builds those
// buffers and read_all() turns a slice back into a vector for comparison. The death tests use a
// fixture that installs a log sink before each test and removes it afterwards.
FileSlice counting_slice(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    std::iota(bytes.begin(), bytes.end(), 0);
    return FileSlice::from_vector(std::move(bytes));
}

std::vector<std::uint8_t> read_all(const FileSlice& slice) {
    auto bytes = slice.read_bytes();
    EXPECT_TRUE(bytes.has_value());
    return bytes->to_vector();
}

TEST(FileSliceTest, SplitAtBothEndsAndSliceFromEnd) {
    const FileSlice ten = counting_slice(10);
    auto [empty, whole] = ten.split(0);
    EXPECT_EQ(empty.len(), 0u);
    EXPECT_TRUE(empty.is_empty());
    EXPECT_EQ(whole.len(), 10u);
    auto [whole2, empty2] = ten.split(10);
    EXPECT_EQ(whole2.len(), 10u);
    EXPECT_EQ(empty2.len(), 0u);

    const FileSlice hundred = counting_slice(100);
    const FileSlice tail = hundred.slice_from_end(8);
    // start() and end() are offsets in the source: 100 - 8 = 92, and the byte stored there is 92
    // as well.
    EXPECT_EQ(tail.start(), 92u);
    EXPECT_EQ(tail.end(), 100u);
    EXPECT_EQ(read_all(tail).front(), 92);
    EXPECT_TRUE(hundred.slice_from_end(0).is_empty());
    auto [left, right] = hundred.split_from_end(30);
    // The argument is the length of the right part, so the left part keeps 100 - 30 = 70 bytes.
    EXPECT_EQ(left.len(), 70u);
    EXPECT_EQ(right.start(), 70u);
}

TEST(FileSliceTest, NestedSlicesReadTheSameBytesAsTheSource) {
    const FileSlice s = counting_slice(64);
    // The second range is relative to the first: 10 + 2 = 12 up to, but not including, 10 + 5 =
    // 15.
    const FileSlice nested = s.slice(10, 20).slice(2, 5);
    EXPECT_EQ(read_all(nested), (std::vector<std::uint8_t>{12, 13, 14}));
    EXPECT_EQ(nested.handle(), s.handle());  // shared, not copied
    auto ranged = s.slice(10, 20).read_bytes_slice(1, 3);
    // ASSERT rather than EXPECT, so that a failed read ends the test before the result is
    // dereferenced.
    ASSERT_TRUE(ranged.has_value());
    EXPECT_EQ(ranged->to_vector(), (std::vector<std::uint8_t>{11, 12}));
    auto all = s.read_bytes_slice(0, s.len());
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(all->len(), 64u);
    // get() waits for the asynchronous read; range 0..2 of a slice starting at 4 covers bytes 4
    // and 5.
    auto async = s.slice(4, 8).read_bytes_slice_async(0, 2).get();
    ASSERT_TRUE(async.has_value());
    EXPECT_EQ(async->to_vector(), (std::vector<std::uint8_t>{4, 5}));
}

TEST(FileSliceTest, DebugTextNamesHandleAndRange) {
    const FileSlice s = counting_slice(64).slice(16, 48);
    const std::string text = s.debug_text();
    EXPECT_EQ(text, "FileSlice(" + s.handle()->debug_text() + ", 16..48)");
}

TEST(FileSliceTest, SliceIsItselfAHandle) {
    // Used as a handle, the inner slice counts from 0 again: the outer length is 15 - 5 = 10, and
    // 1..3 maps to source bytes 6 and 7.
    auto inner = std::make_shared<const FileSlice>(counting_slice(20).slice(5, 15));
    const FileSlice outer(inner);
    EXPECT_EQ(outer.len(), 10u);
    EXPECT_EQ(read_all(outer.slice(1, 3)), (std::vector<std::uint8_t>{6, 7}));
}

TEST(OwnedBytesTest, SliceAndSplitShareTheOwner) {
    const OwnedBytes bytes(std::vector<std::uint8_t>{1, 2, 3, 4, 5});
    auto [head, tail] = bytes.split(2);
    EXPECT_EQ(head.to_vector(), (std::vector<std::uint8_t>{1, 2}));
    EXPECT_EQ(tail.to_vector(), (std::vector<std::uint8_t>{3, 4, 5}));
    EXPECT_EQ(head.owner_identity(), bytes.owner_identity());
    // Comparing addresses shows that the tail is a view into the same buffer; equal content alone
    // would also fit a copy.
    EXPECT_EQ(tail.data(), bytes.data() + 2);
    auto read = bytes.read_bytes(1, 4);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->to_vector(), (std::vector<std::uint8_t>{2, 3, 4}));
}

// Faults are reported through the logging facade (silent by default); route it to stderr so the
// death test can see the message.
class FileSliceDeathTest : public ::testing::Test {
protected:
    void SetUp() override {
        base::log::set_sink(std::make_shared<const base::log::Sink>([](const base::log::Record& r) {
                                // Printed by explicit length, so the message needs no terminating
                                // null.
                                std::fprintf(stderr, "%.*s\n", static_cast<int>(r.message.size()),
                                             r.message.data());
                            }),
                            base::log::Level::Error);
    }
    // The sink outlives the fixture object, so it is reset here to keep it from affecting later
    // tests.
    void TearDown() override { base::log::set_sink(nullptr, base::log::Level::Off); }
};

// EXPECT_DEATH runs its statement in a child process and matches that process's stderr, so `ten`
// stays usable from one check to the next.
TEST_F(FileSliceDeathTest, OutOfRangeSlicingIsAProgramFault) {
    const FileSlice ten = counting_slice(10);
    EXPECT_DEATH((void)ten.split(11), "assertion failed: end <= orig_range.end");
    EXPECT_DEATH((void)ten.slice_from(11), "assertion failed: start <= orig_range.end");
    EXPECT_DEATH((void)ten.slice(5, 11), "assertion failed: end <= orig_range.end");
    EXPECT_DEATH((void)ten.slice(6, 5), "assertion failed: end >= start");
    // The expected text is a regular expression, hence the escaped parentheses.
    EXPECT_DEATH((void)ten.read_bytes_slice(0, 11),
                 "end of requested range exceeds the fileslice length \\(11 > 10\\)");
    const OwnedBytes bytes(std::vector<std::uint8_t>{1, 2});
    EXPECT_DEATH((void)bytes.split(3), "mid > len");
}

}  // namespace
}  // namespace wendex
