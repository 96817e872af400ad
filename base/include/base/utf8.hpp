// UTF-8 validity: the one check every library uses before it treats bytes as text.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace base {

// True when `bytes` is well-formed UTF-8: no stray continuation bytes, no sequence cut short,
// no overlong forms, no surrogates (U+D800..U+DFFF) and nothing above U+10FFFF.
bool is_valid_utf8(std::span<const std::uint8_t> bytes);

inline bool is_valid_utf8(std::string_view text) {
    return is_valid_utf8({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

}  // namespace base
