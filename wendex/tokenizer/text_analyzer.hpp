// Text analyzers: a tokenizer followed by a chain of token filters, boxed into one value.
//
// Build one with `TextAnalyzer::builder(tokenizer)` and add filters in order; the first added
// filter is the first to see the tokenizer's tokens:
//
//   TextAnalyzer a = TextAnalyzer::builder(SimpleTokenizer{})
//                        .filter(LongTokenFilter(40))
//                        .filter(LowercaseFilter{})
//                        .build();
//
// `filter` fixes the chain's types when the program is built (one composite object, calls
// between the steps resolved statically); `filter_dynamic` boxes the chain so far and wraps
// the boxed tokenizer, for chains chosen at run time. Both behave alike token for token.
//
// An analyzer serves one stream at a time, and the stream borrows the analyzer: the analyzer
// must outlive it and must not start another stream meanwhile. Copies are independent (their own
// buffers and stemmers; stop-word sets are shared read-only), so take one copy per thread.
#pragma once

#include <string_view>
#include <type_traits>
#include <utility>

#include "wendex/tokenizer/tokenizer.hpp"

namespace wendex::tokenizer {

template <Tokenizer T>
class TextAnalyzerBuilder;

class TextAnalyzer {
public:
    using Stream = BoxedTokenStream;

    // Boxes a tokenizer (or a whole static chain) into an analyzer.
    template <Tokenizer T>
        requires(!std::same_as<std::remove_cvref_t<T>, TextAnalyzer>)
    explicit TextAnalyzer(T tokenizer) : tokenizer_(BoxedTokenizer(std::move(tokenizer))) {}
    explicit TextAnalyzer(BoxedTokenizer tokenizer) : tokenizer_(std::move(tokenizer)) {}

    template <Tokenizer T>
    static TextAnalyzerBuilder<T> builder(T tokenizer);

    Stream token_stream(std::string_view text) { return tokenizer_.token_stream(text); }

private:
    BoxedTokenizer tokenizer_;
};

template <Tokenizer T>
class TextAnalyzerBuilder {
public:
    explicit TextAnalyzerBuilder(T tokenizer) : tokenizer_(std::move(tokenizer)) {}

    // Appends a filter whose type becomes part of the chain's type.
    template <class F>
    auto filter(const F& token_filter) && {
        using Next = decltype(token_filter.transform(std::move(tokenizer_)));
        return TextAnalyzerBuilder<Next>(token_filter.transform(std::move(tokenizer_)));
    }

    // Appends a filter at run time: the chain so far is boxed, wrapped, and boxed again.
    template <class F>
    TextAnalyzerBuilder<BoxedTokenizer> filter_dynamic(const F& token_filter) && {
        BoxedTokenizer boxed(std::move(tokenizer_));
        return TextAnalyzerBuilder<BoxedTokenizer>(BoxedTokenizer(token_filter.transform(std::move(boxed))));
    }

    // Boxes the chain so far without adding a filter.
    TextAnalyzerBuilder<BoxedTokenizer> dynamic() && {
        return TextAnalyzerBuilder<BoxedTokenizer>(BoxedTokenizer(std::move(tokenizer_)));
    }

    TextAnalyzer build() && {
        if constexpr (std::same_as<T, BoxedTokenizer>) {
            return TextAnalyzer(std::move(tokenizer_));
        } else {
            return TextAnalyzer(BoxedTokenizer(std::move(tokenizer_)));
        }
    }

private:
    T tokenizer_;
};

template <Tokenizer T>
TextAnalyzerBuilder<T> TextAnalyzer::builder(T tokenizer) {
    return TextAnalyzerBuilder<T>(std::move(tokenizer));
}

}  // namespace wendex::tokenizer
