// ASCII folding: every non-ASCII character that has an entry in the folding table
// (ascii_folding.hpp) is replaced by its ASCII folding; other characters stay. All-ASCII texts
// are left untouched without a look-up.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "wendex/tokenizer/text_rewrite_filter.hpp"

namespace wendex::tokenizer {

// Folds `token_text`. `buffer` is scratch space that ends up holding the previous text.
void fold_token_text(std::string& token_text, std::string& buffer);

template <class S>
using AsciiFoldingFilterStream = TextRewriteStream<&fold_token_text, S>;
template <Tokenizer T>
using AsciiFoldingFilterWrapper = TextRewriteWrapper<&fold_token_text, T>;

class AsciiFoldingFilter {
public:
    template <Tokenizer T>
    AsciiFoldingFilterWrapper<T> transform(T inner) const {
        return AsciiFoldingFilterWrapper<T>(std::move(inner));
    }
};

}  // namespace wendex::tokenizer
