// The stop-word list of each language that has one (constant data in stop_word_lists.cpp).
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "wendex/tokenizer/language.hpp"

namespace wendex::tokenizer {

// The words of the language's list in their stored order (lower case, with diacritics; a word
// may repeat), or nothing for arabic, greek, romanian, tamil and turkish.
std::optional<std::span<const std::string_view>> stop_words(Language language);

}  // namespace wendex::tokenizer
