// The lower-casing filter's text rewrite.
#include "wendex/tokenizer/lowercase_filter.hpp"

#include <algorithm>

#include "wendex/tokenizer/unicode.hpp"

namespace wendex::tokenizer {

// Lower-cases a token's text, in place when it is all ASCII and otherwise by decoding each
// character into the scratch buffer and swapping.
void lowercase_token_text(std::string& token_text, std::string& buffer) {
    if (unicode::is_ascii(token_text)) {
        for (char& b : token_text) {
            if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
        }
        return;
    }
    buffer.clear();
    // This is a starting capacity, not a bound: "İ" takes two bytes but its lower-case form three.
    buffer.reserve(std::max<std::size_t>(50, token_text.size()));
    const auto* p = reinterpret_cast<const unsigned char*>(token_text.data());
    const auto* end = p + token_text.size();
    while (p < end) {
        const unicode::Decoded d = unicode::decode_utf8(p, end);
        unicode::append_lowercase(buffer, d, reinterpret_cast<const char*>(p));
        p += d.length;
    }
    token_text.swap(buffer);
}

}  // namespace wendex::tokenizer
