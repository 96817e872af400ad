// Lower-casing: an all-ASCII text has A-Z turned into a-z in place; any other text is rebuilt
// character by character from each character's full lower-case mapping (no context rules, so
// "ΣΑΣ" becomes "σασ" and "İ" becomes "i" + U+0307; "ß" stays "ß").
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "wendex/tokenizer/tokenizer.hpp"

namespace wendex::tokenizer {

// Lower-cases `token_text`. `buffer` is scratch space that ends up holding the previous text,
// so that after warm-up no call allocates.
void lowercase_token_text(std::string& token_text, std::string& buffer);

template <class S>
class LowercaseFilterStream final : public TokenStream {
public:
    LowercaseFilterStream(S inner, std::string& buffer) : inner_(std::move(inner)), buffer_(&buffer) {}

    bool advance() override {
        if (!inner_.advance()) return false;
        lowercase_token_text(inner_.token_mut().text, *buffer_);
        return true;
    }
    const Token& token() const override { return inner_.token(); }
    Token& token_mut() override { return inner_.token_mut(); }

private:
    S inner_;
    std::string* buffer_;  // owned by the filtered tokenizer
};

template <Tokenizer T>
class LowercaseFilterWrapper {
public:
    using Stream = LowercaseFilterStream<typename T::Stream>;

    explicit LowercaseFilterWrapper(T inner) : inner_(std::move(inner)) {}

    Stream token_stream(std::string_view text) { return Stream(inner_.token_stream(text), buffer_); }

private:
    T inner_;
    std::string buffer_;  // reused by every stream of this tokenizer
};

class LowercaseFilter {
public:
    template <Tokenizer T>
    LowercaseFilterWrapper<T> transform(T inner) const {
        return LowercaseFilterWrapper<T>(std::move(inner));
    }
};

}  // namespace wendex::tokenizer
