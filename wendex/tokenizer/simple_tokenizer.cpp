// The simple tokenizer's stream: runs of alphanumeric characters.
#include "wendex/tokenizer/simple_tokenizer.hpp"

#include "wendex/tokenizer/unicode.hpp"

namespace wendex::tokenizer {

bool SimpleTokenStream::advance() {
    token_->text.clear();
    token_->position += 1;  // unsigned: wraps from "no position" to 0

    const auto* base = reinterpret_cast<const unsigned char*>(text_.data());
    const auto* end = base + text_.size();
    const unsigned char* p = base + cursor_;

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
        const unsigned char* at = p;
        p += d.length;
        if (unicode::is_alphanumeric(d.c)) {
            start = at;
            break;
        }
    }
    if (start == nullptr) {
        cursor_ = text_.size();
        return false;
    }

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
    cursor_ = static_cast<std::size_t>(p - base);
    token_->offset_from = static_cast<std::size_t>(start - base);
    token_->offset_to = static_cast<std::size_t>(stop - base);
    token_->text.append(reinterpret_cast<const char*>(start), static_cast<std::size_t>(stop - start));
    return true;
}

}  // namespace wendex::tokenizer
