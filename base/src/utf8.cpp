/*
 * Tests whether bytes are well-formed UTF-8, and turns arbitrary bytes into text that is. Both
 * functions walk the input once from front to back, read a sequence's length off its lead byte and
 * keep no state between calls. They refuse the same sequences by different means: the first
 * decodes the code point and tests its value, while the second narrows the range allowed for the
 * second byte and never decodes.
 */
#include "base/utf8.hpp"

namespace base {

bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t lead = bytes[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        if ((lead & 0xE0) == 0xC0) {
            len = 2;
            cp = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            len = 3;
            cp = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            len = 4;
            cp = lead & 0x07;
        } else {
            return false;
        }
        if (len > bytes.size() - i) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (bytes[i + k] & 0x3F);
        }
        // A code point must take its shortest form: C0 AF decodes to 0x2F, which fits in one byte,
        // so it is refused.
        const bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
        if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t lead = bytes[i];
        std::size_t len = 0;
        std::uint8_t lo = 0x80, hi = 0xBF;  // the range allowed for the second byte
        if (lead < 0x80) len = 1;
        else if (lead >= 0xC2 && lead <= 0xDF) len = 2;
        else if (lead >= 0xE0 && lead <= 0xEF) {
            len = 3;
            if (lead == 0xE0) lo = 0xA0;
            if (lead == 0xED) hi = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            len = 4;
            if (lead == 0xF0) lo = 0x90;
            if (lead == 0xF4) hi = 0x8F;
        }
        std::size_t good = len == 0 ? 0 : 1;
        while (good > 0 && good < len && i + good < bytes.size()) {
            const std::uint8_t b = bytes[i + good];
            const bool ok = good == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
            if (!ok) break;
            ++good;
        }
        if (len > 0 && good == len) {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), len);
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");
            // Skips only the bytes that matched, so the one that broke the sequence is read again
            // as a lead: E2 82 7A gives one replacement, then z.
            i += good == 0 ? 1 : good;
        }
    }
    return out;
}

}  // namespace base
