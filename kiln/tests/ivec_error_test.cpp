// IVec representation, ordering and hashing; the engine's error texts and debug forms.
#include <gtest/gtest.h>

#include <unordered_map>

#include "kiln/error.hpp"
#include "kiln/ivec.hpp"
#include "test_util.hpp"

namespace kiln {
namespace {

using testing::iv;

// The switch from inline to heap storage lies between 22 and 23 bytes, so both sides of it are
// pinned. An inline value reports a heap block of 0 bytes, while the 23-byte one reports 32, which
// is more than its content.
TEST(IVecTest, InlineUpToTwentyTwoBytes) {
    IVec empty;
    EXPECT_TRUE(empty.is_inline());
    EXPECT_EQ(empty.debug(), "[]");
    IVec twenty_two(std::string(22, 'x'));
    EXPECT_TRUE(twenty_two.is_inline());
    EXPECT_EQ(twenty_two.heap_block_size(), 0u);
    IVec twenty_three(std::string(23, 'x'));
    EXPECT_FALSE(twenty_three.is_inline());
    EXPECT_EQ(twenty_three.heap_block_size(), 32u);
    EXPECT_EQ(twenty_three.size(), 23u);
}

TEST(IVecTest, CopiesShareTheBufferAndReleaseFreesIt) {
    IVec a(std::string(40, 'q'));
    EXPECT_EQ(a.use_count(), 1u);
    {
        // The inner scope ends the copy's life before the count is read again, so the drop from 2
        // to 1 shows that destroying a copy gives its reference back.
        IVec b = a;
        EXPECT_EQ(b.data(), a.data());
        EXPECT_EQ(a.use_count(), 2u);
    }
    EXPECT_EQ(a.use_count(), 1u);
    // A move hands the reference over instead of adding one, so the count stays at 1. After this
    // line only c is read.
    IVec c = std::move(a);
    EXPECT_EQ(c.use_count(), 1u);
    EXPECT_EQ(c, IVec(std::string(40, 'q')));
}

TEST(IVecTest, OrderingIsUnsignedLexicographic) {
    EXPECT_LT(iv("a"), iv("ab"));
    EXPECT_LT(iv("ab"), iv("b"));
    IVec ff(std::string(1, '\xFF'));
    IVec fe(std::string(1, '\xFE'));
    EXPECT_LT(fe, ff);
    // This is the line that tells unsigned from signed order: as signed bytes 0xFF is -1 and would
    // sort below 'z' (122), whereas 0xFE against 0xFF compares the same way under both.
    EXPECT_LT(iv("z"), ff);
    // Both values are 30 bytes long, past the inline limit, and are built separately, so equality
    // has to come from the bytes and not from a shared buffer.
    EXPECT_EQ(iv(std::string(30, 'a')) <=> iv(std::string(30, 'a')), std::strong_ordering::equal);
}

TEST(IVecTest, EqualityAndHashIgnoreRepresentationAndFindByteStrings) {
    std::unordered_map<IVec, int, IVecHash, IVecEq> map;
    map.emplace(iv("short"), 1);
    map.emplace(iv(std::string(30, 'L')), 2);
    EXPECT_EQ(map.find(std::string_view("short"))->second, 1);
    // The temporary string behind the view lives until the end of the full expression, which
    // covers the lookup. The lookup works without building an IVec because IVecHash and IVecEq
    // accept a string view.
    EXPECT_EQ(map.find(std::string_view(std::string(30, 'L')))->second, 2);
    EXPECT_EQ(std::hash<IVec>{}(iv("short")), IVecHash{}(std::string_view("short")));
}

TEST(IVecTest, DebugForms) {
    EXPECT_EQ(iv("abc").debug(), "[97, 98, 99]");
    // Passing true selects the multi-line form: one byte per line, a four-space indent and a comma
    // after the last element too.
    EXPECT_EQ(iv("ab").debug(true), "[\n    97,\n    98,\n]");
}

TEST(ErrorTest, DisplayTexts) {
    struct Case {
        Error error;
        std::string text;
    };
    // Collection names appear as byte values and not as text, so "t1" reads [116, 49]. The ENOENT
    // row relies on the platform's number and message for that errno.
    const std::vector<Case> cases = {
        {Error::collection_not_found(iv("abc")), "Collection [97, 98, 99] does not exist"},
        {Error::collection_not_found(iv("t1")), "Collection [116, 49] does not exist"},
        {Error::unsupported("nope"), "Unsupported: nope"},
        {Error::reportable_bug("bad"), "Unexpected bug has happened: bad. PLEASE REPORT THIS BUG!"},
        {Error::io_errno(ENOENT), "IO error: No such file or directory (os error 2)"},
        {Error::corruption(), "Read corrupted data at file offset None backtrace ()"},
        {Error::corruption(DiskPtr::inline_at(5)),
         "Read corrupted data at file offset Some(Inline(5)) backtrace ()"},
        {Error::corruption(DiskPtr::blob_at(0, 4096)),
         "Read corrupted data at file offset Some(Blob(0, 4096)) backtrace ()"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(ErrorTest, DebugForms) {
    EXPECT_EQ(Error::corruption(DiskPtr::inline_at(5)).debug(), "Corruption { at: Some(Inline(5)), bt: () }");
    EXPECT_EQ(Error::corruption().debug(), "Corruption { at: None, bt: () }");
    EXPECT_EQ(Error::unsupported("x").debug(), "Unsupported(\"x\")");
    EXPECT_EQ(Error::collection_not_found(iv("a")).debug(), "CollectionNotFound([97])");
    EXPECT_EQ(Error::io_errno(ENOENT).debug(),
              "Io(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })");
}

// The copy's text differs from the original's: the original displays the plain system message with
// its os error number, the copy displays the debug form after the same "IO error: " prefix. Code
// that matches on text must know which of the two it holds, while kind() works on both.
TEST(ErrorTest, SharedCopyOfIoKeepsKindAndShowsDebugForm) {
    Error original = Error::io_errno(ENOENT);
    Error copy = original.shared_copy();
    ASSERT_TRUE(copy.is_io());
    EXPECT_EQ(copy.io_error()->kind(), IoErrorKind::NotFound);
    EXPECT_EQ(copy.to_string(),
              "IO error: Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");
    Error c2 = Error::corruption(DiskPtr::inline_at(3));
    EXPECT_EQ(c2.shared_copy(), c2);
}

}  // namespace
}  // namespace kiln
