// Construction of stop-word filters and their shared sets.
#include "wendex/tokenizer/stop_word_filter.hpp"

#include "wendex/tokenizer/stop_words.hpp"

namespace wendex::tokenizer {

// Copies the words into a set that becomes read-only once it is stored in `words_`, so the
// caller's views need not outlive the constructor.
StopWordFilter::StopWordFilter(std::span<const std::string_view> words) {
    auto set = std::make_shared<StopWordSet>();
    set->reserve(words.size());
    for (std::string_view word : words) set->emplace(word);
    words_ = std::move(set);
}

StopWordFilter::StopWordFilter(std::span<const std::string> words) {
    auto set = std::make_shared<StopWordSet>(words.begin(), words.end());
    words_ = std::move(set);
}

std::optional<StopWordFilter> StopWordFilter::for_language(Language language) {
    const auto list = stop_words(language);
    // No list stays distinct from an empty filter, so callers must check the result.
    if (!list) return std::nullopt;
    return StopWordFilter(*list);
}

}  // namespace wendex::tokenizer
