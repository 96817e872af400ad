// Texts of every query parser error kind, word for word, and of the parse errors they wrap.
#include "wendex/query/query_parser/query_parser_error.hpp"

#include <gtest/gtest.h>

namespace wendex::query_parser {
namespace {

// Pins the exact text of the query parser's errors and of the quoting used inside some of them.
// The first test builds each error through its factory function and compares to_string() with a
// literal, wrapped integer, float, bool and base64 errors included. The second checks quoted_debug
// directly, covering escapes that the error table does not reach.
TEST(QueryParserError, TextOfEveryKind) {
    using E = QueryParserError;
    // Field names stand plainly between single quotes, while the phrase and tokenizer errors put
    // the quoted form there, giving both kinds of quote. Base64 errors print only the numbers
    // their kind uses: two for InvalidByte, one for InvalidLength and none for InvalidPadding.
    const std::vector<std::pair<E, std::string>> cases = {
        {E::syntax("  a AND "), "Syntax Error:   a AND "},
        {E::unsupported_query("Regex queries are not allowed."),
         "Unsupported query: Regex queries are not allowed."},
        {E::field_does_not_exist("title.x"), "Field does not exist: 'title.x'"},
        {E::expected_integer(IntErrorKind::InvalidDigit),
         "Expected a valid integer: 'ParseIntError { kind: InvalidDigit }'"},
        {E::expected_integer(IntErrorKind::Empty),
         "Expected a valid integer: 'ParseIntError { kind: Empty }'"},
        {E::expected_integer(IntErrorKind::PosOverflow),
         "Expected a valid integer: 'ParseIntError { kind: PosOverflow }'"},
        {E::expected_integer(IntErrorKind::NegOverflow),
         "Expected a valid integer: 'ParseIntError { kind: NegOverflow }'"},
        {E::expected_base64(Base64Error{Base64Error::Kind::InvalidByte, 3, 33}),
         "Expected base64: 'InvalidByte(3, 33)'"},
        {E::expected_base64(Base64Error{Base64Error::Kind::InvalidLength, 5, 0}),
         "Expected base64: 'InvalidLength(5)'"},
        {E::expected_base64(Base64Error{Base64Error::Kind::InvalidLastSymbol, 2, 66}),
         "Expected base64: 'InvalidLastSymbol(2, 66)'"},
        {E::expected_base64(Base64Error{Base64Error::Kind::InvalidPadding, 0, 0}),
         "Expected base64: 'InvalidPadding'"},
        {E::expected_float(FloatErrorKind::Invalid),
         "Expected a valid floating-point number: 'ParseFloatError { kind: Invalid }'"},
        {E::expected_bool(), "Expected a bool value: 'ParseBoolError'"},
        {E::only_excluding_terms(), "Invalid query: Only excluding terms given"},
        {E::no_default_field(), "No default field declared and no field specified in query"},
        {E::field_not_indexed("price"), "The field 'price' is not declared as indexed"},
        {E::field_without_positions("body"), "The field 'body' does not have positions indexed"},
        {E::phrase_prefix_too_short("quick", "default"),
         "The phrase '\"quick\"' does not produce at least two terms using the tokenizer "
         "'\"default\"'"},
        {E::unknown_tokenizer("my \"tok\"", "f\\g"),
         "The tokenizer '\"my \\\"tok\\\"\"' for the field '\"f\\\\g\"' is unknown"},
        {E::date_format(), "The date field has an invalid format"},
        {E::facet_format("Failed to parse the facet string: 'a/b'"),
         "The facet field is malformed: Failed to parse the facet string: 'a/b'"},
        {E::ip_format(), "The ip field is malformed: invalid IP address syntax"},
    };
    // EXPECT rather than ASSERT, so one wrong text does not hide the rest.
    for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
}

TEST(QueryParserError, QuotedDiagnosticForm) {
    EXPECT_EQ(quoted_debug("plain"), "\"plain\"");
    // The quote and the backslash each gain a backslash, so five characters become nine with the
    // outer quotes.
    EXPECT_EQ(quoted_debug("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(quoted_debug("t\tn\nr\r"), "\"t\\tn\\nr\\r\"");
    // The length is given because a view built from the pointer alone would end at the leading
    // zero byte and be empty. Control characters without a short escape are written as hexadecimal
    // in braces.
    EXPECT_EQ(quoted_debug(std::string_view("\0\x01\x7f", 3)), "\"\\0\\u{1}\\u{7f}\"");
    // Text outside ASCII is kept as it is, not escaped byte by byte.
    EXPECT_EQ(quoted_debug("é"), "\"é\"");
}

}  // namespace
}  // namespace wendex::query_parser
