// The whitespace tokenizer's stream. The separators are ASCII, and no byte of a multi-byte
// UTF-8 sequence is ASCII, so scanning bytes finds the same boundaries as decoding characters.
#include "wendex/tokenizer/whitespace_tokenizer.hpp"

namespace wendex::tokenizer {
namespace {

bool is_separator(char b) {
    return b == ' ' || b == '\t' || b == '\n' || b == '\f' || b == '\r';
}

}  // namespace

bool WhitespaceTokenStream::advance() {
    token_->text.clear();
    token_->position += 1;

    std::size_t p = cursor_;
    const std::size_t n = text_.size();
    while (p < n && is_separator(text_[p])) ++p;
    if (p == n) {
        cursor_ = n;
        return false;
    }
    const std::size_t start = p;
    while (p < n && !is_separator(text_[p])) ++p;
    const std::size_t stop = p;
    cursor_ = p < n ? p + 1 : n;  // the separator that ends the token is consumed too

    token_->offset_from = start;
    token_->offset_to = stop;
    token_->text.append(text_.substr(start, stop - start));
    return true;
}

}  // namespace wendex::tokenizer
