// Lower-casing: an all-ASCII text has A-Z turned into a-z in place; any other text is rebuilt
// character by character from each character's full lower-case mapping (no context rules, so
// "ΣΑΣ" becomes "σασ" and "İ" becomes "i" + U+0307; "ß" stays "ß").
#pragma once

#include <string>

#include "wendex/tokenizer/text_rewrite_filter.hpp"

namespace wendex::tokenizer {

// Lower-cases `token_text`. `buffer` is scratch space that ends up holding the previous text,
// so that after warm-up no call allocates.
void lowercase_token_text(std::string& token_text, std::string& buffer);

using LowercaseFilter = TextRewriteFilter<&lowercase_token_text>;

}  // namespace wendex::tokenizer
