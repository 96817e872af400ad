// Number reading and lower-casing for the builders.
#include "query/vtql/parser/build_support.hpp"

#include <cstdlib>
#include <limits>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/c_locale.hpp"

namespace vetchdb::query::vtql::parser::detail {

std::optional<std::uint64_t> read_u64_digits(std::string_view text) {
    // Without this test an empty text would skip the loop and read as 0.
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, since unsigned overflow would wrap silently. At
        // 1844674407370955161 a digit 5 still fits and gives the maximum, while a digit 6 is
        // refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<std::uint64_t> read_u64_plus(std::string_view text) {
    // One sign is removed, so "+" alone becomes empty and "++5" keeps a "+"; both give no value.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    return read_u64_digits(text);
}

std::optional<std::int64_t> read_i64(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    const auto magnitude = read_u64_digits(text);
    if (!magnitude) return std::nullopt;
    constexpr auto kMaxPositive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        // The negative range reaches one further, to 9223372036854775808.
        if (*magnitude > kMaxPositive + 1) return std::nullopt;
        // Negated in unsigned arithmetic, because the smallest value has no positive signed
        // counterpart to negate.
        return static_cast<std::int64_t>(0 - *magnitude);
    }
    if (*magnitude > kMaxPositive) return std::nullopt;
    return static_cast<std::int64_t>(*magnitude);
}

std::optional<double> read_f64(std::string_view text) {
    // Correctly rounded (glibc), independent of the process locale, overflow to infinity.
    if (text.empty()) return std::nullopt;
    // Keeps out forms that strtod would accept, such as "inf", "0x10", "1e5" or leading spaces.
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+')) return std::nullopt;
    }
    const std::string copy(text);
    char* end = nullptr;
    const double value = base::strtod_c(copy.c_str(), &end);
    // Texts such as "1.2.3" pass the character test, but conversion stops early and they are
    // refused here.
    if (end != copy.c_str() + copy.size()) return std::nullopt;
    return value;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Bytes outside A to Z stay unchanged, so UTF-8 sequences remain intact.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string unicode_lower(std::string_view text) {
    // ICU takes a 32-bit length, so a longer text gets the ASCII mapping instead.
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        return ascii_lower(text);
    }
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

}  // namespace vetchdb::query::vtql::parser::detail
