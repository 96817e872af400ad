// Facets: hierarchical paths such as /electronics/phones/android, held in their encoded form
// (the segments, unescaped, joined by the byte 0x00; the root facet is the empty string).
//
// Text form: each segment is introduced by "/". Reading: a backslash escapes the next character
// (and is dropped; a trailing one is simply dropped). Writing: a "/" or a "\" inside a segment is
// written as the two characters "\/" — so a segment holding a backslash does not read back to
// itself; that asymmetry is part of the format.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace wendex {

// The text that failed to read: "Failed to parse the facet string: '<text>'".
struct FacetTextError {
    std::string text;
    std::string to_string() const;
};

class Facet {
public:
    // The root facet.
    Facet() = default;
    // Wraps an already encoded path (segments joined by 0x00); nothing is checked.
    static Facet from_encoded(std::string encoded) { return Facet(std::move(encoded)); }
    static base::Result<Facet, FacetTextError> from_text(std::string_view text);

    const std::string& encoded() const { return encoded_; }
    bool is_root() const { return encoded_.empty(); }
    // The text form ("/a/b"; the root facet is "/").
    std::string to_text() const;

    friend bool operator==(const Facet&, const Facet&) = default;

private:
    explicit Facet(std::string encoded) : encoded_(std::move(encoded)) {}
    std::string encoded_;
};

// The text form of an encoded path (what Facet::to_text gives).
std::string facet_encoded_to_text(std::string_view encoded);

}  // namespace wendex
