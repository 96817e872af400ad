// The shape shared by the tokenizers that cut a text, left to right, into runs of characters
// (simple, whitespace): a stream that asks the tokenizer's cut function for each next token, and
// a tokenizer that owns the token its streams fill.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "wendex/tokenizer/token.hpp"

namespace wendex::tokenizer {

// A token found in the text: its bytes [start, stop), and the byte offset reading goes on at.
struct Cut {
    std::size_t start, stop, next;
};

// Finds the first token at or after byte offset `from` of `text`, or nothing when none is left.
using CutFunction = std::optional<Cut> (*)(std::string_view text, std::size_t from);

template <CutFunction Find>
class CuttingTokenStream final : public TokenizerStream {
public:
    CuttingTokenStream(std::string_view text, Token& token) : TokenizerStream(token), text_(text) {}

    // Adds 1 (wrapping) to the position on every call, also on the final one that returns
    // false, so tokens a filter drops leave gaps in the positions.
    bool advance() override {
        token_->text.clear();
        token_->position += 1;
        const std::optional<Cut> cut = Find(text_, cursor_);
        if (!cut) {
            cursor_ = text_.size();
            return false;
        }
        cursor_ = cut->next;
        token_->offset_from = cut->start;
        token_->offset_to = cut->stop;
        token_->text.append(text_.substr(cut->start, cut->stop - cut->start));
        return true;
    }

private:
    std::string_view text_;
    std::size_t cursor_ = 0;  // byte offset of the next unread character
};

// `S` is constructible from the text and the token.
template <class S>
class CuttingTokenizer {
public:
    using Stream = S;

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
