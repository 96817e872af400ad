// The facet tokenizer: given an encoded facet path (segments joined by the byte 0x00, no leading
// separator; the root facet is the empty string) it yields the root (empty text) and then every
// prefix of the path, each extending the previous token, all at position 0 with offsets 0.
// For "a" 0x00 "b": "", "a", "a" 0x00 "b".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "wendex/tokenizer/token.hpp"

namespace wendex::tokenizer {

class FacetTokenStream final : public TokenizerStream {
public:
    FacetTokenStream(std::string_view encoded_path, Token& token)
        : TokenizerStream(token), path_(encoded_path) {}

    bool advance() override;

private:
    enum class State : std::uint8_t { RootPending, EmittedUpTo, Terminated };

    std::string_view path_;
    State state_ = State::RootPending;
    std::size_t cursor_ = 0;  // in EmittedUpTo: the byte offset the last token ended at
};

class FacetTokenizer {
public:
    using Stream = FacetTokenStream;

    Stream token_stream(std::string_view encoded_path) {
        token_.reset();
        token_.position = 0;
        return Stream(encoded_path, token_);
    }

private:
    Token token_;
};

}  // namespace wendex::tokenizer
