// FullTextAnalyzer: the text-analysis options of one full-text index (language, stemming, stop
// words, ASCII folding), chosen at creation and kept in the index directory's "analyzer.json";
// the checks made before an index is created, the tokenizer name the options select, and the
// file's writer and reader.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "types/db_error.hpp"

namespace vetchdb {

struct FullTextAnalyzer {
    // Lowercase language name ("spanish"), or none.
    std::optional<std::string> language;
    bool stemming = false;
    bool stopwords = false;
    bool ascii_folding = false;
    friend bool operator==(const FullTextAnalyzer&, const FullTextAnalyzer&) = default;

    // "default" with no language and no option; else "vetch", then "_<language>", "_stem",
    // "_stop" and "_fold" for what is set (vetch_spanish_stem_stop_fold, vetch_fold).
    std::string tokenizer_name() const;
};

namespace index {

inline constexpr const char* kAnalyzerFileName = "analyzer.json";

// The checks before a full-text index is created, in order: stemming, then stop words, without
// a language; a language that has no stemmer (names match byte for byte); stop words for a
// language without a list. Errors: Index with the message naming the known languages.
base::Result<void, DbError> check_analyzer(const FullTextAnalyzer& analyzer);

// The file's text: a pretty-printed object with "language", "stemming", "stopwords" and
// "ascii_folding" in that order, two-space indents, no line break at the end.
std::string analyzer_json(const FullTextAnalyzer& analyzer);
// Reads an object (each of the four keys optional, other keys ignored, a repeated key refused)
// or an array of up to four values in field order. The error is the parser's message.
base::Result<FullTextAnalyzer, std::string> parse_analyzer(std::string_view text);

// Creates `dir` and writes "analyzer.json" in it, replacing an old one durably (temporary file,
// fsync, rename). Errors (Index): "Failed to create index directory: {}", "Failed to write {}: {}".
base::Result<void, DbError> write_analyzer_file(const std::filesystem::path& dir, const FullTextAnalyzer& analyzer);
// Reads "<dir>/analyzer.json"; a missing file (ENOENT) gives the default analyzer. Errors
// (Index): "Failed to read {}: {}", "{} is not a valid analyzer: {}".
base::Result<FullTextAnalyzer, DbError> read_analyzer_file(const std::filesystem::path& dir);

}  // namespace index
}  // namespace vetchdb
