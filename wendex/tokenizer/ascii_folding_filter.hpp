// ASCII folding: every non-ASCII character that has an entry in the folding table
// (ascii_folding.hpp) is replaced by its ASCII folding; other characters stay. All-ASCII texts
// are left untouched without a look-up.
#pragma once

#include <string>

#include "wendex/tokenizer/text_rewrite_filter.hpp"

namespace wendex::tokenizer {

// Folds `token_text`. `buffer` is scratch space that ends up holding the previous text.
void fold_token_text(std::string& token_text, std::string& buffer);

using AsciiFoldingFilter = TextRewriteFilter<&fold_token_text>;

}  // namespace wendex::tokenizer
