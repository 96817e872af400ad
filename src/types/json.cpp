// JSON cursor reader (see json.hpp).
#include "types/json.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/utf8.hpp"
#include "types/text_format.hpp"

namespace vetchdb::json {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string describe_number(const Number& n) {
    switch (n.kind) {
        case Number::Kind::UInt: return fmt::format("integer `{}`", n.u);
        case Number::Kind::SInt: return fmt::format("integer `{}`", n.i);
        case Number::Kind::Float: return fmt::format("floating point `{}`", text::float_for_message(n.f));
    }
    return {};
}

std::string Reader::render(const Error& e) const {
    const std::size_t at = std::min(e.index.value_or(i_), s_.size());
    std::size_t line = 1, line_start = 0;
    for (std::size_t k = 0; k < at; ++k)
        if (s_[k] == '\n') {
            ++line;
            line_start = k + 1;
        }
    return fmt::format("{} at line {} column {}", e.message, line, at - line_start);
}

std::optional<char> Reader::peek_ws() {
    while (i_ < s_.size() && is_ws(s_[i_])) ++i_;
    if (i_ >= s_.size()) return std::nullopt;
    return s_[i_];
}

Result<void> Reader::enter() {
    if (depth_ >= kMaxDepth) return base::fail(peek_error("recursion limit exceeded"));
    ++depth_;
    return {};
}

Result<std::string> Reader::parse_string() {
    ++i_;  // opening quote
    std::string out;
    std::size_t run = i_;
    while (true) {
        if (i_ >= s_.size()) return base::fail(error("EOF while parsing a string"));
        const auto c = static_cast<unsigned char>(s_[i_]);
        if (c == '"') {
            out.append(s_.substr(run, i_ - run));
            ++i_;
            break;
        }
        if (c < 0x20) {
            ++i_;
            return base::fail(error("control character (\\u0000-\\u001F) found while parsing a string"));
        }
        if (c != '\\') {
            ++i_;
            continue;
        }
        out.append(s_.substr(run, i_ - run));
        ++i_;
        if (i_ >= s_.size()) return base::fail(error("EOF while parsing a string"));
        const char e = s_[i_++];
        switch (e) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                auto hex4 = [&]() -> Result<std::uint32_t> {
                    std::uint32_t v = 0;
                    for (int k = 0; k < 4; ++k) {
                        if (i_ >= s_.size()) return base::fail(error("EOF while parsing a string"));
                        const int d = hex_digit(s_[i_++]);
                        if (d < 0) return base::fail(error("invalid escape"));
                        v = v << 4 | static_cast<std::uint32_t>(d);
                    }
                    return v;
                };
                std::uint32_t cp = TRY(hex4());
                if (cp >= 0xDC00 && cp <= 0xDFFF) return base::fail(error("lone leading surrogate in hex escape"));
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
                        if (i_ >= s_.size()) return base::fail(error("EOF while parsing a string"));
                        return base::fail(error("unexpected end of hex escape"));
                    }
                    i_ += 2;
                    const std::uint32_t lo = TRY(hex4());
                    if (lo < 0xDC00 || lo > 0xDFFF) return base::fail(error("lone leading surrogate in hex escape"));
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                }
                base::append_utf8(out, cp);
                break;
            }
            default: return base::fail(error("invalid escape"));
        }
        run = i_;
    }
    if (!text::is_valid_utf8(out)) return base::fail(error("invalid unicode code point"));
    return out;
}

Result<Number> Reader::parse_number() {
    const std::size_t start = i_;
    bool negative = false;
    if (s_[i_] == '-') {
        negative = true;
        ++i_;
    }
    auto digit_at = [&](std::size_t k) { return k < s_.size() && s_[k] >= '0' && s_[k] <= '9'; };
    if (i_ >= s_.size()) return base::fail(error("EOF while parsing a value"));
    if (!digit_at(i_)) return base::fail(peek_error("invalid number"));
    if (s_[i_] == '0') {
        ++i_;
        if (digit_at(i_)) return base::fail(peek_error("invalid number"));
    } else {
        while (digit_at(i_)) ++i_;
    }
    const std::size_t int_end = i_;
    bool is_float = false;
    if (i_ < s_.size() && s_[i_] == '.') {
        ++i_;
        if (i_ >= s_.size()) return base::fail(error("EOF while parsing a value"));
        if (!digit_at(i_)) return base::fail(peek_error("invalid number"));
        while (digit_at(i_)) ++i_;
        is_float = true;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
        ++i_;
        if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
        if (i_ >= s_.size()) return base::fail(error("EOF while parsing a value"));
        if (!digit_at(i_)) return base::fail(peek_error("invalid number"));
        while (digit_at(i_)) ++i_;
        is_float = true;
    }
    Number n;
    const char* first = s_.data() + start;
    const char* last = s_.data() + i_;
    if (!is_float) {
        const char* digits = s_.data() + (negative ? start + 1 : start);
        std::uint64_t mag = 0;
        auto r = std::from_chars(digits, s_.data() + int_end, mag);
        if (r.ec == std::errc()) {
            if (!negative) {
                n.kind = Number::Kind::UInt;
                n.u = mag;
                return n;
            }
            if (mag == 0) {  // "-0" reads as a floating-point negative zero
                n.kind = Number::Kind::Float;
                n.f = -0.0;
                return n;
            }
            if (mag <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
                n.kind = Number::Kind::SInt;
                n.i = static_cast<std::int64_t>(0 - mag);
                return n;
            }
        }
    }
    double f = 0;
    auto r = std::from_chars(first, last, f);
    if (r.ec == std::errc::result_out_of_range) {
        // Underflow reads as zero; overflow is out of range.
        if (std::fabs(std::strtod(std::string(first, last).c_str(), nullptr)) == HUGE_VAL)
            return base::fail(error("number out of range"));
        f = negative ? -0.0 : 0.0;
    } else if (r.ec != std::errc()) {
        return base::fail(error("invalid number"));
    }
    n.kind = Number::Kind::Float;
    n.f = f;
    return n;
}

