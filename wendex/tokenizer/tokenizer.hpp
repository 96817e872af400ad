// The tokenizer interface in its two forms.
//
// Static form (`Tokenizer` concept): a copyable class with a nested type `Stream` (a final
// `TokenStream`) and `Stream token_stream(std::string_view text)`. The stream borrows the text
// and the tokenizer's own `Token`, so a tokenizer serves at most one live stream at a time and
// must outlive it. Filters compose static tokenizers into one object (see text_analyzer.hpp),
// which lets the compiler see through the whole chain.
//
// Boxed form (`BoxableTokenizer`): the same operations behind a virtual table, used when
// tokenizers and filters are combined at run time. `BoxedTokenizer` is a value wrapper that is
// itself a static tokenizer, so a boxed chain can be wrapped by further filters.
//
// Copies are independent: each has its own token buffer and filter state (stop-word sets are
// the one shared, read-only exception). A tokenizer and its copies may be used on different
// threads; one tokenizer is used by one thread at a time.
#pragma once

#include <concepts>
#include <memory>
#include <string_view>
#include <utility>

#include "wendex/tokenizer/token.hpp"

namespace wendex::tokenizer {

template <class T>
concept Tokenizer = std::copy_constructible<T> && requires(T& t, std::string_view text) {
    typename T::Stream;
    requires std::derived_from<typename T::Stream, TokenStream>;
    { t.token_stream(text) } -> std::same_as<typename T::Stream>;
};

class BoxableTokenizer {
public:
    virtual ~BoxableTokenizer() = default;
    virtual BoxedTokenStream box_token_stream(std::string_view text) = 0;
    virtual std::unique_ptr<BoxableTokenizer> box_clone() const = 0;

protected:
    BoxableTokenizer() = default;
    BoxableTokenizer(const BoxableTokenizer&) = default;
    BoxableTokenizer& operator=(const BoxableTokenizer&) = delete;
};

template <Tokenizer T>
class BoxableTokenizerOf final : public BoxableTokenizer {
public:
    explicit BoxableTokenizerOf(T tokenizer) : tokenizer_(std::move(tokenizer)) {}

    BoxedTokenStream box_token_stream(std::string_view text) override {
        // `new S(prvalue)` constructs the stream in place: no move of a stream that points
        // into the tokenizer.
        using S = typename T::Stream;
        return BoxedTokenStream(std::unique_ptr<TokenStream>(new S(tokenizer_.token_stream(text))));
    }
    std::unique_ptr<BoxableTokenizer> box_clone() const override {
        return std::make_unique<BoxableTokenizerOf>(tokenizer_);
    }

private:
    T tokenizer_;
};

// A boxed tokenizer as a value: copying it copies the held tokenizer (`box_clone`).
class BoxedTokenizer {
public:
    using Stream = BoxedTokenStream;

    template <Tokenizer T>
        requires(!std::same_as<std::remove_cvref_t<T>, BoxedTokenizer>)
    explicit BoxedTokenizer(T tokenizer)
        : inner_(std::make_unique<BoxableTokenizerOf<T>>(std::move(tokenizer))) {}
    explicit BoxedTokenizer(std::unique_ptr<BoxableTokenizer> inner) : inner_(std::move(inner)) {}

    BoxedTokenizer(const BoxedTokenizer& other) : inner_(other.inner_->box_clone()) {}
    BoxedTokenizer& operator=(const BoxedTokenizer& other) {
        if (this != &other) inner_ = other.inner_->box_clone();
        return *this;
    }
    BoxedTokenizer(BoxedTokenizer&&) noexcept = default;
    BoxedTokenizer& operator=(BoxedTokenizer&&) noexcept = default;

    Stream token_stream(std::string_view text) { return inner_->box_token_stream(text); }

private:
    std::unique_ptr<BoxableTokenizer> inner_;
};

}  // namespace wendex::tokenizer
