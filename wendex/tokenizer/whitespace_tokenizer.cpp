// The whitespace tokenizer's cut. The separators are ASCII, and no byte of a multi-byte
// UTF-8 sequence is ASCII, so scanning bytes finds the same boundaries as decoding characters.
#include "wendex/tokenizer/whitespace_tokenizer.hpp"

namespace wendex::tokenizer {
namespace {

bool is_separator(char b) {
    return b == ' ' || b == '\t' || b == '\n' || b == '\f' || b == '\r';
}

}  // namespace

std::optional<Cut> cut_non_whitespace_run(std::string_view text, std::size_t from) {
    std::size_t p = from;
    const std::size_t n = text.size();
    while (p < n && is_separator(text[p])) ++p;
    if (p == n) return std::nullopt;
    const std::size_t start = p;
    while (p < n && !is_separator(text[p])) ++p;
    return Cut{start, p, p < n ? p + 1 : n};
}

}  // namespace wendex::tokenizer
