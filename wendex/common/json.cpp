// JSON text to Value tree (with positions), record decoding helpers and the writer.
#include "wendex/common/json.hpp"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "base/json_scan.hpp"
#include "wendex/common/io_error.hpp"

namespace wendex::json {

// Turns JSON text into a Value tree, decodes records out of that tree, and writes JSON text back.
// Parser makes one forward pass: the base::json scanners read literals, strings and numbers, and
// the parser then moves its own cursor over what they accepted, so that values and keys carry the
// positions later decoding errors report. A Record holds pointers into the finished tree, which
// must therefore outlive it. Writer keeps a stack of open containers, from which before_value()
// decides on commas and indentation.
std::string Error::to_string() const {
    return fmt::format("{} at line {} column {}", message_, at_.line, at_.column);
}

std::string Error::debug() const {
    return fmt::format("Error({}, line: {}, column: {})", debug_quote(message_), at_.line,
                       at_.column);
}

namespace {

// A whole number can come out of fmt without a fraction, such as 2 for 2.0, so ".0" is added
// unless a '.' or an exponent already marks the text as a float. NaN and the infinities return
// early because they would otherwise gain that suffix too.
std::string float_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    std::string s = fmt::format("{}", v);
    if (s.find_first_of(".eE") == std::string::npos) s += ".0";
    return s;
}

// Bounds the recursion between parse_value() and the container parsers. The outermost container
// has depth 1, so 128 nested brackets parse and the 129th is refused.
constexpr std::size_t kMaxDepth = 128;

// Forward cursor over one text. pos_ is the index of the next unread byte; it moves only in
// advance(), which keeps line_ and line_start_ in step with it. The text is held as a view and
// must stay alive while parsing.
class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    base::Result<Value, Error> run() {
        Value root;
        if (auto r = parse_value(root, 0); !r) return base::fail(r.error());
        skip_ws();
        if (pos_ < text_.size()) {
            // Consumed before the error is built, since errors take the position of the last
            // consumed character: "1 x" fails at column 3.
            advance();
            return base::fail(syntax("trailing characters"));
        }
        return root;
    }

private:
    // Position of the last consumed character.
    Position here() const { return {line_, static_cast<std::uint32_t>(pos_ - line_start_)}; }

    // Callers consume the offending character first, so that here() points at it.
    Error syntax(std::string message) const {
        return Error(ErrorCategory::Syntax, std::move(message), here());
    }
    Error eof(std::string message) const {
        return Error(ErrorCategory::Eof, std::move(message), here());
    }

    bool at_end() const { return pos_ >= text_.size(); }
    // Unchecked read: callers test at_end() first.
    char peek() const { return text_[pos_]; }
    // Consumes one character, keeping line and column.
    char advance() {
        const char c = text_[pos_++];
        if (c == '\n') {
            ++line_;
            // The line feed itself is already consumed, so the column drops to 0 and the next
            // character gets column 1.
            line_start_ = pos_;
        }
        return c;
    }
    void skip_ws() {
        while (!at_end()) {
            const char c = peek();
            if (!base::json::is_space(c)) break;
            advance();
        }
    }

    // Reads one value and picks the parser by its first character. `depth` counts the containers
    // already open around the value. On failure `out` may be partly filled, and the callers drop
    // it.
    base::Result<void, Error> parse_value(Value& out, std::size_t depth) {
        skip_ws();
        if (at_end()) return base::fail(eof("EOF while parsing a value"));
        const char c = peek();
        // Consuming first makes here() the position of the value's first character, and lets the
        // default branch report that same character as the offending one.
        advance();
        out.start = here();
        switch (c) {
            // The first letter is already consumed, so the literal scans match only the rest of
            // the word.
            case 'n': TRY(scanned(base::json::scan_literal(text_, pos_, "ull"))); out.type = Type::Null; break;
            case 't':
                TRY(scanned(base::json::scan_literal(text_, pos_, "rue")));
                out.type = Type::Bool;
                out.boolean = true;
                break;
            case 'f':
                TRY(scanned(base::json::scan_literal(text_, pos_, "alse")));
                out.type = Type::Bool;
                out.boolean = false;
                break;
            case '"':
                out.type = Type::String;
                TRY(scan_string(out.string));
                break;
            case '[': TRY(parse_array(out, depth + 1)); break;
            case '{': TRY(parse_object(out, depth + 1)); break;
            default:
                if (c == '-' || (c >= '0' && c <= '9')) {
                    TRY(scan_number(out));
                } else {
                    return base::fail(syntax("expected value"));
                }
        }
        // Nothing beyond the value has been consumed yet, so this is its last character: for
        // {"a":1} it is column 7. Record reports missing fields there.
        out.end = here();
        return {};
    }

