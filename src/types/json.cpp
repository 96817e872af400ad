// JSON cursor reader (see json.hpp).
#include "types/json.hpp"

#include <fmt/format.h>

#include "base/json_scan.hpp"
#include "types/text_format.hpp"

namespace vetchdb::json {
namespace {

// The reader's own faults are placed by the index they stand at.
Error placed(const base::json::ScanFault& f) { return Error{f.message, f.at}; }

}  // namespace

// Only the member that matches `kind` is read. Signed and unsigned integers share one wording, so
// 5 gives "integer `5`" and -5 gives "integer `-5`".
std::string describe_number(const Number& n) {
    switch (n.kind) {
        case Number::Kind::UInt: return fmt::format("integer `{}`", n.u);
        case Number::Kind::SInt: return fmt::format("integer `{}`", n.i);
        case Number::Kind::Float: return fmt::format("floating point `{}`", text::float_for_message(n.f));
    }
    return {};
}

// Lines are counted by rescanning the text from its start, so the cursor methods only have to keep
// a byte index. An index from peek_error is one past the peeked byte, which makes the column
// 1-based: in `[1,]` the bracket sits at index 3, the error holds 4, and the text says column 4.
std::string Reader::render(const Error& e) const {
    // An error without an index is placed at the cursor. The clamp keeps the loop below inside the
    // text.
    const std::size_t at = std::min(e.index.value_or(i_), s_.size());
    std::size_t line = 1, line_start = 0;
    // The byte at `at` itself is not looked at, so an index just after a newline gives the next
    // line with column 0.
    for (std::size_t k = 0; k < at; ++k)
        if (s_[k] == '\n') {
            ++line;
            line_start = k + 1;
        }
    return fmt::format("{} at line {} column {}", e.message, line, at - line_start);
}

std::optional<char> Reader::peek_ws() {
    while (i_ < s_.size() && base::json::is_space(s_[i_])) ++i_;
    if (i_ >= s_.size()) return std::nullopt;
    return s_[i_];
}

// The test comes before the increment, so 127 open levels pass and the 128th fails. A failed call
// leaves depth_ as it was and must not be paired with leave().
Result<void> Reader::enter() {
    if (depth_ >= kMaxDepth) return base::fail(peek_error("recursion limit exceeded"));
    ++depth_;
    return {};
}

// Scanning starts at i_ + 1 because the opening quote was only peeked. On a fault the cursor stays
// on that quote, while the error carries the scanner's own index.
Result<std::string> Reader::parse_string() {
    std::string out;
    const auto end = base::json::scan_string(s_, i_ + 1, out, {.pair_bytewise = false, .check_utf8 = true});
    if (!end) return base::fail(placed(end.error()));
    i_ = *end;
    return out;
}

// Unlike parse_string, the scan starts at i_ itself, since the peeked '-' or digit is part of the
// number. The cursor moves only on success.
Result<Number> Reader::parse_number() {
    Number n;
    const auto end = base::json::scan_number(s_, i_, n, {.negative_zero_is_float = true});
    if (!end) return base::fail(placed(end.error()));
    i_ = *end;
    return n;
}

// `word` is the whole literal, first letter included: for "null" the scan compares "ull" from i_ +
// 1. It must not be empty, because substr(1) would throw.
Result<void> Reader::parse_ident(std::string_view word) {
    const auto end = base::json::scan_literal(s_, i_ + 1, word.substr(1));  // the first letter was peeked
    if (!end) return base::fail(placed(end.error()));
    i_ = *end;
    return {};
}

// The caller sets `first` to true once per array and passes the same variable each time. For
// `[1,2]` the first call stops at `1`, the second eats the comma and stops at `2`, and the third
// returns false with `]` left for end_seq.
Result<bool> Reader::has_next_element(bool& first) {
    const auto c = peek_ws();
    if (!c) return base::fail(peek_error("EOF while parsing a list"));
    if (*c == ']') return false;
    // The first element's byte is not checked here, so `[,1]` gets "expected value" from the value
    // parser instead.
    if (first) {
        first = false;
        return true;
    }
    if (*c != ',') return base::fail(peek_error("expected `,` or `]`"));
    eat();
    const auto d = peek_ws();
    if (!d) return base::fail(peek_error("EOF while parsing a value"));
    // The comma is already eaten, so the position refers to the bracket and not to the comma.
    if (*d == ']') return base::fail(peek_error("trailing comma"));
    return true;
}

// `enclosed` calls this even when the body failed. The close result is then dropped, but the
// cursor movement made here still decides the position given to a body error that has none.
Result<void> Reader::end_seq() {
    const auto c = peek_ws();
    if (!c) return base::fail(peek_error("EOF while parsing a list"));
    if (*c == ']') {
        eat();
        return {};
    }
    // The comma is eaten to see what follows it: a bracket means "trailing comma", and anything
    // else means elements the body did not read, reported as "trailing characters" past the comma.
    if (*c == ',') {
        eat();
        const auto d = peek_ws();
        if (d && *d == ']') return base::fail(peek_error("trailing comma"));
    }
    return base::fail(peek_error("trailing characters"));
}

// Follows the same protocol as has_next_element, but true also promises that the cursor is on a
// '"'. parse_string relies on this, as it steps over that byte without looking at it.
Result<bool> Reader::has_next_key(bool& first) {
    const auto c = peek_ws();
    if (!c) return base::fail(peek_error("EOF while parsing an object"));
    if (*c == '}') return false;
    if (first) {
        first = false;
        if (*c != '"') return base::fail(peek_error("key must be a string"));
        return true;
    }
    if (*c != ',') return base::fail(peek_error("expected `,` or `}`"));
    eat();
    const auto d = peek_ws();
    if (!d) return base::fail(peek_error("EOF while parsing a value"));
    if (*d == '}') return base::fail(peek_error("trailing comma"));
    if (*d != '"') return base::fail(peek_error("key must be a string"));
    return true;
}

// The cursor ends right after the colon; whitespace before the value is left to the next peek_ws.
Result<void> Reader::parse_colon() {
    const auto c = peek_ws();
    if (!c) return base::fail(peek_error("EOF while parsing an object"));
    if (*c != ':') return base::fail(peek_error("expected `:`"));
    eat();
    return {};
}

Result<void> Reader::end_map() {
    const auto c = peek_ws();
    if (!c) return base::fail(peek_error("EOF while parsing an object"));
    if (*c == '}') {
        eat();
        return {};
    }
    // Unlike end_seq, this does not eat the comma or look past it, so the error is placed at the
    // comma itself whatever follows.
    if (*c == ',') return base::fail(peek_error("trailing comma"));
    return base::fail(peek_error("trailing characters"));
}

// parse_value stops right after its value, so `1 2` passes there and is rejected only by this
// call.
Result<void> Reader::end() {
    if (peek_ws()) return base::fail(peek_error("trailing characters"));
    return {};
}

Result<Value> Reader::parse_value() { return parse_value_inner(true); }

// The first non-blank byte picks the branch, and nested values recurse with the same `budget`. A
// fault at any depth returns at once, and the partly filled value is dropped.
Result<Value> Reader::parse_value_inner(bool budget) {
    const auto c = peek_ws();
    if (!c) return base::fail(peek_error("EOF while parsing a value"));
    Value v;
    switch (*c) {
        case 'n': TRY(parse_ident("null")); v.kind = Value::Kind::Null; return v;
        case 't': TRY(parse_ident("true")); v.kind = Value::Kind::Bool; v.b = true; return v;
        case 'f': TRY(parse_ident("false")); v.kind = Value::Kind::Bool; v.b = false; return v;
        case '"': v.kind = Value::Kind::String; v.str = TRY(parse_string()); return v;
        case '[':
            v.kind = Value::Kind::Array;
            // `enclosed` eats the opening bracket before the body runs and the closing one after
            // it, so the body must stop with `]` unread.
            TRY(enclosed(true, budget, [&]() -> Result<void> {
                bool first = true;
                while (TRY(has_next_element(first))) {
                    auto item = parse_value_inner(budget);
                    if (!item) return base::fail(item.error());
                    v.items.push_back(std::move(*item));
                }
                return {};
            }));
            return v;
        case '{':
            v.kind = Value::Kind::Object;
            TRY(enclosed(false, budget, [&]() -> Result<void> {
                bool first = true;
                while (TRY(has_next_key(first))) {
                    auto key = parse_string();
                    if (!key) return base::fail(key.error());
                    TRY(parse_colon());
                    auto item = parse_value_inner(budget);
                    if (!item) return base::fail(item.error());
                    // Members keep the order of the text and repeated keys are not merged:
                    // `{"a":1,"a":2}` gives two entries.
                    v.members.emplace_back(std::move(*key), std::move(*item));
                }
                return {};
            }));
            return v;
        default:
            // Only the first byte is tested here, and the scanner judges the rest. A leading `+`
            // or `.` therefore ends in "expected value".
            if (*c == '-' || (*c >= '0' && *c <= '9')) {
                v.kind = Value::Kind::Number;
                v.num = TRY(parse_number());
                return v;
            }
            return base::fail(peek_error("expected value"));
    }
}

// Builds the value just as parse_value does and then drops it, so malformed text gives the same
// syntax faults. depth_ is neither checked nor changed.
Result<void> Reader::skip_value() {
    TRY(parse_value_inner(false));
    return {};
}

// A malformed scalar returns its own syntax fault in place of a description, because scalars are
// fully parsed here.
Result<std::string> Reader::describe_peeked() {
    const auto c = peek_ws();
    if (!c) return base::fail(peek_error("EOF while parsing a value"));
    switch (*c) {
        case 'n': TRY(parse_ident("null")); return std::string("null");
        case 't': TRY(parse_ident("true")); return std::string("boolean `true`");
        case 'f': TRY(parse_ident("false")); return std::string("boolean `false`");
        case '"': {
            const std::string s = TRY(parse_string());
            std::string out = "string ";
            text::append_debug_quoted(out, s);
            return out;
        }
        // For arrays and maps the cursor stays on the opening bracket, so the contents can still
        // be read or skipped.
        case '[': return std::string("sequence");
        case '{': return std::string("map");
        default:
            if (*c == '-' || (*c >= '0' && *c <= '9')) return describe_number(TRY(parse_number()));
            return base::fail(peek_error("expected value"));
    }
}

}  // namespace vetchdb::json
