// The simple tokenizer's cut: runs of alphanumeric characters.
#include "wendex/tokenizer/simple_tokenizer.hpp"

#include "wendex/tokenizer/unicode.hpp"

namespace wendex::tokenizer {

// Finds the next token of a text in two scans over its bytes: one skips separators, the other runs
// to the end of the token. ASCII bytes take a table-free short path, and other characters are
// decoded first. `from` must not exceed the text's size; if it equals the size, the result is
// empty.
std::optional<Cut> cut_alphanumeric_run(std::string_view text, std::size_t from) {
    const auto* base = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = base + text.size();
    const unsigned char* p = base + from;

    // Skip to the first alphanumeric character.
    const unsigned char* start = nullptr;
    while (p < end) {
        if (*p < 0x80) {
            const bool alnum = unicode::is_ascii_alphanumeric(*p);
            ++p;
            if (alnum) {
                start = p - 1;
                break;
            }
            continue;
        }
        const unicode::Decoded d = unicode::decode_utf8(p, end);
        // `p` moves past the character before the test, so its first byte is kept here for
        // `start`.
        const unsigned char* at = p;
        p += d.length;
        if (unicode::is_alphanumeric(d.c)) {
            start = at;
            break;
        }
    }
    if (start == nullptr) return std::nullopt;

    // Read on to the first character that is not alphanumeric; it is consumed too.
    const unsigned char* stop = end;
    while (p < end) {
        if (*p < 0x80) {
            if (!unicode::is_ascii_alphanumeric(*p)) {
                stop = p;
                ++p;
                break;
            }
            ++p;
            continue;
        }
        const unicode::Decoded d = unicode::decode_utf8(p, end);
        if (!unicode::is_alphanumeric(d.c)) {
            stop = p;
            p += d.length;
            break;
        }
        p += d.length;
    }
    // "ab, cd" from 0 gives {0, 2, 3}; from 3 it gives {4, 6, 6}, as the text ends the run.
    return Cut{static_cast<std::size_t>(start - base), static_cast<std::size_t>(stop - base),
               static_cast<std::size_t>(p - base)};
}

}  // namespace wendex::tokenizer
