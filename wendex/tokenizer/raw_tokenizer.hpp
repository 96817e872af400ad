// The raw tokenizer: the whole text as one token (also for an empty text).
#pragma once

#include <string_view>

#include "wendex/tokenizer/token.hpp"

namespace wendex::tokenizer {

class RawTokenStream final : public TokenizerStream {
public:
    explicit RawTokenStream(Token& token) : TokenizerStream(token) {}

    // True exactly once.
    bool advance() override {
        const bool had = pending_;
        pending_ = false;
        return had;
    }

private:
    bool pending_ = true;  // the tokenizer filled the token when it made the stream
};

class RawTokenizer {
public:
    using Stream = RawTokenStream;

    Stream token_stream(std::string_view text) {
        token_.reset();
        token_.text.assign(text);
        token_.offset_from = 0;
        token_.offset_to = text.size();
        token_.position = 0;
        token_.position_length = 1;
        return Stream(token_);
    }

private:
    Token token_;
};

}  // namespace wendex::tokenizer
