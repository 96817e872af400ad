// Long-token removal: drops tokens whose text is `limit` bytes long or longer (UTF-8 bytes, not
// characters). Dropped tokens still used up a position, so the tokens that pass keep theirs.
// In the engine's analyzers it stands directly after the tokenizer.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

#include "wendex/tokenizer/tokenizer.hpp"

namespace wendex::tokenizer {

template <class S>
class LongTokenFilterStream final : public FilterStream<S> {
public:
    LongTokenFilterStream(S inner, std::size_t limit) : FilterStream<S>(std::move(inner)), limit_(limit) {}

    bool advance() override {
        while (inner_.advance()) {
            if (inner_.token().text.size() < limit_) return true;
        }
        return false;
    }

private:
    using FilterStream<S>::inner_;
    std::size_t limit_;
};

template <Tokenizer T>
class LongTokenFilterWrapper {
public:
    using Stream = LongTokenFilterStream<typename T::Stream>;

    LongTokenFilterWrapper(T inner, std::size_t limit) : inner_(std::move(inner)), limit_(limit) {}

    Stream token_stream(std::string_view text) { return Stream(inner_.token_stream(text), limit_); }

private:
    T inner_;
    std::size_t limit_;
};

class LongTokenFilter {
public:
    // Tokens of `limit` bytes or more are dropped: with 40, 39 bytes pass and 40 do not.
    explicit LongTokenFilter(std::size_t limit) : limit_(limit) {}

    template <Tokenizer T>
    LongTokenFilterWrapper<T> transform(T inner) const {
        return LongTokenFilterWrapper<T>(std::move(inner), limit_);
    }

private:
    std::size_t limit_;
};

}  // namespace wendex::tokenizer