    // Moves the cursor on to `at`, keeping line and column.
    void move_to(std::size_t at) {
        while (pos_ < at) advance();
    }

    // Takes the cursor to the end of a scanned piece, or to where its scan failed.
    base::Result<void, Error> scanned(const base::json::Scan& scan) {
        if (!scan) {
            const base::json::ScanFault& fault = scan.error();
            // The cursor must move before the error is built, because eof() and syntax() read
            // their position from it.
            move_to(fault.at);
            return base::fail(fault.eof ? eof(fault.message) : syntax(fault.message));
        }
        move_to(*scan);
        return {};
    }

    // After the opening quote; consumes up to and including the closing quote.
    base::Result<void, Error> scan_string(std::string& out) {
        return scanned(base::json::scan_string(text_, pos_, out, {.pair_bytewise = true, .check_utf8 = false}));
    }

    // After the first character of the number.
    base::Result<void, Error> scan_number(Value& out) {
        base::json::Number n;
        // The first character is already consumed, so the scan starts one byte back to see the
        // sign or leading digit. For "-12" at index 0, pos_ is 1, the scan starts at 0 and the
        // cursor ends at 3.
        TRY(scanned(base::json::scan_number(text_, pos_ - 1, n, {.negative_zero_is_float = false})));
        out.type = Type::Number;
        // Only the field that belongs to number_kind is set; the others keep their zero defaults,
        // so readers must check number_kind first.
        switch (n.kind) {
            case base::json::Number::Kind::UInt:
                out.number_kind = NumberKind::UInt;
                out.uint_value = n.u;
                break;
            case base::json::Number::Kind::SInt:
                out.number_kind = NumberKind::NegInt;
                out.int_value = n.i;
                break;
            case base::json::Number::Kind::Float:
                out.number_kind = NumberKind::Float;
                out.float_value = n.f;
                break;
        }
        return {};
    }

    // Entered with the opening bracket consumed; success leaves the closing bracket as the last
    // consumed character, which parse_value() then records as the end.
    base::Result<void, Error> parse_array(Value& out, std::size_t depth) {
        if (depth > kMaxDepth) return base::fail(syntax("recursion limit exceeded"));
        out.type = Type::Array;
        skip_ws();
        if (at_end()) return base::fail(eof("EOF while parsing a list"));
        // An empty array is settled before the loop, which starts by reading a value and would
        // refuse the bracket with "expected value".
        if (peek() == ']') {
            advance();
            return {};
        }
        while (true) {
            Value item;
            TRY(parse_value(item, depth));
            out.items.push_back(std::move(item));
            skip_ws();
            if (at_end()) return base::fail(eof("EOF while parsing a list"));
            const char c = advance();
            if (c == ']') return {};
            if (c != ',') return base::fail(syntax("expected `,` or `]`"));
            // Looking past the comma lets "[1,]" fail as a trailing comma at column 4; otherwise
            // parse_value() would meet the bracket and report "expected value".
            skip_ws();
            if (!at_end() && peek() == ']') {
                advance();
                return base::fail(syntax("trailing comma"));
            }
        }
    }

    // Follows the same steps as parse_array(), with a key and colon before each value. Repeated
    // keys are stored as they come, because only Record::open() knows which names matter.
    base::Result<void, Error> parse_object(Value& out, std::size_t depth) {
        if (depth > kMaxDepth) return base::fail(syntax("recursion limit exceeded"));
        out.type = Type::Object;
        skip_ws();
        if (at_end()) return base::fail(eof("EOF while parsing an object"));
        if (peek() == '}') {
            advance();
            return {};
        }
        while (true) {
            skip_ws();
            // On the first pass the check above has already covered this; later it catches a text
            // that ends after a comma. An array in that state fails inside parse_value() instead,
            // with "EOF while parsing a value".
            if (at_end()) return base::fail(eof("EOF while parsing an object"));
            if (advance() != '"') return base::fail(syntax("key must be a string"));
            Member member;
            TRY(scan_string(member.key));
            // Must be taken right after the closing quote is consumed, before whitespace or the
            // colon moves the cursor.
            member.key_end = here();
            skip_ws();
            if (at_end()) return base::fail(eof("EOF while parsing an object"));
            if (advance() != ':') return base::fail(syntax("expected `:`"));
            TRY(parse_value(member.value, depth));
            out.members.push_back(std::move(member));
            skip_ws();
            if (at_end()) return base::fail(eof("EOF while parsing an object"));
            const char c = advance();
            if (c == '}') return {};
            if (c != ',') return base::fail(syntax("expected `,` or `}`"));
            skip_ws();
            if (!at_end() && peek() == '}') {
                advance();
                return base::fail(syntax("trailing comma"));
            }
        }
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::uint32_t line_ = 1;
    // Index of the current line's first byte. With a line starting at 10 and pos_ at 13, the last
    // consumed byte is in column 3.
    std::size_t line_start_ = 0;
};

}  // namespace

