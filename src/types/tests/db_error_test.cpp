// DbError display texts, variant by variant, and the conversions from lower layers.
#include <gtest/gtest.h>

#include <cerrno>

#include "types/db_error.hpp"

namespace vetchdb {
namespace {

// Pins the exact wording of DbError messages and checks what survives when an error from a lower
// layer is wrapped. Each table row pairs an error built by a factory with its full display text,
// so changing a prefix means changing its row. The later tests check that the kind and the system
// error number stay readable, and that nesting one error's text in another keeps both prefixes.
TEST(DbError, DisplayTextOfEveryVariant) {
    struct Case {
        DbError error;
        std::string text;
    };
    // Empty details are included on purpose: the prefix keeps its trailing space, while other has
    // no prefix and gives an empty string.
    const Case cases[] = {
        {DbError::node_not_found("n1"), "Node not found: n1"},
        {DbError::node_not_found(""), "Node not found: "},
        {DbError::edge_not_found("e1"), "Edge not found: e1"},
        {DbError::storage(KvError{"Unsupported: x", KvErrorKind::Unsupported}), "Storage error: Unsupported: x"},
        {DbError::io(IoError::from_errno(ENOENT)), "IO error: No such file or directory (os error 2)"},
        {DbError::io(IoError::custom("short write")), "IO error: short write"},
        {DbError::serialization("MessagePack deserialize error: depth limit exceeded"),
         "Serialization error: MessagePack deserialize error: depth limit exceeded"},
        {DbError::invalid_key_format("k"), "Invalid key format: k"},
        {DbError::transaction_not_active(), "Transaction is not active"},
        {DbError::transaction_conflict("c"), "Transaction conflict: c"},
        {DbError::deadlock("d"), "Deadlock detected: d"},
        {DbError::concurrency("c"), "Concurrency error: c"},
        {DbError::query_parse("q"), "Query parse error: q"},
        {DbError::rdf_parse("r"), "RDF parse error: r"},
        {DbError::query_execution("x"), "Query execution error: x"},
        {DbError::query_planning("p"), "Query planning error: p"},
        {DbError::sketch_not_found("s"), "Sketch not found: s"},
        {DbError::invalid_sketch("s"), "Invalid sketch: s"},
        {DbError::invalid_commit("c"), "Invalid commit: c"},
        {DbError::semantic_validation("v"), "Semantic validation error: v"},
        {DbError::index("i"), "Index error: i"},
        {DbError::ambiguous_upsert_key("k"), "Ambiguous upsert key: k"},
        {DbError::other("abc"), "abc"},
        {DbError::other(""), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
    // Formatting through fmt must agree with to_string.
    EXPECT_EQ(fmt::format("{}", DbError::other("abc")), "abc");
}

TEST(DbError, StorageKeepsItsKindButShowsOnlyTheMessage) {
    const auto e = DbError::storage(KvError{"Read corrupted data", KvErrorKind::Corruption});
    EXPECT_EQ(e.kind(), DbErrorKind::Storage);
    EXPECT_EQ(e.kv_kind(), KvErrorKind::Corruption);
    // The search is case-sensitive, so "corrupted" in the message itself doesn't match; only the
    // name of the kind would.
    EXPECT_EQ(e.to_string().find("Corruption"), std::string::npos);
    EXPECT_EQ(DbError::io(IoError::from_errno(EACCES)).io_error().os_error, EACCES);
}

TEST(DbError, WrappedErrorsShowBothPrefixesOuterFirst) {
    const auto inner = DbError::node_not_found("abc");
    // Only the text is passed on, so the outer error gets its own prefix in front of the complete
    // inner message.
    const auto outer = DbError::query_execution(inner.to_string());
    EXPECT_EQ(outer.to_string(), "Query execution error: Node not found: abc");
}

}  // namespace
}  // namespace vetchdb
