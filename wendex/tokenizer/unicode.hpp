// Character-level helpers of the tokenizers and filters: UTF-8 decoding and encoding, the
// all-ASCII test, the alphanumeric class and per-character lower-casing.
//
// Texts are expected to be UTF-8. A byte that does not start a well-formed sequence (stray
// continuation byte, overlong form, surrogate, value above U+10FFFF, truncated sequence) decodes
// as `kInvalidChar` spanning that one byte: it is never alphanumeric, and the rewriting filters
// copy it through unchanged, so malformed input is tolerated without loss.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/utf8.hpp"

namespace wendex::tokenizer::unicode {

using base::append_utf8;

// Outside the Unicode range, so no table gives it a property or a mapping.
inline constexpr char32_t kInvalidChar = 0x110000;

struct Decoded {
    char32_t c;
    std::uint32_t length;  // bytes consumed, 1 to 4
};

// Decodes the character at `p`; requires p < end.
inline Decoded decode_utf8(const unsigned char* p, const unsigned char* end) {
    const unsigned char b0 = p[0];
    if (b0 < 0x80) return {b0, 1};
    const std::size_t avail = static_cast<std::size_t>(end - p);
    auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (avail >= 2 && cont(p[1])) return {char32_t((b0 & 0x1F) << 6 | (p[1] & 0x3F)), 2};
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (avail >= 3 && cont(p[1]) && cont(p[2])) {
            const char32_t c = char32_t((b0 & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F));
            if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) return {c, 3};
        }
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (avail >= 4 && cont(p[1]) && cont(p[2]) && cont(p[3])) {
            const char32_t c = char32_t((b0 & 0x07) << 18 | (p[1] & 0x3F) << 12 |
                                        (p[2] & 0x3F) << 6 | (p[3] & 0x3F));
            if (c >= 0x10000 && c <= 0x10FFFF) return {c, 4};
        }
    }
    return {kInvalidChar, 1};
}

// True when every byte is below 0x80; tests eight bytes at a time.
inline bool is_ascii(std::string_view text) {
    const char* p = text.data();
    std::size_t n = text.size();
    while (n >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        if (word & 0x8080808080808080ULL) return false;
        p += 8;
        n -= 8;
    }
    while (n > 0) {
        if (static_cast<unsigned char>(*p) & 0x80) return false;
        ++p;
        --n;
    }
    return true;
}

inline bool is_ascii_alphanumeric(unsigned char b) {
    return static_cast<unsigned char>((b | 0x20) - 'a') < 26 || static_cast<unsigned char>(b - '0') < 10;
}

// Alphabetic, or of general category Nd, Nl or No (ICU tables, for non-ASCII characters).
bool is_non_ascii_alphanumeric(char32_t c);

inline bool is_alphanumeric(char32_t c) {
    if (c < 0x80) return is_ascii_alphanumeric(static_cast<unsigned char>(c));
    // Nothing from U+0080 to U+00A9 is alphanumeric; ª (U+00AA) is the first that is.
    if (c < 0xAA) return false;
    return is_non_ascii_alphanumeric(c);
}

// Appends the full lower-case mapping of one character (no context rules: capital sigma always
// becomes the medial small sigma; U+0130 becomes "i" followed by U+0307). A character without
// a mapping, and an invalid byte, is appended as its source bytes [src, src + length).
void append_lowercase(std::string& out, Decoded decoded, const char* src);

}  // namespace wendex::tokenizer::unicode
