// The whitespace tokenizer: tokens are the maximal runs of characters other than the five ASCII
// whitespace characters (space, tab, line feed, form feed, carriage return). Every other
// character, U+000B, U+00A0 and the other Unicode spaces included, is token text.
#pragma once

#include <cstddef>
#include <string_view>

#include "wendex/tokenizer/token.hpp"

namespace wendex::tokenizer {

class WhitespaceTokenStream final : public TokenStream {
public:
    WhitespaceTokenStream(std::string_view text, Token& token) : text_(text), token_(&token) {}

    // Adds 1 (wrapping) to the position on every call, also on the final one that returns false.
    bool advance() override;
    const Token& token() const override { return *token_; }
    Token& token_mut() override { return *token_; }

private:
    std::string_view text_;
    std::size_t cursor_ = 0;
    Token* token_;  // owned by the tokenizer
};

class WhitespaceTokenizer {
public:
    using Stream = WhitespaceTokenStream;

    // Resets the token and starts before the first character; the stream borrows `text` and
    // this tokenizer.
    Stream token_stream(std::string_view text) {
        token_.reset();
        return Stream(text, token_);
    }

private:
    Token token_;
};

}  // namespace wendex::tokenizer
