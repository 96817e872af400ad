// The ASCII folding filter's text rewrite.
#include "wendex/tokenizer/ascii_folding_filter.hpp"

#include "wendex/tokenizer/ascii_folding.hpp"
#include "wendex/tokenizer/unicode.hpp"

namespace wendex::tokenizer {

// Rewrites a token's text through the folding table, copying it piece by piece into the scratch
// buffer and swapping the two at the end.
void fold_token_text(std::string& token_text, std::string& buffer) {
    if (unicode::is_ascii(token_text)) return;
    buffer.clear();
    buffer.reserve(token_text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(token_text.data());
    const auto* end = p + token_text.size();
    while (p < end) {
        // The table has no entry for ASCII characters, so these bytes skip both decoding and
        // look-up.
        if (*p < 0x80) {
            buffer.push_back(static_cast<char>(*p));
            ++p;
            continue;
        }
        const unicode::Decoded d = unicode::decode_utf8(p, end);
        if (auto folded = ascii_folding::fold_char(d.c)) {
            buffer.append(*folded);
        } else {
            // Without an entry the character's original bytes are kept, all d.length of them.
            buffer.append(reinterpret_cast<const char*>(p), d.length);
        }
        p += d.length;
    }
    token_text.swap(buffer);
}

}  // namespace wendex::tokenizer
