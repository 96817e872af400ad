// Names of the analysis languages.
#include "wendex/tokenizer/language.hpp"

namespace wendex::tokenizer {

// Maps each language to its lower-case name and back. The switch holds the only copy of the names,
// and parse_language searches it by way of kAllLanguages, so a new language needs an enumerator, a
// case here and an entry in that array before its name can be parsed.
std::string_view language_name(Language language) {
    switch (language) {
        case Language::Arabic: return "arabic";
        case Language::Danish: return "danish";
        case Language::Dutch: return "dutch";
        case Language::English: return "english";
        case Language::Finnish: return "finnish";
        case Language::French: return "french";
        case Language::German: return "german";
        case Language::Greek: return "greek";
        case Language::Hungarian: return "hungarian";
        case Language::Italian: return "italian";
        case Language::Norwegian: return "norwegian";
        case Language::Portuguese: return "portuguese";
        case Language::Romanian: return "romanian";
        case Language::Russian: return "russian";
        case Language::Spanish: return "spanish";
        case Language::Swedish: return "swedish";
        case Language::Tamil: return "tamil";
        case Language::Turkish: return "turkish";
    }
    // Reached only by a value that matches no enumerator, such as one cast from an integer.
    return {};
}

std::optional<Language> parse_language(std::string_view name) {
    for (Language language : kAllLanguages) {
        // No listed language has an empty name, so an empty text finds nothing.
        if (language_name(language) == name) return language;
    }
    return std::nullopt;
}

}  // namespace wendex::tokenizer
