// The language analyzers that the database's full-text indexes build from their options.
//
// The chain is: simple tokenizer, long-token removal (40 bytes), lower-casing, then as asked
// stop words, ASCII folding and stemming. Stop words are thus matched on lower-cased, unfolded
// text (the lists keep their diacritics), and the stemmer sees folded text. With no option set
// the analyzer tokenizes exactly like the manager's "default".
#pragma once

#include <optional>
#include <string>

#include "base/result.hpp"
#include "wendex/tokenizer/text_analyzer.hpp"

namespace wendex::tokenizer {

struct LanguageAnalyzerOptions {
    std::optional<std::string> language;  // one of the eighteen lower-case language names
    bool stemming = false;
    bool stopwords = false;
    bool ascii_folding = false;
};

struct AnalyzerBuildError {
    std::string message;
    friend bool operator==(const AnalyzerBuildError&, const AnalyzerBuildError&) = default;
};

// Builds the analyzer, or fails with the first problem in this order: an unknown language,
// stop words without a language or for a language without a list, stemming without a language.
base::Result<TextAnalyzer, AnalyzerBuildError> build_language_analyzer(
    const LanguageAnalyzerOptions& options);

}  // namespace wendex::tokenizer
