// Helpers shared by the text-analysis tests: readable token printing and stream collection.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "wendex/tokenizer/token.hpp"

namespace wendex::tokenizer {

// Prints a token as one readable line for test output and drains a tokenizer's stream into a
// vector, so that tests can compare whole token sequences. GoogleTest finds PrintTo by
// argument-dependent lookup, so it has to stay in Token's namespace.
inline void PrintTo(const Token& t, std::ostream* os) {
    *os << "{" << t.offset_from << ".." << t.offset_to << " @" << t.position << " \"";
    for (unsigned char c : t.text) {
        if (c >= 0x20 && c < 0x7F) {
            *os << c;
        } else {
            // The byte is unsigned, so both digits index within the table: 0xC3 gives 12 and 3,
            // printed as \xc3.
            static const char* hex = "0123456789abcdef";
            *os << "\\x" << hex[c >> 4] << hex[c & 15];
        }
    }
    *os << "\" len " << t.position_length << "}";
}

inline Token tok(std::size_t from, std::size_t to, std::size_t pos, std::string text) {
    return Token{from, to, pos, std::move(text), 1};
}

template <class T>
std::vector<Token> collect(T&& tokenizer, std::string_view text) {
    std::vector<Token> out;
    auto stream = tokenizer.token_stream(text);
    // Each token is copied, because a stream may refill the same one on its next step.
    stream.process([&](const Token& t) { out.push_back(t); });
    return out;
}

}  // namespace wendex::tokenizer
