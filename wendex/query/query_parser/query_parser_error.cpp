// Texts of the query parser's errors and of the parse errors they wrap.
#include "wendex/query/query_parser/query_parser_error.hpp"

#include <fmt/format.h>

namespace wendex::query_parser {

// Turns the query parser's error kinds into the fixed wording that users read. The text is built
// in two steps: the factories render a number or Base64 failure into a detail string when the
// error is created, and QueryParserError::to_string later wraps that stored detail in a sentence
// chosen by kind. An error therefore carries only its kind and finished strings, and two errors
// compare equal when those match.
std::string int_error_text(IntErrorKind kind) {
    // Indexed by the enum's numeric value, so the order must match IntErrorKind: InvalidDigit is 1
    // and picks the second name.
    static constexpr const char* kNames[] = {"Empty", "InvalidDigit", "PosOverflow", "NegOverflow"};
    return fmt::format("ParseIntError {{ kind: {} }}", kNames[static_cast<int>(kind)]);
}

// The byte prints as a decimal number, not a character: a '!' at offset 3 gives "InvalidByte(3,
// 33)".
std::string Base64Error::to_string() const {
    switch (kind) {
        case Kind::InvalidByte: return fmt::format("InvalidByte({}, {})", offset_or_length, byte);
        case Kind::InvalidLength: return fmt::format("InvalidLength({})", offset_or_length);
        case Kind::InvalidLastSymbol:
            return fmt::format("InvalidLastSymbol({}, {})", offset_or_length, byte);
        case Kind::InvalidPadding: break;
    }
    return "InvalidPadding";
}

std::string quoted_debug(std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
        // Plain char may be signed; without the cast, UTF-8 bytes from 0x80 up could be negative,
        // pass the c < 0x20 test and be escaped.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out.push_back(ch);
                }
        }
    }
    return out + "\"";
}

// Only the rendered reason is kept, so detail() returns for instance "ParseIntError { kind: Empty
// }" and the IntErrorKind itself is gone.
QueryParserError QueryParserError::expected_integer(IntErrorKind kind) {
    return {Kind::ExpectedInteger, int_error_text(kind)};
}

QueryParserError QueryParserError::expected_base64(const Base64Error& error) {
    return {Kind::ExpectedBase64, error.to_string()};
}

QueryParserError QueryParserError::expected_float(FloatErrorKind kind) {
    return {Kind::ExpectedFloat, fmt::format("ParseFloatError {{ kind: {} }}",
                                             kind == FloatErrorKind::Empty ? "Empty" : "Invalid")};
}

std::string QueryParserError::to_string() const {
    switch (kind_) {
        case Kind::Syntax: return "Syntax Error: " + first_;
        case Kind::UnsupportedQuery: return "Unsupported query: " + first_;
        case Kind::FieldDoesNotExist: return fmt::format("Field does not exist: '{}'", first_);
        case Kind::ExpectedInteger: return fmt::format("Expected a valid integer: '{}'", first_);
        case Kind::ExpectedBase64: return fmt::format("Expected base64: '{}'", first_);
        case Kind::ExpectedFloat:
            return fmt::format("Expected a valid floating-point number: '{}'", first_);
        case Kind::ExpectedBool: return "Expected a bool value: 'ParseBoolError'";
        case Kind::OnlyExcludingTerms: return "Invalid query: Only excluding terms given";
        case Kind::NoDefaultField:
            return "No default field declared and no field specified in query";
        case Kind::FieldNotIndexed:
            return fmt::format("The field '{}' is not declared as indexed", first_);
        case Kind::FieldWithoutPositions:
            return fmt::format("The field '{}' does not have positions indexed", first_);
        case Kind::PhrasePrefixTooShort:
            return fmt::format(
                "The phrase '{}' does not produce at least two terms using the tokenizer '{}'",
                quoted_debug(first_), quoted_debug(second_));
        // Here the tokenizer is the first text and the field the second, whereas for
        // PhrasePrefixTooShort the tokenizer is second.
        case Kind::UnknownTokenizer:
            return fmt::format("The tokenizer '{}' for the field '{}' is unknown",
                               quoted_debug(first_), quoted_debug(second_));
        case Kind::DateFormat: return "The date field has an invalid format";
        case Kind::FacetFormat: return "The facet field is malformed: " + first_;
        case Kind::IpFormat: return "The ip field is malformed: invalid IP address syntax";
    }
    // Reached only when no case matches. A Kind added without its own case would give an empty
    // message.
    return {};
}

}  // namespace wendex::query_parser
