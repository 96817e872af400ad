// The tokenizer manager's shared map and its four standard analyzers.
#include "wendex/tokenizer/tokenizer_manager.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "wendex/tokenizer/long_token_filter.hpp"
#include "wendex/tokenizer/lowercase_filter.hpp"
#include "wendex/tokenizer/raw_tokenizer.hpp"
#include "wendex/tokenizer/simple_tokenizer.hpp"
#include "wendex/tokenizer/stemming_filter.hpp"
#include "wendex/tokenizer/whitespace_tokenizer.hpp"

namespace wendex::tokenizer {

// Keeps analyzers by name in a map that copies of a manager reach through one shared pointer,
// together with its lock. Registering takes the lock exclusively, while look-ups share it and
// leave with a clone of the stored analyzer.
struct TokenizerManager::Registry {
    mutable std::shared_mutex lock;
    // std::less<> lets find compare a std::string_view directly, so a look-up builds no
    // std::string.
    std::map<std::string, TextAnalyzer, std::less<>> analyzers;  // guarded by `lock`
};

TokenizerManager::TokenizerManager() : registry_(std::make_shared<Registry>()) {}

TokenizerManager TokenizerManager::make_default() {
    TokenizerManager manager;
    manager.register_analyzer("raw", RawTokenizer{});
    // The length filter comes first and so sees each token before lower-casing.
    manager.register_analyzer("default", TextAnalyzer::builder(SimpleTokenizer{})
                                             .filter(LongTokenFilter(40))
                                             .filter(LowercaseFilter{})
                                             .build());
    // Stemming is added last, so the stemmer receives lower-cased text.
    manager.register_analyzer("en_stem", TextAnalyzer::builder(SimpleTokenizer{})
                                             .filter(LongTokenFilter(40))
                                             .filter(LowercaseFilter{})
                                             .filter(StemmingFilter(Language::English))
                                             .build());
    manager.register_analyzer("whitespace", WhitespaceTokenizer{});
    return manager;
}

void TokenizerManager::register_analyzer(std::string_view name, TextAnalyzer analyzer) {
    // The replaced analyzer is destroyed after the lock is released.
    std::optional<TextAnalyzer> replaced;
    std::unique_lock guard(registry_->lock);
    auto it = registry_->analyzers.find(name);
    if (it != registry_->analyzers.end()) {
        // Moving the old analyzer out first leaves it->second empty, so the assignment below has
        // nothing to destroy while the lock is held.
        replaced.emplace(std::move(it->second));
        it->second = std::move(analyzer);
    } else {
        registry_->analyzers.emplace(std::string(name), std::move(analyzer));
    }
    guard.unlock();
}

std::optional<TextAnalyzer> TokenizerManager::get(std::string_view name) const {
    std::shared_lock guard(registry_->lock);
    auto it = registry_->analyzers.find(name);
    if (it == registry_->analyzers.end()) return std::nullopt;
    // The returned copy is built before guard is destroyed, so no registration can replace the
    // analyzer while it is being cloned.
    return it->second;  // an independent copy
}

}  // namespace wendex::tokenizer
