// QueryParserError: the one error type of the query parser and of the term building it drives.
// Its text is what a user finally reads (the database prefixes it with "Failed to parse query: "),
// so every text below is fixed word for word:
//
//   Syntax                "Syntax Error: {the whole query text}"
//   UnsupportedQuery      "Unsupported query: {message}"
//   FieldDoesNotExist     "Field does not exist: '{name or path}'"
//   ExpectedInteger       "Expected a valid integer: 'ParseIntError { kind: InvalidDigit }'"
//   ExpectedBase64        "Expected base64: 'InvalidByte(3, 33)'"
//   ExpectedFloat         "Expected a valid floating-point number: 'ParseFloatError { kind: Invalid }'"
//   ExpectedBool          "Expected a bool value: 'ParseBoolError'"
//   OnlyExcludingTerms    "Invalid query: Only excluding terms given"
//   NoDefaultField        "No default field declared and no field specified in query"
//   FieldNotIndexed       "The field '{name}' is not declared as indexed"
//   FieldWithoutPositions "The field '{name}' does not have positions indexed"
//   PhrasePrefixTooShort  "The phrase '\"quick\"' does not produce at least two terms using the
//                          tokenizer '\"default\"'"  (both texts in quoted diagnostic form)
//   UnknownTokenizer      "The tokenizer '\"x\"' for the field '\"f\"' is unknown"
//   DateFormat            "The date field has an invalid format"
//   FacetFormat           "The facet field is malformed: Failed to parse the facet string: '{}'"
//   IpFormat              "The ip field is malformed: invalid IP address syntax"
//
// Errors are plain values owning copies of their texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace wendex::query_parser {

// Why an integer text did not read.
enum class IntErrorKind : std::uint8_t { Empty, InvalidDigit, PosOverflow, NegOverflow };
std::string int_error_text(IntErrorKind kind);  // "ParseIntError { kind: Empty }"

// Why a float text did not read.
enum class FloatErrorKind : std::uint8_t { Empty, Invalid };

// Why a standard Base64 text did not decode; offsets and bytes in decimal in the text form.
struct Base64Error {
    enum class Kind : std::uint8_t { InvalidByte, InvalidLength, InvalidLastSymbol, InvalidPadding };
    Kind kind = Kind::InvalidPadding;
    std::size_t offset_or_length = 0;  // InvalidByte/InvalidLastSymbol: offset; InvalidLength: length
    std::uint8_t byte = 0;             // InvalidByte/InvalidLastSymbol
    // "InvalidByte(3, 33)", "InvalidLength(5)", "InvalidLastSymbol(2, 66)", "InvalidPadding".
    std::string to_string() const;
    friend bool operator==(const Base64Error&, const Base64Error&) = default;
};

// A text in quoted diagnostic form: double quotes around it, a backslash before every double
// quote and backslash, \t \r \n \0 for those controls and \u{hex} for the other control
// characters.
std::string quoted_debug(std::string_view text);

class QueryParserError {
public:
    enum class Kind : std::uint8_t {
        Syntax,
        UnsupportedQuery,
        FieldDoesNotExist,
        ExpectedInteger,
        ExpectedBase64,
        ExpectedFloat,
        ExpectedBool,
        OnlyExcludingTerms,
        NoDefaultField,
        FieldNotIndexed,
        FieldWithoutPositions,
        PhrasePrefixTooShort,
        UnknownTokenizer,
        DateFormat,
        FacetFormat,
        IpFormat,
    };

    static QueryParserError syntax(std::string query) { return {Kind::Syntax, std::move(query)}; }
    static QueryParserError unsupported_query(std::string message) {
        return {Kind::UnsupportedQuery, std::move(message)};
    }
    static QueryParserError field_does_not_exist(std::string name) {
        return {Kind::FieldDoesNotExist, std::move(name)};
    }
    static QueryParserError expected_integer(IntErrorKind kind);
    static QueryParserError expected_base64(const Base64Error& error);
    static QueryParserError expected_float(FloatErrorKind kind);
    static QueryParserError expected_bool() { return {Kind::ExpectedBool, {}}; }
    static QueryParserError only_excluding_terms() { return {Kind::OnlyExcludingTerms, {}}; }
    static QueryParserError no_default_field() { return {Kind::NoDefaultField, {}}; }
    static QueryParserError field_not_indexed(std::string name) {
        return {Kind::FieldNotIndexed, std::move(name)};
    }
    static QueryParserError field_without_positions(std::string name) {
        return {Kind::FieldWithoutPositions, std::move(name)};
    }
    static QueryParserError phrase_prefix_too_short(std::string phrase, std::string tokenizer) {
        return {Kind::PhrasePrefixTooShort, std::move(phrase), std::move(tokenizer)};
    }
    static QueryParserError unknown_tokenizer(std::string tokenizer, std::string field) {
        return {Kind::UnknownTokenizer, std::move(tokenizer), std::move(field)};
    }
    static QueryParserError date_format() { return {Kind::DateFormat, {}}; }
    // `facet_error_text` is the facet reader's own text.
    static QueryParserError facet_format(std::string facet_error_text) {
        return {Kind::FacetFormat, std::move(facet_error_text)};
    }
    static QueryParserError ip_format() { return {Kind::IpFormat, {}}; }

    Kind kind() const { return kind_; }
    // The carried text (the detail text for the wrapped parse errors), and the second text of
    // PhrasePrefixTooShort (tokenizer) and UnknownTokenizer (field).
    const std::string& detail() const { return first_; }
    const std::string& second_detail() const { return second_; }

    std::string to_string() const;

    friend bool operator==(const QueryParserError&, const QueryParserError&) = default;

private:
    QueryParserError(Kind kind, std::string first, std::string second = {})
        : kind_(kind), first_(std::move(first)), second_(std::move(second)) {}
    Kind kind_;
    std::string first_;
    std::string second_;
};

}  // namespace wendex::query_parser
