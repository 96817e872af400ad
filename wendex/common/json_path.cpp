// JsonPathWriter and split_json_path.
#include "wendex/common/json_path.hpp"

namespace wendex {

// Builds a flat JSON path key by key, and cuts a typed path into its keys. JsonPathWriter notes
// the path length before each push, ahead of the separator, so pop() can cut back to it even when
// dot expansion has split one key into several segments.
void JsonPathWriter::push(std::string_view segment) {
    const std::size_t start = path_.size();
    const bool had_segment = !segment_starts_.empty();
    segment_starts_.push_back(start);
    if (had_segment) path_.push_back(kJsonPathSegmentSep);
    const std::size_t appended_at = path_.size();
    path_.append(segment);
    if (expand_dots_ && segment.find('.') != std::string_view::npos) {
        for (std::size_t i = appended_at; i < path_.size(); ++i) {
            if (path_[i] == '.') path_[i] = kJsonPathSegmentSep;
        }
    }
}

void JsonPathWriter::pop() {
    if (segment_starts_.empty()) return;
    path_.resize(segment_starts_.back());
    segment_starts_.pop_back();
}

// No start is recorded for this byte, so popping a segment removes it too.
void JsonPathWriter::set_end() { path_.push_back(kJsonEndOfPath); }

void JsonPathWriter::clear() {
    path_.clear();
    segment_starts_.clear();
}

namespace json_path {

std::vector<std::string> split_json_path(std::string_view path) {
    std::vector<std::string> segments;
    std::string buffer;
    bool escaped = false;
    for (char c : path) {
        if (escaped) {
            buffer.push_back(c);
            escaped = false;
        } else if (c == '\\') {
            escaped = true;
        } else if (c == '.') {
            segments.push_back(std::move(buffer));
            // A moved-from string has unspecified content, so it is cleared before reuse.
            buffer.clear();
        } else {
            buffer.push_back(c);
        }
    }
    // Pushed even when empty: "a." gives "a" and "".
    segments.push_back(std::move(buffer));
    return segments;
}

}  // namespace json_path

}  // namespace wendex
