// JSON paths inside JSON fields.
//
// Flat form: the path's segments (keys) as UTF-8 joined by kJsonPathSegmentSep (0x01), with no
// leading or trailing separator; inside a term the path is closed by kJsonEndOfPath (0x00).
// Segments are not escaped. JsonPathWriter builds the flat form while a JSON value is walked
// depth first (push a key before descending, pop after); split_json_path cuts a user-written
// path ("a.b", with "\." for a literal dot) into its segments.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace wendex {

inline constexpr char kJsonPathSegmentSep = '\x01';
inline constexpr char kJsonEndOfPath = '\x00';

class JsonPathWriter {
public:
    // expand_dots: a '.' inside a pushed key also separates segments.
    explicit JsonPathWriter(bool expand_dots = false) : expand_dots_(expand_dots) {}

    void set_expand_dots(bool expand_dots) { expand_dots_ = expand_dots; }
    void push(std::string_view segment);
    // Removes the last pushed segment (and its separator); no-op when none is pushed.
    void pop();
    // Appends the end-of-path byte 0x00.
    void set_end();
    // Empties the writer for reuse, keeping its allocation.
    void clear();
    const std::string& as_str() const { return path_; }

private:
    std::string path_;
    std::vector<std::size_t> segment_starts_;
    bool expand_dots_;
};

namespace json_path {
// Segments of a user-written path: '.' separates, '\' escapes any next character (and is
// dropped), a trailing '\' is dropped, empty segments are kept; never returns an empty list.
std::vector<std::string> split_json_path(std::string_view path);
}  // namespace json_path

}  // namespace wendex