Result<void> Reader::parse_ident(std::string_view word) {
    ++i_;  // the peeked first letter
    for (std::size_t k = 1; k < word.size(); ++k) {
        if (i_ >= s_.size()) return base::fail(error("EOF while parsing a value"));
        if (s_[i_++] != word[k]) return base::fail(error("expected ident"));
    }
    return {};
}

Result<bool> Reader::has_next_element(bool& first) {
    const auto c = peek_ws();
    if (!c) return base::fail(peek_error("EOF while parsing a list"));
    if (*c == ']') return false;
    if (first) {
        first = false;
        return true;
    }
    if (*c != ',') return base::fail(peek_error("expected `,` or `]`"));
    eat();
    const auto d = peek_ws();
    if (!d) return base::fail(peek_error("EOF while parsing a value"));
    if (*d == ']') return base::fail(peek_error("trailing comma"));
    return true;
}

Result<void> Reader::end_seq() {
    const auto c = peek_ws();
    if (!c) return base::fail(peek_error("EOF while parsing a list"));
    if (*c == ']') {
        eat();
        return {};
    }
    if (*c == ',') {
        eat();
        const auto d = peek_ws();
        if (d && *d == ']') return base::fail(peek_error("trailing comma"));
    }
    return base::fail(peek_error("trailing characters"));
}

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
    if (*c == ',') return base::fail(peek_error("trailing comma"));
    return base::fail(peek_error("trailing characters"));
}

Result<void> Reader::end() {
    if (peek_ws()) return base::fail(peek_error("trailing characters"));
    return {};
}

Result<Value> Reader::parse_value() { return parse_value_inner(true); }

Result<Value> Reader::parse_value_inner(bool budget) {
    const auto c = peek_ws();
    if (!c) return base::fail(peek_error("EOF while parsing a value"));
    Value v;
    switch (*c) {
        case 'n': TRY(parse_ident("null")); v.kind = Value::Kind::Null; return v;
        case 't': TRY(parse_ident("true")); v.kind = Value::Kind::Bool; v.b = true; return v;
        case 'f': TRY(parse_ident("false")); v.kind = Value::Kind::Bool; v.b = false; return v;
        case '"': v.kind = Value::Kind::String; v.str = TRY(parse_string()); return v;
        case '[': {
            if (budget) TRY(enter());
            eat();
            v.kind = Value::Kind::Array;
            bool first = true;
            Result<void> body = {};
            while (true) {
                auto more = has_next_element(first);
                if (!more) {
                    body = base::fail(more.error());
                    break;
                }
                if (!*more) break;
                auto item = parse_value_inner(budget);
                if (!item) {
                    body = base::fail(item.error());
                    break;
                }
                v.items.push_back(std::move(*item));
            }
            if (budget) leave();
            if (!body) return base::fail(body.error());
            TRY(end_seq());
            return v;
        }
        case '{': {
            if (budget) TRY(enter());
            eat();
            v.kind = Value::Kind::Object;
            bool first = true;
            Result<void> body = {};
            while (true) {
                auto more = has_next_key(first);
                if (!more) {
                    body = base::fail(more.error());
                    break;
                }
                if (!*more) break;
                auto key = parse_string();
                if (!key) {
                    body = base::fail(key.error());
                    break;
                }
                auto colon = parse_colon();
                if (!colon) {
                    body = base::fail(colon.error());
                    break;
                }
                auto item = parse_value_inner(budget);
                if (!item) {
                    body = base::fail(item.error());
                    break;
                }
                v.members.emplace_back(std::move(*key), std::move(*item));
            }
            if (budget) leave();
            if (!body) return base::fail(body.error());
            TRY(end_map());
            return v;
        }
        default:
            if (*c == '-' || (*c >= '0' && *c <= '9')) {
                v.kind = Value::Kind::Number;
                v.num = TRY(parse_number());
                return v;
            }
            return base::fail(peek_error("expected value"));
    }
}

Result<void> Reader::skip_value() {
    TRY(parse_value_inner(false));
    return {};
}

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
        case '[': return std::string("sequence");
        case '{': return std::string("map");
        default:
            if (*c == '-' || (*c >= '0' && *c <= '9')) return describe_number(TRY(parse_number()));
            return base::fail(peek_error("expected value"));
    }
}

}  // namespace vetchdb::json
