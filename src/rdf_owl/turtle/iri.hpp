// IRI syntax of the semantic layer: the absolute-IRI test (RFC 3987 "absolute-IRI" plus an
// optional fragment, i.e. the IRI production) and reference resolution (RFC 3986 section 5.2,
// applied to IRI texts byte for byte, so non-ASCII characters pass through unchanged).
//
// Pure functions over texts; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vetchdb::rdf_iri {

// Decodes the UTF-8 character at s[i] and advances i past it; nullopt (i unchanged) when the
// bytes there are not well-formed UTF-8 (cut short, overlong, surrogate, above U+10FFFF).
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i);

// True when `text` is an IRI with a scheme: scheme ":" ihier-part ["?" iquery] ["#" ifragment].
// Characters are checked against the grammar's classes (iunreserved, ucschar, iprivate in the
// query, pct-encoded with two hex digits, sub-delims); an authority must have a bracketed or
// bracket-free host and a port of digits. `text` must be valid UTF-8 to pass.
bool is_absolute_iri(std::string_view text);

// The reason `text` is not an absolute IRI, for messages; empty when it is one.
std::string absolute_iri_error(std::string_view text);

// True when `ref` starts with a scheme (ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":").
bool has_scheme(std::string_view ref);

// Resolves the reference `ref` against the absolute `base` (strict parser: a reference with a
// scheme is taken as absolute), removing dot segments.
std::string resolve(std::string_view base, std::string_view ref);

}  // namespace vetchdb::rdf_iri
