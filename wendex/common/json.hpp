// The full-text engine's JSON reader and writer ("meta.json", the schema, file footers,
// ".managed.json", pre-tokenized text).
//
// Why not a packaged library: the engine's persisted JSON has exact rules that no packaged
// reader gives together: a known member given twice is refused while unknown ones are skipped,
// every record may also be given as an array of its values, errors carry fixed texts
// ("missing field `x`", "duplicate field `x`", "invalid type: null, expected u32", ...) with the
// line and column where reading stopped, and the written text follows one exact layout
// (two-space pretty form or the compact form, a fixed escape set, non-ASCII as raw UTF-8).
//
// Reading: parse() turns a whole text into a Value tree that keeps member order, repeated
// members and the source position of every value and key. Records are then decoded from the tree
// with Record and the as_* helpers, which produce errors with the positions a streaming reader
// would report:
//   - syntax errors: at the offending character ("expected value at line 1 column 1");
//     an unfinished text: at the last character read ("EOF while parsing a value ...").
//   - a wrong type or value: at the first character of the value.
//   - a repeated known member: at the end of its key; a missing member: at the closing brace.
// Line and column are 1-based; the column counts bytes (0 on an empty line at end of input).
//
// Writing: Writer emits tokens in order (begin_object/key/value/end_object ...), either compact
// (no whitespace) or pretty (a line feed and two spaces per level before each element; empty
// containers as "{}" and "[]"; ": " after keys). Strings escape \" \\ \b \t \n \f \r, other
// bytes below 0x20 as \u00xx (lower-case hex); everything else is written as its bytes.
//
// Thread safety: values are plain data; parse() and Writer hold no global state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace wendex::json {

struct Position {
    std::uint32_t line = 1;
    std::uint32_t column = 0;
};

enum class ErrorCategory : std::uint8_t {
    Syntax,  // malformed JSON text
    Eof,     // the text ended before the value was complete
    Data,    // well-formed JSON that does not fit the record
};

class Error {
public:
    Error(ErrorCategory category, std::string message, Position at)
        : category_(category), message_(std::move(message)), at_(at) {}

    ErrorCategory category() const { return category_; }
    bool is_eof() const { return category_ == ErrorCategory::Eof; }
    const std::string& message() const { return message_; }
    std::uint32_t line() const { return at_.line; }
    std::uint32_t column() const { return at_.column; }

    // "<message> at line L column C"
    std::string to_string() const;
    // Error("<message>", line: L, column: C)   (message as a quoted, escaped literal)
    std::string debug() const;

private:
    ErrorCategory category_;
    std::string message_;
    Position at_;
};

enum class Type : std::uint8_t { Null, Bool, Number, String, Array, Object };
enum class NumberKind : std::uint8_t { UInt, NegInt, Float };

struct Member;

struct Value {
    Type type = Type::Null;
    bool boolean = false;
    NumberKind number_kind = NumberKind::UInt;
    std::uint64_t uint_value = 0;  // NumberKind::UInt
    std::int64_t int_value = 0;    // NumberKind::NegInt (always < 0)
    double float_value = 0.0;      // NumberKind::Float
    std::string string;            // Type::String: decoded UTF-8
    std::vector<Value> items;      // Type::Array
    std::vector<Member> members;   // Type::Object, in text order, repeats kept
    Position start;                // first character of the value
    Position end;                  // last character of the value (closing bracket/brace)

    bool is_null() const { return type == Type::Null; }
    // serde-style description of the value in errors: null, boolean `true`, integer `5`,
    // floating point `1.5`, string "abc", sequence, map.
    std::string unexpected() const;
};

struct Member {
    std::string key;
    Position key_end;  // closing quote of the key
    Value value;
};

// Parses a whole text: one value, surrounded only by whitespace (space, tab, LF, CR). Nesting
// deeper than 128 arrays/objects is refused ("recursion limit exceeded").
base::Result<Value, Error> parse(std::string_view text);

// Error helpers that place a data error where a streaming reader would stop.
Error invalid_type(const Value& value, std::string_view expected);
Error invalid_value(const Value& value, std::string_view expected);
Error data_error_at(Position at, std::string message);

// Typed reads of one value. Numbers must be integers without fraction or exponent.
base::Result<std::uint64_t, Error> as_u64(const Value& value);
base::Result<std::uint32_t, Error> as_u32(const Value& value);
base::Result<bool, Error> as_bool(const Value& value);  // "... expected a boolean"
base::Result<std::string, Error> as_string(const Value& value);  // "... expected a string"

// A record given either as an object (members by name, any order; members not in `names` are
// skipped; a name of `names` given twice is refused with "duplicate field `x`") or, when
// `allow_array`, as an array of its values in the order of `names` (extra values are refused
// with "invalid length N, expected fewer elements in array"). Anything else is refused with
// "invalid type: <value>, expected <expecting>" (e.g. expecting "struct Footer").
class Record {
public:
    static base::Result<Record, Error> open(const Value& value, std::string_view expecting,
                                            std::initializer_list<std::string_view> names,
                                            bool allow_array = true);

    bool is_array_form() const { return array_form_; }
    // The value of field i, or nullptr when it was not given.
    const Value* get(std::size_t i) const { return fields_[i]; }
    // The value of field i, or the error of a missing field: "missing field `name`" for the
    // object form, "invalid length i, expected <expecting> with N elements" for the array form.
    base::Result<const Value*, Error> required(std::size_t i) const;

private:
    const Value* source_ = nullptr;
    std::string expecting_;
    std::vector<std::string_view> names_;
    std::vector<const Value*> fields_;
    bool array_form_ = false;
};

class Writer {
public:
    explicit Writer(bool pretty, std::size_t initial_capacity = 128);

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // Inside an object: starts a member (key, then exactly one value or container).
    void key(std::string_view name);
    void string(std::string_view text);
    void u64(std::uint64_t value);
    void i64(std::int64_t value);
    void boolean(bool value);
    void null();
    // Writes a whole parsed value (members and items in order).
    void value(const Value& value);

    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    void before_value();
    void newline_indent(std::size_t depth);
    void open(char bracket);
    void close(char bracket);

    struct Level {
        bool has_elements = false;
    };
    std::string out_;
    std::vector<Level> stack_;
    bool pretty_;
    bool after_key_ = false;
};

// Appends `text` as a JSON string literal with the escapes described above.
void write_escaped_string(std::string& out, std::string_view text);

}  // namespace wendex::json
