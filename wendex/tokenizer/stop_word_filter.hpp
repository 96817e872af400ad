// Stop-word removal: drops tokens whose text equals (byte for byte) one of the filter's words.
// Dropped tokens still used up a position. The set is built once when the filter is made and
// shared, read-only, by every copy of the filter and of the analyzers built from it, so copies
// may run on different threads.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "wendex/tokenizer/language.hpp"
#include "wendex/tokenizer/tokenizer.hpp"

namespace wendex::tokenizer {

using StopWordSet = std::unordered_set<std::string>;

template <class S>
class StopWordFilterStream final : public FilterStream<S> {
public:
    StopWordFilterStream(S inner, const StopWordSet& words) : FilterStream<S>(std::move(inner)), words_(&words) {}

    bool advance() override {
        while (inner_.advance()) {
            if (words_->empty() || !words_->contains(inner_.token().text)) return true;
        }
        return false;
    }

private:
    using FilterStream<S>::inner_;
    const StopWordSet* words_;  // kept alive by the filtered tokenizer
};

template <Tokenizer T>
class StopWordFilterWrapper {
public:
    using Stream = StopWordFilterStream<typename T::Stream>;

    StopWordFilterWrapper(T inner, std::shared_ptr<const StopWordSet> words)
        : inner_(std::move(inner)), words_(std::move(words)) {}

    Stream token_stream(std::string_view text) { return Stream(inner_.token_stream(text), *words_); }

private:
    T inner_;
    std::shared_ptr<const StopWordSet> words_;
};

class StopWordFilter {
public:
    // A filter dropping the given words (duplicates are kept once).
    explicit StopWordFilter(std::span<const std::string_view> words);
    explicit StopWordFilter(std::span<const std::string> words);

    // The filter of a language's stop-word list, or nothing when the language has no list.
    static std::optional<StopWordFilter> for_language(Language language);

    const StopWordSet& words() const { return *words_; }

    template <Tokenizer T>
    StopWordFilterWrapper<T> transform(T inner) const {
        return StopWordFilterWrapper<T>(std::move(inner), words_);
    }

private:
    std::shared_ptr<const StopWordSet> words_;
};

}  // namespace wendex::tokenizer
