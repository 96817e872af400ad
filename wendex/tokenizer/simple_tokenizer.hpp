// The simple tokenizer: tokens are the maximal runs of alphanumeric characters (Alphabetic, or
// general category Nd, Nl or No). Punctuation, symbols, spaces, '_' and '-' separate tokens, and
// so do combining marks: "e" + U+0301 ends the token after "e".
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "wendex/tokenizer/cutting_tokenizer.hpp"

namespace wendex::tokenizer {

// The first run of alphanumeric characters at or after `from`; the character that ends it is
// read too.
std::optional<Cut> cut_alphanumeric_run(std::string_view text, std::size_t from);

using SimpleTokenStream = CuttingTokenStream<&cut_alphanumeric_run>;
using SimpleTokenizer = CuttingTokenizer<SimpleTokenStream>;

}  // namespace wendex::tokenizer