std::string Value::unexpected() const {
    switch (type) {
        case Type::Null: return "null";
        case Type::Bool: return boolean ? "boolean `true`" : "boolean `false`";
        case Type::Number:
            switch (number_kind) {
                case NumberKind::UInt: return fmt::format("integer `{}`", uint_value);
                case NumberKind::NegInt: return fmt::format("integer `{}`", int_value);
                case NumberKind::Float: return fmt::format("floating point `{}`", float_text(float_value));
            }
            break;
        case Type::String: return fmt::format("string {}", debug_quote(string));
        case Type::Array: return "sequence";
        case Type::Object: return "map";
    }
    // Reached only when type or number_kind holds something outside its enumerators, as the listed
    // cases all return.
    return "value";
}

base::Result<Value, Error> parse(std::string_view text) { return Parser(text).run(); }

// For a value of the wrong kind; invalid_value() is for the right kind out of range. as_u32()
// gives "invalid type: null, expected u32" for null, but "invalid value: integer `-1`, expected
// u32" for -1.
Error invalid_type(const Value& value, std::string_view expected) {
    return Error(ErrorCategory::Data,
                 fmt::format("invalid type: {}, expected {}", value.unexpected(), expected),
                 value.start);
}

Error invalid_value(const Value& value, std::string_view expected) {
    return Error(ErrorCategory::Data,
                 fmt::format("invalid value: {}, expected {}", value.unexpected(), expected),
                 value.start);
}

Error data_error_at(Position at, std::string message) {
    return Error(ErrorCategory::Data, std::move(message), at);
}

base::Result<std::uint64_t, Error> as_u64(const Value& value) {
    if (value.type != Type::Number || value.number_kind == NumberKind::Float) {
        return base::fail(invalid_type(value, "u64"));
    }
    if (value.number_kind == NumberKind::NegInt) return base::fail(invalid_value(value, "u64"));
    return value.uint_value;
}

base::Result<std::uint32_t, Error> as_u32(const Value& value) {
    if (value.type != Type::Number || value.number_kind == NumberKind::Float) {
        return base::fail(invalid_type(value, "u32"));
    }
    // The sign must be tested as well as the range: a negative number leaves uint_value at 0,
    // which would pass the range test alone. 4294967295 is accepted and 4294967296 refused.
    if (value.number_kind == NumberKind::NegInt || value.uint_value > UINT32_MAX) {
        return base::fail(invalid_value(value, "u32"));
    }
    return static_cast<std::uint32_t>(value.uint_value);
}

base::Result<bool, Error> as_bool(const Value& value) {
    if (value.type != Type::Bool) return base::fail(invalid_type(value, "a boolean"));
    return value.boolean;
}

base::Result<std::string, Error> as_string(const Value& value) {
    if (value.type != Type::String) return base::fail(invalid_type(value, "a string"));
    return value.string;
}

// Resolves the names to pointers into `value`, with fields_ running parallel to names_. The names
// are kept as views, so their characters must outlive the Record as well. An absent field stays
// null here and becomes an error only if required() is asked for it.
base::Result<Record, Error> Record::open(const Value& value, std::string_view expecting,
                                         std::initializer_list<std::string_view> names,
                                         bool allow_array) {
    Record record;
    record.source_ = &value;
    record.expecting_ = std::string(expecting);
    record.names_.assign(names.begin(), names.end());
    record.fields_.assign(names.size(), nullptr);
    if (value.type == Type::Object) {
        for (const Member& member : value.members) {
            for (std::size_t i = 0; i < record.names_.size(); ++i) {
                if (member.key != record.names_[i]) continue;
                // A filled slot means the name was seen before. The pointer is set even when the
                // member's value is JSON null, so {"a":null,"a":1} is refused too.
                if (record.fields_[i] != nullptr) {
                    return base::fail(data_error_at(
                        member.key_end, fmt::format("duplicate field `{}`", member.key)));
                }
                record.fields_[i] = &member.value;
                break;
            }
        }
        return record;
    }
    if (allow_array && value.type == Type::Array) {
        record.array_form_ = true;
        // Keeps the loop below from writing past fields_. Fewer items are accepted: two items for
        // three names leave field 2 null.
        if (value.items.size() > record.names_.size()) {
            return base::fail(data_error_at(
                value.end, fmt::format("invalid length {}, expected fewer elements in array",
                                       value.items.size())));
        }
        for (std::size_t i = 0; i < value.items.size(); ++i) record.fields_[i] = &value.items[i];
        return record;
    }
    return base::fail(invalid_type(value, expecting));
}

