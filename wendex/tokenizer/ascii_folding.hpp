// The ASCII folding table (constant data in ascii_folding_table.cpp).
#pragma once

#include <optional>
#include <string_view>

namespace wendex::tokenizer::ascii_folding {

// The ASCII replacement (one to four characters, static storage) of a non-ASCII character, or
// nothing when the character has no entry. No ASCII character has an entry. Thread-safe.
std::optional<std::string_view> fold_char(char32_t c);

}  // namespace wendex::tokenizer::ascii_folding
