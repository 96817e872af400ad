// The whitespace tokenizer: tokens are the maximal runs of characters other than the five ASCII
// whitespace characters (space, tab, line feed, form feed, carriage return). Every other
// character, U+000B, U+00A0 and the other Unicode spaces included, is token text.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "wendex/tokenizer/cutting_tokenizer.hpp"

namespace wendex::tokenizer {

// The first run of characters other than the whitespace above at or after `from`; the
// whitespace character that ends it is read too.
std::optional<Cut> cut_non_whitespace_run(std::string_view text, std::size_t from);

using WhitespaceTokenStream = CuttingTokenStream<&cut_non_whitespace_run>;
using WhitespaceTokenizer = CuttingTokenizer<WhitespaceTokenStream>;

}  // namespace wendex::tokenizer
