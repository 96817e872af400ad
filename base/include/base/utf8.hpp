// UTF-8 validity: the one check every library uses before it treats bytes as text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace base {

// True when `bytes` is well-formed UTF-8: no stray continuation bytes, no sequence cut short,
// no overlong forms, no surrogates (U+D800..U+DFFF) and nothing above U+10FFFF.
bool is_valid_utf8(std::span<const std::uint8_t> bytes);

inline bool is_valid_utf8(std::string_view text) {
    return is_valid_utf8({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// `bytes` as text with every ill-formed part replaced by U+FFFD: each maximal prefix of a valid
// sequence that is cut short, and each byte that can begin no sequence, gives one replacement
// character (the form error messages use to show names that are not valid UTF-8).
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace base
