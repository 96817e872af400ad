// Stemming: replaces each token's text by its stem under the Snowball algorithm of the filter's
// language (libstemmer, UTF-8).
//
// A Snowball stemmer object is not thread-safe, so every copy of a stemming filter's tokenizer
// owns its own; copies may then run on different threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "wendex/tokenizer/language.hpp"
#include "wendex/tokenizer/tokenizer.hpp"

struct sb_stemmer;

namespace wendex::tokenizer {

// Owns one libstemmer stemmer; copying makes a new stemmer of the same language.
class SnowballStemmer {
public:
    explicit SnowballStemmer(Language language);
    SnowballStemmer(const SnowballStemmer& other) : SnowballStemmer(other.language_) {}
    SnowballStemmer& operator=(const SnowballStemmer& other);
    SnowballStemmer(SnowballStemmer&&) noexcept = default;
    SnowballStemmer& operator=(SnowballStemmer&&) noexcept = default;

    Language language() const { return language_; }

    // Replaces `text` by its stem; leaves it as it is when libstemmer cannot stem it (a text
    // longer than its size type, or out of memory). Not thread-safe.
    void stem(std::string& text);

private:
    struct Deleter {
        void operator()(sb_stemmer* stemmer) const;
    };
    Language language_;
    std::unique_ptr<sb_stemmer, Deleter> stemmer_;
};

template <class S>
class StemmingFilterStream final : public FilterStream<S> {
public:
    StemmingFilterStream(S inner, SnowballStemmer& stemmer) : FilterStream<S>(std::move(inner)), stemmer_(&stemmer) {}

    bool advance() override {
        if (!inner_.advance()) return false;
        stemmer_->stem(inner_.token_mut().text);
        return true;
    }

private:
    using FilterStream<S>::inner_;
    SnowballStemmer* stemmer_;  // owned by the filtered tokenizer
};

template <Tokenizer T>
class StemmingFilterWrapper {
public:
    using Stream = StemmingFilterStream<typename T::Stream>;

    StemmingFilterWrapper(T inner, Language language) : inner_(std::move(inner)), stemmer_(language) {}

    Stream token_stream(std::string_view text) { return Stream(inner_.token_stream(text), stemmer_); }

private:
    T inner_;
    SnowballStemmer stemmer_;
};

class StemmingFilter {
public:
    explicit StemmingFilter(Language language) : language_(language) {}

    Language language() const { return language_; }

    template <Tokenizer T>
    StemmingFilterWrapper<T> transform(T inner) const {
        return StemmingFilterWrapper<T>(std::move(inner), language_);
    }

private:
    Language language_;
};

}  // namespace wendex::tokenizer
