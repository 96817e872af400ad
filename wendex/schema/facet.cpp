// Reading and writing the text form of facets.
#include "wendex/schema/facet.hpp"

#include <fmt/format.h>

namespace wendex {

std::string FacetTextError::to_string() const {
    return fmt::format("Failed to parse the facet string: '{}'", text);
}

base::Result<Facet, FacetTextError> Facet::from_text(std::string_view text) {
    if (text.empty() || text.front() != '/') return base::fail(FacetTextError{std::string(text)});
    std::string out;
    out.reserve(text.size());
    // Bytes are scanned one at a time: '/' and '\' are ASCII and never occur inside a multi-byte
    // UTF-8 sequence, and an escaped multi-byte character keeps its continuation bytes in the
    // chunk because only the first byte clears the escaped state.
    bool escaped = false;
    std::size_t chunk_start = 1;
    for (std::size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (escaped) {
            escaped = false;
            continue;
        }
        if (c == '/') {
            out.append(text.substr(chunk_start, i - chunk_start));
            out.push_back('\0');
            chunk_start = i + 1;
        } else if (c == '\\') {
            out.append(text.substr(chunk_start, i - chunk_start));
            escaped = true;
            chunk_start = i + 1;
        }
    }
    out.append(text.substr(chunk_start));
    return Facet(std::move(out));
}

std::string facet_encoded_to_text(std::string_view encoded) {
    std::string out;
    out.reserve(encoded.size() + 1);
    out.push_back('/');
    for (const char c : encoded) {
        if (c == '\0') {
            out.push_back('/');
        } else if (c == '/' || c == '\\') {
            out.append("\\/");
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string Facet::to_text() const { return facet_encoded_to_text(encoded_); }

}  // namespace wendex
