// A small JSON cursor reader with the exact error texts and positions the write-ahead log's
// record reader reports, plus a buffered value form for reading one complete value.
//
// The reader walks a caller-owned text (which must outlive it). Whitespace is space, tab, LF
// and CR. Errors carry a message and, once known, the byte index they refer to; their text is
// "<message> at line L column C" (column counts bytes on the line). Arrays and objects nest at
// most kMaxDepth levels while the nesting budget is checked ("recursion limit exceeded").
//
// Not thread-safe per instance.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_scan.hpp"
#include "base/result.hpp"

namespace vetchdb::json {

inline constexpr int kMaxDepth = 127;

struct Error {
    std::string message;
    // Byte index the message refers to; absent until the enclosing reader fixes it.
    std::optional<std::size_t> index;
};

template <class T>
using Result = base::Result<T, Error>;

// A JSON number as read: an integer that fits u64 or i64, else a double.
using Number = base::json::Number;

// One complete JSON value held in memory.
struct Value {
    enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
    bool b = false;
    Number num;
    std::string str;
    std::vector<Value> items;                            // Array
    std::vector<std::pair<std::string, Value>> members;  // Object
};

class Reader {
public:
    explicit Reader(std::string_view text) : s_(text) {}
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    std::size_t index() const { return i_; }
    std::string_view text() const { return s_; }

    // Skips whitespace and returns the next byte without consuming it (absent at the end).
    std::optional<char> peek_ws();
    void eat() { ++i_; }

    // Error positioned at the bytes consumed so far, or at the byte just peeked.
    Error error(std::string msg) const { return Error{std::move(msg), i_}; }
    Error peek_error(std::string msg) const { return Error{std::move(msg), std::min(i_ + 1, s_.size())}; }
    // Gives an unpositioned error the current position.
    Error fix(Error e) const {
        if (!e.index) e.index = i_;
        return e;
    }
    // "<message> at line L column C".
    std::string render(const Error& e) const;

    // Nesting budget around the contents of an array or object.
    Result<void> enter();
    void leave() { --depth_; }

    // The current byte must be '"' (already peeked): reads the string, escapes decoded.
    Result<std::string> parse_string();
    // The current byte must be '-' or a digit (already peeked).
    Result<Number> parse_number();
    // Reads the literal whose first byte was peeked ("null", "true", "false").
    Result<void> parse_ident(std::string_view rest);

    // Reads one complete value into memory, spending the nesting budget.
    Result<Value> parse_value();
    // Reads and drops one complete value, without the nesting budget.
    Result<void> skip_value();

    // Object and array walking with the reader's exact messages. `first` tracks the first
    // element; the functions return false at the closing bracket (not consumed).
    Result<bool> has_next_key(bool& first);   // positioned on the key's '"' when true
    Result<void> parse_colon();
    Result<void> end_map();
    Result<bool> has_next_element(bool& first);
    Result<void> end_seq();
    // After the whole text: only whitespace may follow.
    Result<void> end();

    // Reads the contents of the array (`array`) or object whose bracket was peeked with `body`,
    // spending the nesting budget when `budget`, then its closing bracket. A fault of the body
    // comes first; one without a position gets the one where reading stopped after the closing
    // bracket was tried.
    template <class Body>
    Result<void> enclosed(bool array, bool budget, Body&& body) {
        if (budget) TRY(enter());
        eat();
        const Result<void> read = body();
        if (budget) leave();
        const Result<void> close = array ? end_seq() : end_map();
        if (!read) return base::fail(fix(read.error()));
        return close;
    }

    // Describes the value at the cursor for an "invalid type" message, consuming scalars:
    // "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"",
    // "sequence", "map". Fails with "expected value" on anything else.
    Result<std::string> describe_peeked();

private:
    Result<Value> parse_value_inner(bool budget);
    Result<void> skip_value_inner();
    std::string_view s_;
    std::size_t i_ = 0;
    int depth_ = 0;
};

std::string describe_number(const Number& n);

}  // namespace vetchdb::json
