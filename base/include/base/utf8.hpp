// UTF-8 validity, the one check every library uses before it treats bytes as text, and the one
// encoder of a scalar value.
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

// Appends the UTF-8 form of `c`, a Unicode scalar value (below 0x110000 and no surrogate).
inline void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        const char bytes[2] = {char(0xC0 | (c >> 6)), char(0x80 | (c & 0x3F))};
        out.append(bytes, 2);
    } else if (c < 0x10000) {
        const char bytes[3] = {char(0xE0 | (c >> 12)), char(0x80 | ((c >> 6) & 0x3F)), char(0x80 | (c & 0x3F))};
        out.append(bytes, 3);
    } else {
        const char bytes[4] = {char(0xF0 | (c >> 18)), char(0x80 | ((c >> 12) & 0x3F)), char(0x80 | ((c >> 6) & 0x3F)),
                               char(0x80 | (c & 0x3F))};
        out.append(bytes, 4);
    }
}

// `bytes` as text with every ill-formed part replaced by U+FFFD: each maximal prefix of a valid
// sequence that is cut short, and each byte that can begin no sequence, gives one replacement
// character (the form error messages use to show names that are not valid UTF-8).
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace base
