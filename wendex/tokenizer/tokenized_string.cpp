// Pre-tokenized text: its token stream and its JSON reader and writer.
#include "wendex/tokenizer/tokenized_string.hpp"

#include <fmt/format.h>

#include "wendex/common/fault.hpp"

namespace wendex::tokenizer {

// Replays a stored token list as a stream, and converts that list and its text to and from JSON.
// Both token accessors go through checked_index, which faults unless advance has left index_ on a
// stored token. The reader finds fields by their place in the name list given to
// json::Record::open, so that list and the numbers passed to required must change together, and
// its names must match the writer's keys.
bool PreTokenizedStream::advance() {
    // Stays at tokens.size() once there: advancing past the end keeps returning false.
    if (index_ < static_cast<std::int64_t>(value_.tokens.size())) ++index_;
    // With two tokens, successive calls leave index_ at 0, 1, 2, 2 and return true, true, false,
    // false. With none, the first call moves it from -1 to 0 and returns false.
    return index_ < static_cast<std::int64_t>(value_.tokens.size());
}

std::size_t PreTokenizedStream::checked_index() const {
    // Tested before the cast, since -1 as std::size_t would be a huge value and be reported as out
    // of bounds instead.
    if (index_ < 0) wendex::fault("TokenStream not initialized. You should call advance() at least once.");
    const auto index = static_cast<std::size_t>(index_);
    if (index >= value_.tokens.size()) {
        wendex::fault(fmt::format("index out of bounds: the len is {} but the index is {}",
                                  value_.tokens.size(), index));
    }
    return index;
}

const Token& PreTokenizedStream::token() const { return value_.tokens[checked_index()]; }

Token& PreTokenizedStream::token_mut() { return value_.tokens[checked_index()]; }

std::string pre_tokenized_to_json(const PreTokenizedString& value) {
    json::Writer writer(/*pretty=*/false, 32 + value.text.size() + value.tokens.size() * 96);
    writer.begin_object();
    writer.key("text");
    writer.string(value.text);
    writer.key("tokens");
    writer.begin_array();
    for (const Token& token : value.tokens) {
        writer.begin_object();
        writer.key("offset_from");
        writer.u64(token.offset_from);
        writer.key("offset_to");
        writer.u64(token.offset_to);
        // A token still at kNoPosition is written as the largest std::size_t value, not left out.
        writer.key("position");
        writer.u64(token.position);
        writer.key("text");
        writer.string(token.text);
        writer.key("position_length");
        writer.u64(token.position_length);
        writer.end_object();
    }
    writer.end_array();
    writer.end_object();
    return writer.take();
}

namespace {

base::Result<Token, json::Error> read_token(const json::Value& value) {
    const auto record = TRY(json::Record::open(
        value, "struct Token", {"offset_from", "offset_to", "position", "text", "position_length"}));
    Token token;
    // The inner TRY passes on the error of the field look-up, the outer one that of the number
    // conversion.
    token.offset_from = TRY(json::as_u64(*TRY(record.required(0))));
    token.offset_to = TRY(json::as_u64(*TRY(record.required(1))));
    token.position = TRY(json::as_u64(*TRY(record.required(2))));
    token.text = TRY(json::as_string(*TRY(record.required(3))));
    token.position_length = TRY(json::as_u64(*TRY(record.required(4))));
    return token;
}

}  // namespace

base::Result<PreTokenizedString, json::Error> pre_tokenized_from_json(std::string_view text) {
    const json::Value root = TRY(json::parse(text));
    const auto record = TRY(json::Record::open(root, "struct PreTokenizedString", {"text", "tokens"}));
    PreTokenizedString value;
    value.text = TRY(json::as_string(*TRY(record.required(0))));
    const json::Value& tokens = *TRY(record.required(1));
    if (tokens.type != json::Type::Array) return base::fail(json::invalid_type(tokens, "a sequence"));
    value.tokens.reserve(tokens.items.size());
    // The first token that fails to read ends the whole call, dropping those already collected.
    for (const json::Value& item : tokens.items) value.tokens.push_back(TRY(read_token(item)));
    return value;
}

}  // namespace wendex::tokenizer
