// The Snowball stemmer handle over libstemmer.
#include "wendex/tokenizer/stemming_filter.hpp"

#include <climits>
#include <new>
#include <string>

#include <libstemmer.h>

namespace wendex::tokenizer {

SnowballStemmer::SnowballStemmer(Language language) : language_(language) {
    // The language names are libstemmer's algorithm names; every one of them is built into
    // libstemmer for UTF-8, so a null result can only mean that memory ran out.
    const std::string name(language_name(language));
    stemmer_.reset(sb_stemmer_new(name.c_str(), "UTF_8"));
    if (!stemmer_) throw std::bad_alloc();
}

SnowballStemmer& SnowballStemmer::operator=(const SnowballStemmer& other) {
    if (this != &other) *this = SnowballStemmer(other);
    return *this;
}

void SnowballStemmer::Deleter::operator()(sb_stemmer* stemmer) const { sb_stemmer_delete(stemmer); }

void SnowballStemmer::stem(std::string& text) {
    if (text.size() > static_cast<std::size_t>(INT_MAX)) return;
    const sb_symbol* stemmed = sb_stemmer_stem(
        stemmer_.get(), reinterpret_cast<const sb_symbol*>(text.data()), static_cast<int>(text.size()));
    if (stemmed == nullptr) return;
    const int length = sb_stemmer_length(stemmer_.get());
    text.assign(reinterpret_cast<const char*>(stemmed), static_cast<std::size_t>(length));
}

}  // namespace wendex::tokenizer
