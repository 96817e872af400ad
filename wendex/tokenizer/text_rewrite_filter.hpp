// The shape shared by the token filters that rewrite each token's text in place (lower-casing,
// ASCII folding): a stream that applies `Rewrite(text, scratch)` to every token, and a tokenizer
// wrapper that owns the scratch buffer its streams reuse, so that after warm-up no token
// allocates. The filters themselves are TextRewriteFilter<Rewrite>.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "wendex/tokenizer/tokenizer.hpp"

namespace wendex::tokenizer {

using TextRewrite = void (*)(std::string& token_text, std::string& buffer);

template <TextRewrite Rewrite, class S>
class TextRewriteStream final : public FilterStream<S> {
public:
    TextRewriteStream(S inner, std::string& buffer) : FilterStream<S>(std::move(inner)), buffer_(&buffer) {}

    bool advance() override {
        if (!inner_.advance()) return false;
        Rewrite(inner_.token_mut().text, *buffer_);
        return true;
    }

private:
    using FilterStream<S>::inner_;
    std::string* buffer_;  // owned by the filtered tokenizer
};

template <TextRewrite Rewrite, Tokenizer T>
class TextRewriteWrapper {
public:
    using Stream = TextRewriteStream<Rewrite, typename T::Stream>;

    explicit TextRewriteWrapper(T inner) : inner_(std::move(inner)) {}

    Stream token_stream(std::string_view text) { return Stream(inner_.token_stream(text), buffer_); }

private:
    T inner_;
    std::string buffer_;  // reused by every stream of this tokenizer
};

// The filter itself: wraps a tokenizer so that its tokens are rewritten by `Rewrite`.
template <TextRewrite Rewrite>
class TextRewriteFilter {
public:
    template <Tokenizer T>
    TextRewriteWrapper<Rewrite, T> transform(T inner) const {
        return TextRewriteWrapper<Rewrite, T>(std::move(inner));
    }
};

}  // namespace wendex::tokenizer
