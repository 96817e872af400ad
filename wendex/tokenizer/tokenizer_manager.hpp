// The tokenizer manager: the registry of text analyzers by name that every index holds.
//
// Copies of a manager share one map (reference counted), so an analyzer registered through any
// copy is visible through all. All operations are thread-safe: the map sits behind one
// read-write lock held only for the look-up and copy or for the insertion, never while an
// analyzer runs. `get` hands out independent copies, one per user.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "wendex/tokenizer/text_analyzer.hpp"

namespace wendex::tokenizer {

class TokenizerManager {
public:
    // A fresh manager holding, registered in this order:
    //   "raw"        RawTokenizer
    //   "default"    SimpleTokenizer, LongTokenFilter(40), LowercaseFilter
    //   "en_stem"    SimpleTokenizer, LongTokenFilter(40), LowercaseFilter, StemmingFilter(english)
    //   "whitespace" WhitespaceTokenizer
    static TokenizerManager make_default();

    // Inserts `analyzer` under `name` (compared byte for byte), replacing and dropping any
    // analyzer registered under that name.
    void register_analyzer(std::string_view name, TextAnalyzer analyzer);
    template <Tokenizer T>
    void register_analyzer(std::string_view name, T tokenizer) {
        register_analyzer(name, TextAnalyzer(std::move(tokenizer)));
    }

    // A copy of the analyzer registered under `name`, or nothing when no analyzer has that name.
    std::optional<TextAnalyzer> get(std::string_view name) const;

private:
    struct Registry;
    TokenizerManager();
    std::shared_ptr<Registry> registry_;
};

}  // namespace wendex::tokenizer
