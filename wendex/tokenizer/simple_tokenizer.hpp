// The simple tokenizer: tokens are the maximal runs of alphanumeric characters (Alphabetic, or
// general category Nd, Nl or No). Punctuation, symbols, spaces, '_' and '-' separate tokens, and
// so do combining marks: "e" + U+0301 ends the token after "e".
#pragma once

#include <cstddef>
#include <string_view>

#include "wendex/tokenizer/token.hpp"

namespace wendex::tokenizer {

class SimpleTokenStream final : public TokenStream {
public:
    SimpleTokenStream(std::string_view text, Token& token) : text_(text), token_(&token) {}

    // Adds 1 (wrapping) to the position on every call, also on the final one that returns
    // false, so tokens a filter drops leave gaps in the positions.
    bool advance() override;
    const Token& token() const override { return *token_; }
    Token& token_mut() override { return *token_; }

private:
    std::string_view text_;
    std::size_t cursor_ = 0;  // byte offset of the next unread character
    Token* token_;            // owned by the tokenizer
};

class SimpleTokenizer {
public:
    using Stream = SimpleTokenStream;

    // Resets the token and starts before the first character of `text`. The stream borrows
    // `text` and this tokenizer.
    Stream token_stream(std::string_view text) {
        token_.reset();
        return Stream(text, token_);
    }

private:
    Token token_;
};

}  // namespace wendex::tokenizer
