// Construction of the language analyzers.
#include "wendex/tokenizer/language_analyzer.hpp"

#include <fmt/format.h>

#include "wendex/tokenizer/ascii_folding_filter.hpp"
#include "wendex/tokenizer/long_token_filter.hpp"
#include "wendex/tokenizer/lowercase_filter.hpp"
#include "wendex/tokenizer/simple_tokenizer.hpp"
#include "wendex/tokenizer/stemming_filter.hpp"
#include "wendex/tokenizer/stop_word_filter.hpp"

namespace wendex::tokenizer {

// Turns the options into a chain of token filters, returning an error at the first option that
// cannot be met. The language is resolved once at the start and then serves both the stop-word and
// the stemming step. Each optional step moves the chain out and assigns the extended one back, so
// the order of the blocks is the order in which the filters see a token.
base::Result<TextAnalyzer, AnalyzerBuildError> build_language_analyzer(
    const LanguageAnalyzerOptions& options) {
    std::optional<Language> language;
    if (options.language) {
        language = parse_language(*options.language);
        // A name that does not parse fails even when no option would use the language.
        if (!language) {
            return base::fail(AnalyzerBuildError{
                fmt::format("full-text analyzer: unknown language `{}`", *options.language)});
        }
    }

    // The fixed head of the chain is composed statically; the optional filters at run time.
    auto chain = TextAnalyzer::builder(SimpleTokenizer{})
                     .filter(LongTokenFilter(40))
                     .filter(LowercaseFilter{})
                     .dynamic();

    if (options.stopwords) {
        // Only stop words and stemming need a language; folding works without one.
        if (!language) {
            return base::fail(AnalyzerBuildError{"full-text analyzer: stopwords need a language"});
        }
        auto filter = StopWordFilter::for_language(*language);
        if (!filter) {
            return base::fail(AnalyzerBuildError{fmt::format(
                "full-text analyzer: wendex has no stop-word list for `{}`", language_name(*language))});
        }
        chain = std::move(chain).filter_dynamic(*filter);
    }
    if (options.ascii_folding) {
        chain = std::move(chain).filter_dynamic(AsciiFoldingFilter{});
    }
    if (options.stemming) {
        // With stop words also requested, a missing language has already returned above.
        if (!language) {
            return base::fail(AnalyzerBuildError{"full-text analyzer: stemming needs a language"});
        }
        chain = std::move(chain).filter_dynamic(StemmingFilter(*language));
    }
    return std::move(chain).build();
}

}  // namespace wendex::tokenizer
