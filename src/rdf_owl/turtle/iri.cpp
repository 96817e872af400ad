/*
 * Checks whether a text is an absolute IRI, resolves references against a base and decodes UTF-8.
 * Both the check and the resolution start from split(), which cuts the text into views of the
 * caller's string; the check then tests each component against its own character set, while
 * resolve() recombines components and normalises the path. resolve() does not validate, so a
 * caller that needs a valid result must check it separately. The functions share no mutable state.
 */
#include "rdf_owl/turtle/iri.hpp"

#include <cstdint>
#include <optional>

namespace vetchdb::rdf_iri {
namespace {

// Plain ASCII ranges, since the <cctype> functions depend on the locale and are undefined for
// negative char values.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_unreserved_ascii(char c) {
    return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool is_sub_delim(char c) {
    switch (c) {
        case '!': case '$': case '&': case '\'': case '(': case ')':
        case '*': case '+': case ',': case ';': case '=':
            return true;
        default:
            return false;
    }
}

// The gaps are deliberate: they leave out surrogates, private-use areas, the noncharacters U+FDD0
// to U+FDEF and the last two code points of each plane.
bool is_ucschar(char32_t c) {
    return (c >= 0xA0 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFEF) ||
           (c >= 0x10000 && c <= 0x1FFFD) || (c >= 0x20000 && c <= 0x2FFFD) || (c >= 0x30000 && c <= 0x3FFFD) ||
           (c >= 0x40000 && c <= 0x4FFFD) || (c >= 0x50000 && c <= 0x5FFFD) || (c >= 0x60000 && c <= 0x6FFFD) ||
           (c >= 0x70000 && c <= 0x7FFFD) || (c >= 0x80000 && c <= 0x8FFFD) || (c >= 0x90000 && c <= 0x9FFFD) ||
           (c >= 0xA0000 && c <= 0xAFFFD) || (c >= 0xB0000 && c <= 0xBFFFD) || (c >= 0xC0000 && c <= 0xCFFFD) ||
           (c >= 0xD0000 && c <= 0xDFFFD) || (c >= 0xE1000 && c <= 0xEFFFD);
}
bool is_iprivate(char32_t c) {
    return (c >= 0xE000 && c <= 0xF8FF) || (c >= 0xF0000 && c <= 0xFFFFD) || (c >= 0x100000 && c <= 0x10FFFD);
}

// Checks that s holds only characters of ipchar plus `extra` ASCII characters; `allow_private`
// admits iprivate (the query only). Returns an error text or empty.
std::string check_chars(std::string_view s, std::string_view extra, bool allow_private, std::string_view part) {
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c == '%') {
            // Two more characters must follow the percent sign: `%41` passes, while `%4` at the
            // end of the text fails the length test before anything past the end is read.
            if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) {
                return "invalid percent-encoding in " + std::string(part);
            }
            i += 3;
            continue;
        }
        // char may be signed, so the cast is needed to send bytes from 0x80 up to the UTF-8
        // branch.
        if (static_cast<unsigned char>(c) < 0x80) {
            // `:` and `@` pass in every component; `/` and `?` pass only where the caller lists
            // them in `extra`.
            if (is_unreserved_ascii(c) || is_sub_delim(c) || c == ':' || c == '@' || extra.find(c) != std::string_view::npos) {
                ++i;
                continue;
            }
            return "invalid character in " + std::string(part);
        }
        // Moves i past the whole sequence itself, so this branch has no increment of its own.
        const auto cp = next_code_point(s, i);
        if (!cp) return "invalid UTF-8 in " + std::string(part);
        if (!is_ucschar(*cp) && !(allow_private && is_iprivate(*cp))) return "invalid character in " + std::string(part);
    }
    return {};
}

