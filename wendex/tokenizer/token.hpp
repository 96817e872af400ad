// Tokens and the token-stream interface through which every analysis step hands tokens on.
//
// A `Token` is one piece of analysed text: its byte range in the source text, its position
// (counted in tokens from 0) and its current text. Every tokenizer owns one `Token` that its
// streams fill in place, so a stream borrows its tokenizer and the text it reads; neither may
// go away while the stream lives. Streams are used by one thread at a time.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <utility>

namespace wendex::tokenizer {

struct Token {
    // Position before the first token: streams add 1 with wrap-around before every token, so
    // the first token of a stream gets position 0.
    static constexpr std::size_t kNoPosition = std::numeric_limits<std::size_t>::max();

    std::size_t offset_from = 0;  // byte offset of the token's first byte in the source text
    std::size_t offset_to = 0;    // byte offset one past the token's last byte
    std::size_t position = kNoPosition;
    std::string text;                 // UTF-8, as the last analysis step left it
    std::size_t position_length = 1;  // positions the token spans; 1 for every engine token

    // Back to the default token, keeping the capacity of the text buffer.
    void reset() {
        offset_from = 0;
        offset_to = 0;
        position = kNoPosition;
        text.clear();
        position_length = 1;
    }

    friend bool operator==(const Token&, const Token&) = default;
};

// A stream of tokens. Call `advance` first and read `token` only after it returned true;
// reading the token of a stream that has not advanced is a caller error. An exhausted stream
// keeps returning false.
class TokenStream {
public:
    virtual ~TokenStream() = default;

    virtual bool advance() = 0;
    virtual const Token& token() const = 0;
    virtual Token& token_mut() = 0;

    // Advances and returns the new current token, or nullptr when the stream is exhausted.
    const Token* next() { return advance() ? &token() : nullptr; }

    // Hands every remaining token, in order, to `sink` (callable with `const Token&`).
    template <class Sink>
    void process(Sink&& sink) {
        while (advance()) sink(token());
    }

protected:
    TokenStream() = default;
    TokenStream(const TokenStream&) = default;
    TokenStream& operator=(const TokenStream&) = default;
};

// The stream of a tokenizer: it fills the tokenizer's own token in place.
class TokenizerStream : public TokenStream {
public:
    const Token& token() const final { return *token_; }
    Token& token_mut() final { return *token_; }

protected:
    explicit TokenizerStream(Token& token) : token_(&token) {}

    Token* token_;  // owned by the tokenizer
};

// The stream of a token filter: it hands on the token of the stream it wraps, which it owns.
template <class S>
class FilterStream : public TokenStream {
public:
    const Token& token() const final { return inner_.token(); }
    Token& token_mut() final { return inner_.token_mut(); }

protected:
    explicit FilterStream(S inner) : inner_(std::move(inner)) {}

    S inner_;
};

// Owning handle to a stream of any kind. Move-only: the held stream borrows a tokenizer's
// token, and two handles to one stream would advance it behind each other's back.
class BoxedTokenStream final : public TokenStream {
public:
    explicit BoxedTokenStream(std::unique_ptr<TokenStream> stream) : stream_(std::move(stream)) {}
    BoxedTokenStream(BoxedTokenStream&&) noexcept = default;
    BoxedTokenStream& operator=(BoxedTokenStream&&) noexcept = default;

    bool advance() override { return stream_->advance(); }
    const Token& token() const override { return stream_->token(); }
    Token& token_mut() override { return stream_->token_mut(); }

private:
    std::unique_ptr<TokenStream> stream_;
};

}  // namespace wendex::tokenizer
