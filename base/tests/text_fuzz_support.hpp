// Mutation fuzzing of the text readers every caller's input reaches first: the JSON scanner's
// strings, numbers and literals under each rule set, UUID texts in every accepted form, and UTF-8
// validation. Each read gives a value or a fault inside the text; what is accepted is consistent
// (a parsed UUID prints and parses back to itself, a decoded string checked for UTF-8 is valid,
// a number read is finite). Shared by the short run of the fast suite, the long run of the slow
// label and the libFuzzer driver.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_scan.hpp"
#include "base/testing/fuzz_rounds.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"

namespace base::text_fuzz {

using testing::FuzzBytes;

inline std::vector<FuzzBytes> fuzz_seeds() {
    std::vector<FuzzBytes> out;
    for (const char* s : {"\"plain text\"", "\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\"", "\"\\u00e9\\ud83d\\ude00x\"",
                          "\"\\ud800\\u0041\"", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", "-12.5e-3",
                          "18446744073709551615", "-9223372036854775808", "1e400", "-0", "0.000001E+7", "null",
                          "true", "false", "67e55044-10b1-426f-9247-bb680e5fe0c8", "67E5504410B1426F9247BB680E5FE0C8",
                          "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
        out.push_back(testing::bytes_of(s));
    }
    return out;
}

inline void check_scan(std::string_view text, const json::Scan& scan) {
    if (scan) {
        ASSERT_LE(*scan, text.size());
    } else {
        ASSERT_NE(scan.error().message, nullptr);
        ASSERT_LE(scan.error().at, text.size());
    }
}

inline void fuzz_input(std::span<const std::uint8_t> bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Strings: the opening quote is taken to end just before the first byte, or to be it.
    const std::size_t from = !text.empty() && text[0] == '"' ? 1 : 0;
    for (const bool bytewise : {false, true}) {
        for (const bool utf8 : {false, true}) {
            std::string out;
            const auto scan = json::scan_string(text, from, out, {.pair_bytewise = bytewise, .check_utf8 = utf8});
            check_scan(text, scan);
            if (scan) {
                ASSERT_EQ(text[*scan - 1], '"');
            }
            if (scan && utf8) {
                ASSERT_TRUE(is_valid_utf8(out));
            }
        }
    }
    // Numbers start at '-' or a digit.
    if (!text.empty() && (text[0] == '-' || (text[0] >= '0' && text[0] <= '9'))) {
        for (const bool float_zero : {false, true}) {
            json::Number n;
            const auto scan = json::scan_number(text, 0, n, {.negative_zero_is_float = float_zero});
            check_scan(text, scan);
            if (scan) {
                ASSERT_GT(*scan, 0u);
                if (n.kind == json::Number::Kind::Float) {
                    ASSERT_TRUE(std::isfinite(n.f));
                }
                if (n.kind == json::Number::Kind::SInt) {
                    ASSERT_LT(n.i, 0);
                }
            }
        }
    }
    if (!text.empty()) {  // the first letter read
        for (const std::string_view rest : {"ull", "rue", "alse"}) check_scan(text, json::scan_literal(text, 1, rest));
    }
    if (auto id = Uuid::parse(text)) {
        const std::string printed = id->to_string();
        ASSERT_EQ(printed.size(), 36u);
        ASSERT_EQ(Uuid::parse(printed).value(), *id);
        ASSERT_EQ(Uuid::parse(id->to_simple_string()).value(), *id);
    } else {
        ASSERT_FALSE(id.error().empty());
    }
    const std::string lossy = utf8_lossy(bytes);
    ASSERT_TRUE(is_valid_utf8(lossy));
    if (is_valid_utf8(bytes)) {
        ASSERT_EQ(lossy, text);
    }
}

inline void run(std::uint64_t seed, int rounds) {
    testing::fuzz_rounds(seed, rounds, fuzz_seeds(), [](const FuzzBytes& input) { fuzz_input(input); });
}

}  // namespace base::text_fuzz