std::size_t scheme_length(std::string_view s) {
    if (s.empty() || !is_alpha(s[0])) return 0;
    std::size_t i = 1;
    while (i < s.size() && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
    return i < s.size() && s[i] == ':' ? i : 0;
}

std::string check_authority(std::string_view a) {
    const auto at = a.rfind('@');
    if (at != std::string_view::npos) {
        if (auto e = check_chars(a.substr(0, at), "", false, "userinfo"); !e.empty()) return e;
        a.remove_prefix(at + 1);
    }
    std::string_view host = a, port;
    // Bracketed literals are handled first because they contain colons themselves; the port is
    // looked for only after the closing bracket.
    if (!a.empty() && a[0] == '[') {
        const auto close = a.find(']');
        if (close == std::string_view::npos) return "unterminated IP literal";
        for (const char c : a.substr(1, close - 1)) {
            if (!(is_hex(c) || c == ':' || c == '.' || is_unreserved_ascii(c) || is_sub_delim(c))) {
                return "invalid IP literal";
            }
        }
        if (close == 1) return "empty IP literal";
        host = a.substr(0, close + 1);
        const auto rest = a.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return "invalid character after IP literal";
            port = rest.substr(1);
        }
    } else {
        const auto colon = a.rfind(':');
        if (colon != std::string_view::npos) {
            host = a.substr(0, colon);
            port = a.substr(colon + 1);
        }
        std::size_t i = 0;
        while (i < host.size()) {
            // check_chars() would let a colon through, so it is refused here: `a:b:80` splits at
            // the last colon and leaves the host `a:b`.
            if (host[i] == ':' || host[i] == '@') return "invalid character in host";
            ++i;
        }
        if (auto e = check_chars(host, "", false, "host"); !e.empty()) return e;
    }
    // An empty port, as in `host:`, passes because the loop has nothing to test.
    for (const char c : port) {
        if (!is_digit(c)) return "invalid port";
    }
    return {};
}

// Splits a reference into its five components (RFC 3986 appendix B).
struct Parts {
    // An absent component differs from an empty one: `a?` has an empty query and `a` has none, and
    // resolve() keeps that difference in its output. The views are valid only as long as the text
    // that was split.
    std::optional<std::string_view> scheme, authority, query, fragment;
    std::string_view path;
};

Parts split(std::string_view s) {
    Parts p;
    if (const auto n = scheme_length(s); n > 0) {
        p.scheme = s.substr(0, n);
        s.remove_prefix(n + 1);
    }
    // The fragment is cut off before the query because it may contain `?`: `a#b?c` has the
    // fragment `b?c` and no query.
    if (const auto h = s.find('#'); h != std::string_view::npos) {
        p.fragment = s.substr(h + 1);
        s = s.substr(0, h);
    }
    if (const auto q = s.find('?'); q != std::string_view::npos) {
        p.query = s.substr(q + 1);
        s = s.substr(0, q);
    }
    if (s.starts_with("//")) {
        s.remove_prefix(2);
        const auto slash = s.find('/');
        // Without a slash the count is npos, so the authority takes all the remaining text and the
        // path becomes empty.
        p.authority = s.substr(0, slash);
        s = slash == std::string_view::npos ? std::string_view{} : s.substr(slash);
    }
    p.path = s;
    return p;
}

// Consumes the input from the front and builds the result in `out`. For `/a/b/../c` it copies `/a`
// and `/b`, drops `/b` again at `/../`, then copies `/c`, giving `/a/c`.
std::string remove_dot_segments(std::string_view in) {
    std::string out;
    while (!in.empty()) {
        if (in.starts_with("../")) {
            in.remove_prefix(3);
        } else if (in.starts_with("./")) {
            in.remove_prefix(2);
        } else if (in.starts_with("/./")) {
            // Removes two of the three characters, so the remaining slash starts the next segment.
            in.remove_prefix(2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.starts_with("/../") || in == "/..") {
            in = in.size() == 3 ? std::string_view("/") : in.substr(3);
            // Drops the last segment together with its slash. With nothing left to drop, `out`
            // stays empty, so `/../a` becomes `/a` and never climbs above the root.
            const auto last = out.rfind('/');
            out.erase(last == std::string::npos ? 0 : last);
        } else if (in == "." || in == "..") {
            in = {};
        } else {
            // The search skips a leading slash, so a segment carries its own slash and stops
            // before the next; each pass therefore removes at least one character.
            const auto next = in.find('/', in[0] == '/' ? 1 : 0);
            const auto seg = in.substr(0, next);
            out.append(seg);
            in.remove_prefix(seg.size());
        }
    }
    return out;
}

}  // namespace

