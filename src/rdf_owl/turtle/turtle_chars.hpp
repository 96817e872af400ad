// The character classes of Turtle names (PN_CHARS_BASE, PN_CHARS_U, PN_CHARS), shared by the
// reader, which looks at prefixed names and blank-node labels before the parser does, and the
// writer, which decides what it can write as a name.
#pragma once

namespace vetchdb::turtle_chars {

constexpr bool is_pn_chars_base(char32_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) ||
           (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) ||
           (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) || (c >= 0x2C00 && c <= 0x2FEF) ||
           (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0xEFFFF);
}
constexpr bool is_pn_chars_u(char32_t c) { return is_pn_chars_base(c) || c == '_'; }
constexpr bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
// The characters a name may hold after its first that PN_CHARS_U lacks: '-', digits, U+00B7,
// U+0300 to U+036F, U+203F and U+2040.
constexpr bool is_pn_chars_extra(char32_t c) {
    return c == '-' || is_digit(c) || c == 0xB7 || (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}
constexpr bool is_pn_chars(char32_t c) { return is_pn_chars_u(c) || is_pn_chars_extra(c); }

}  // namespace vetchdb::turtle_chars
