// FullTextAnalyzer: the text-analysis options of one full-text index (language, stemming, stop
// words, ASCII folding), chosen at creation and kept in the index directory's "analyzer.json".
#pragma once

#include <optional>
#include <string>

namespace vetchdb {

struct FullTextAnalyzer {
    // Lowercase language name ("spanish"), or none.
    std::optional<std::string> language;
    bool stemming = false;
    bool stopwords = false;
    bool ascii_folding = false;
    friend bool operator==(const FullTextAnalyzer&, const FullTextAnalyzer&) = default;
};

}  // namespace vetchdb
