// JSON path writer and splitter.
#include <gtest/gtest.h>

#include "wendex/common/json_path.hpp"

namespace wendex {
namespace {

TEST(JsonPathWriterTest, PushPopAndEnd) {
    JsonPathWriter w;
    w.push("a");
    w.push("b");
    // The literal is split because a hex escape takes all the hex digits that follow: unsplit, it
    // would read as the single byte 0x1B.
    EXPECT_EQ(w.as_str(), std::string("a\x01" "b"));
    w.pop();
    EXPECT_EQ(w.as_str(), "a");
    w.pop();
    EXPECT_EQ(w.as_str(), "");
    // Popping an empty path changes nothing.
    w.pop();
    EXPECT_EQ(w.as_str(), "");
    w.push("x");
    w.set_end();
    // The end mark is a zero byte, so the expected string needs its length spelled out; without it
    // the constructor would stop at that byte.
    EXPECT_EQ(w.as_str(), std::string("x\0", 2));
}

TEST(JsonPathWriterTest, ExpandDotsAndEmptyKeys) {
    JsonPathWriter expand(true);
    expand.push("user.name");
    EXPECT_EQ(expand.as_str(), std::string("user\x01name"));
    // One pop undoes one push, even where the dot was expanded into two segments.
    expand.pop();
    EXPECT_EQ(expand.as_str(), "");
    JsonPathWriter plain;
    plain.push("user.name");
    EXPECT_EQ(plain.as_str(), "user.name");

    JsonPathWriter empties;
    empties.push("");
    EXPECT_EQ(empties.as_str(), "");
    // An empty key after "a" still adds the separator, whereas on an empty path it leaves no
    // trace.
    JsonPathWriter after_a;
    after_a.push("a");
    after_a.push("");
    EXPECT_EQ(after_a.as_str(), std::string("a\x01"));
    after_a.pop();
    EXPECT_EQ(after_a.as_str(), "a");
}

TEST(JsonPathSplitTest, Table) {
    using V = std::vector<std::string>;
    const struct {
        std::string input;
        V segments;
    } cases[] = {
        {"user.name", {"user", "name"}},
        {"user\\.name", {"user.name"}},
        {"", {""}},
        {".", {"", ""}},
        {"a..b", {"a", "", "b"}},
        {"a\\\\.b", {"a\\", "b"}},
        {"ab\\", {"ab"}},
        {"\\x", {"x"}},
    };
    // A backslash makes the next character literal, and one at the end is dropped. Each unescaped
    // dot starts a segment, even an empty one, so "." gives two.
    for (const auto& c : cases) {
        EXPECT_EQ(json_path::split_json_path(c.input), c.segments) << c.input;
    }
}

}  // namespace
}  // namespace wendex
