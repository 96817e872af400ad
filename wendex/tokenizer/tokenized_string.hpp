// Pre-tokenized text: a text value that arrives with its tokens, made by whoever built the
// document, and the stream that replays those tokens to the indexer unchanged.
//
// JSON form (how documents carry the value), written compactly with members in this order:
//   {"text":"...","tokens":[{"offset_from":0,"offset_to":2,"position":0,"text":"hi",
//    "position_length":1},...]}
// Reading is more liberal: the value and each token may also be an array of their fields in
// the order above, members may come in any order, unknown members are skipped, and a known
// member given twice or missing is refused. The numbers must be integers from 0 to 2^64 - 1.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "wendex/common/json.hpp"
#include "wendex/tokenizer/token.hpp"

namespace wendex::tokenizer {

// Nothing ties the tokens to the text: offsets may point anywhere, positions need not grow and
// token texts need not be slices of the text.
struct PreTokenizedString {
    std::string text;
    std::vector<Token> tokens;

    friend bool operator==(const PreTokenizedString&, const PreTokenizedString&) = default;
};

// The compact JSON form.
std::string pre_tokenized_to_json(const PreTokenizedString& value);

// Reads the JSON form; on any error nothing is returned but the JSON reader's error.
base::Result<PreTokenizedString, json::Error> pre_tokenized_from_json(std::string_view text);

// Replays the stored tokens in stored order; nothing is renumbered, checked or rewritten.
// Reading the token before the first `advance`, or after `advance` returned false, is a
// program fault.
class PreTokenizedStream final : public TokenStream {
public:
    explicit PreTokenizedStream(PreTokenizedString value) : value_(std::move(value)) {}

    bool advance() override;
    const Token& token() const override;
    Token& token_mut() override;

private:
    std::size_t checked_index() const;

    PreTokenizedString value_;
    std::int64_t index_ = -1;  // -1 before the first advance; tokens.size() once exhausted
};

}  // namespace wendex::tokenizer
