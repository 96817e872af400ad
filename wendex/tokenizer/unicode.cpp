// Unicode property and case-mapping look-ups through ICU.
#include "wendex/tokenizer/unicode.hpp"

#include <unicode/uchar.h>

namespace wendex::tokenizer::unicode {

bool is_non_ascii_alphanumeric(char32_t c) {
    const auto cp = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
    const std::int8_t category = u_charType(cp);
    return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
           category == U_OTHER_NUMBER;
}

void append_lowercase(std::string& out, Decoded decoded, const char* src) {
    const char32_t c = decoded.c;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
        return;
    }
    if (c == 0x130) {
        // The one character whose unconditional full lower-case mapping is longer than its
        // simple mapping: LATIN CAPITAL LETTER I WITH DOT ABOVE -> i + COMBINING DOT ABOVE.
        out.append("i\xCC\x87", 3);
        return;
    }
    const UChar32 lower = (c == kInvalidChar) ? static_cast<UChar32>(c) : u_tolower(static_cast<UChar32>(c));
    if (static_cast<char32_t>(lower) == c) {
        out.append(src, decoded.length);
    } else {
        append_utf8(out, static_cast<char32_t>(lower));
    }
}

}  // namespace wendex::tokenizer::unicode