// Decodes the code point at i, which must be less than s.size(). i moves on only on success; after
// nullopt it still points at the bad sequence.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len;
    char32_t cp;
    if (b0 < 0x80) { ++i; return b0; }
    if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; }
    else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; }
    else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; }
    else return std::nullopt;
    if (i + len > s.size()) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Smallest value allowed for each sequence length, which refuses overlong forms: the bytes C0
    // AF decode to 0x2F, below the 0x80 required of two bytes.
    static constexpr char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    i += len;
    return cp;
}

// Tests the form only, so a prefixed name such as `ex:Dog` also counts as having a scheme.
bool has_scheme(std::string_view ref) { return scheme_length(ref) > 0; }

// Returns the first problem found, or an empty string for a valid IRI. Components are checked from
// left to right.
std::string absolute_iri_error(std::string_view text) {
    const auto n = scheme_length(text);
    if (n == 0) return "missing scheme";
    const Parts p = split(text);
    if (p.authority) {
        if (auto e = check_authority(*p.authority); !e.empty()) return e;
    } else if (p.path.starts_with("//")) {
        return "invalid path";
    }
    if (auto e = check_chars(p.path, "/", false, "path"); !e.empty()) return e;
    if (p.query) {
        if (auto e = check_chars(*p.query, "/?", true, "query"); !e.empty()) return e;
    }
    if (p.fragment) {
        // A second `#` is refused here, since split() cuts at the first one and `#` is not in the
        // permitted set.
        if (auto e = check_chars(*p.fragment, "/?", false, "fragment"); !e.empty()) return e;
    }
    return {};
}

bool is_absolute_iri(std::string_view text) { return absolute_iri_error(text).empty(); }

std::string resolve(std::string_view base, std::string_view ref) {
    const Parts r = split(ref);
    const Parts b = split(base);
    std::string scheme, authority, path, query;
    bool has_authority = false, has_query = false;
    // A reference with a scheme stands alone, even when the scheme equals the base's; only its
    // path is normalised.
    if (r.scheme) {
        scheme = *r.scheme;
        has_authority = r.authority.has_value();
        if (has_authority) authority = *r.authority;
        path = remove_dot_segments(r.path);
        has_query = r.query.has_value();
        if (has_query) query = *r.query;
    } else {
        if (b.scheme) scheme = *b.scheme;
        if (r.authority) {
            has_authority = true;
            authority = *r.authority;
            path = remove_dot_segments(r.path);
            has_query = r.query.has_value();
            if (has_query) query = *r.query;
        } else {
            has_authority = b.authority.has_value();
            if (has_authority) authority = *b.authority;
            if (r.path.empty()) {
                path = b.path;
                has_query = r.query.has_value() || b.query.has_value();
                if (r.query) query = *r.query;
                else if (b.query) query = *b.query;
            } else {
                if (r.path[0] == '/') {
                    path = remove_dot_segments(r.path);
                } else {
                    std::string merged;
                    if (b.authority && b.path.empty()) {
                        merged = "/";
                    } else {
                        const auto slash = b.path.rfind('/');
                        // A base path without a slash contributes nothing, so `b` on `urn:a` gives
                        // `urn:b`.
                        if (slash != std::string_view::npos) merged = b.path.substr(0, slash + 1);
                    }
                    merged.append(r.path);
                    path = remove_dot_segments(merged);
                }
                has_query = r.query.has_value();
                if (has_query) query = *r.query;
            }
        }
    }
    std::string out = scheme;
    // Written in every case, so the base must have a scheme whenever the reference has none.
    out.push_back(':');
    if (has_authority) {
        out.append("//");
        out.append(authority);
    }
    out.append(path);
    if (has_query) {
        out.push_back('?');
        out.append(query);
    }
    if (r.fragment) {
        out.push_back('#');
        out.append(*r.fragment);
    }
    return out;
}

}  // namespace vetchdb::rdf_iri
