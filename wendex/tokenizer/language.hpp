// The languages of the stemming and stop-word filters, and their lower-case names.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace wendex::tokenizer {

// Every language has a Snowball stemming algorithm; thirteen have a stop-word list
// (all but arabic, greek, romanian, tamil and turkish).
enum class Language : std::uint8_t {
    Arabic,
    Danish,
    Dutch,
    English,
    Finnish,
    French,
    German,
    Greek,
    Hungarian,
    Italian,
    Norwegian,
    Portuguese,
    Romanian,
    Russian,
    Spanish,
    Swedish,
    Tamil,
    Turkish,
};

inline constexpr std::array<Language, 18> kAllLanguages = {
    Language::Arabic,    Language::Danish,     Language::Dutch,    Language::English,
    Language::Finnish,   Language::French,     Language::German,   Language::Greek,
    Language::Hungarian, Language::Italian,    Language::Norwegian, Language::Portuguese,
    Language::Romanian,  Language::Russian,    Language::Spanish,  Language::Swedish,
    Language::Tamil,     Language::Turkish,
};

// The lower-case name ("english"); it is also the name of the language's Snowball algorithm.
std::string_view language_name(Language language);

// The language of a lower-case name, compared byte for byte; nothing for any other text.
std::optional<Language> parse_language(std::string_view name);

}  // namespace wendex::tokenizer
