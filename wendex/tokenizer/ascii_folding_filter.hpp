// ASCII folding: every non-ASCII character that has an entry in the folding table
// (ascii_folding.hpp) is replaced by its ASCII folding; other characters stay. All-ASCII texts
// are left untouched without a look-up.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "wendex/tokenizer/tokenizer.hpp"

namespace wendex::tokenizer {

// Folds `token_text`. `buffer` is scratch space that ends up holding the previous text.
void fold_token_text(std::string& token_text, std::string& buffer);

template <class S>
class AsciiFoldingFilterStream final : public TokenStream {
public:
    AsciiFoldingFilterStream(S inner, std::string& buffer)
        : inner_(std::move(inner)), buffer_(&buffer) {}

    bool advance() override {
        if (!inner_.advance()) return false;
        fold_token_text(inner_.token_mut().text, *buffer_);
        return true;
    }
    const Token& token() const override { return inner_.token(); }
    Token& token_mut() override { return inner_.token_mut(); }

private:
    S inner_;
    std::string* buffer_;  // owned by the filtered tokenizer
};

template <Tokenizer T>
class AsciiFoldingFilterWrapper {
public:
    using Stream = AsciiFoldingFilterStream<typename T::Stream>;

    explicit AsciiFoldingFilterWrapper(T inner) : inner_(std::move(inner)) {}

    Stream token_stream(std::string_view text) { return Stream(inner_.token_stream(text), buffer_); }

private:
    T inner_;
    std::string buffer_;  // reused by every stream of this tokenizer
};

class AsciiFoldingFilter {
public:
    template <Tokenizer T>
    AsciiFoldingFilterWrapper<T> transform(T inner) const {
        return AsciiFoldingFilterWrapper<T>(std::move(inner));
    }
};

}  // namespace wendex::tokenizer