// `i` must be below the number of names; it is not checked. Array items fill the fields from the
// front, so when fields are asked for in order, the first missing index equals the number of items
// given.
base::Result<const Value*, Error> Record::required(std::size_t i) const {
    if (fields_[i] != nullptr) return fields_[i];
    if (array_form_) {
        return base::fail(data_error_at(
            source_->end, fmt::format("invalid length {}, expected {} with {} elements", i,
                                      expecting_, names_.size())));
    }
    return base::fail(data_error_at(source_->end, fmt::format("missing field `{}`", names_[i])));
}

Writer::Writer(bool pretty, std::size_t initial_capacity) : pretty_(pretty) {
    out_.reserve(initial_capacity);
}

void Writer::newline_indent(std::size_t depth) {
    out_.push_back('\n');
    out_.append(depth * 2, ' ');
}

// Runs before a key, value or opening bracket is written and puts out the separator it needs. A
// value right after a key needs none, since key() has already placed the comma and indentation.
void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (stack_.empty()) return;
    Level& level = stack_.back();
    if (level.has_elements) out_.push_back(',');
    level.has_elements = true;
    if (pretty_) newline_indent(stack_.size());
}

void Writer::open(char bracket) {
    // Must come before the push: the comma and indentation belong to the enclosing container, not
    // to the new one.
    before_value();
    out_.push_back(bracket);
    stack_.push_back({});
}

// Needs a matching open(), since the stack must not be empty. Popping before indenting lines the
// bracket up with the container's own line: closing the second level indents by two spaces.
void Writer::close(char bracket) {
    const bool had = stack_.back().has_elements;
    stack_.pop_back();
    if (pretty_ && had) newline_indent(stack_.size());
    out_.push_back(bracket);
}

void Writer::begin_object() { open('{'); }
void Writer::end_object() { close('}'); }
void Writer::begin_array() { open('['); }
void Writer::end_array() { close(']'); }

// The key, not its value, counts as the container's element. Writing key a, 1, key b, 2 in compact
// form gives "a":1,"b":2, with the comma coming from the second key.
void Writer::key(std::string_view name) {
    before_value();
    write_escaped_string(out_, name);
    out_ += pretty_ ? ": " : ":";
    after_key_ = true;
}

void Writer::string(std::string_view text) {
    before_value();
    write_escaped_string(out_, text);
}

void Writer::u64(std::uint64_t value) {
    before_value();
    fmt::format_to(std::back_inserter(out_), "{}", value);
}

void Writer::i64(std::int64_t value) {
    before_value();
    fmt::format_to(std::back_inserter(out_), "{}", value);
}

void Writer::boolean(bool value) {
    before_value();
    out_ += value ? "true" : "false";
}

void Writer::null() {
    before_value();
    out_ += "null";
}

// Goes through the same token methods as other callers, so a parsed tree can be placed after a key
// or inside an open array.
void Writer::value(const Value& v) {
    switch (v.type) {
        case Type::Null: null(); break;
        case Type::Bool: boolean(v.boolean); break;
        case Type::Number:
            if (v.number_kind == NumberKind::UInt) {
                u64(v.uint_value);
            } else if (v.number_kind == NumberKind::NegInt) {
                i64(v.int_value);
            } else {
                // Floats have no token method of their own, so the separator step is made here;
                // skipping it would lose the comma and leave after_key_ set.
                before_value();
                out_ += float_text(v.float_value);
            }
            break;
        case Type::String: string(v.string); break;
        case Type::Array:
            begin_array();
            for (const Value& item : v.items) value(item);
            end_array();
            break;
        case Type::Object:
            begin_object();
            for (const Member& m : v.members) {
                key(m.key);
                value(m.value);
            }
            end_object();
            break;
    }
}

void write_escaped_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    // Characters that need no escape go out a run at a time.
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The unsigned cast keeps bytes from 0x80 up out of the control range; as a signed char
        // they would be negative and get escaped.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        // Writes the pending run and restarts it after the escaped character. For a, line feed, b,
        // this puts out "a", then the escape, and the append after the loop adds "b".
        out.append(text.substr(run, i - run));
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\u00";
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xF]);
        }
    }
    out.append(text.substr(run));
    out.push_back('"');
}

}  // namespace wendex::json
