#include "rdf_owl/turtle/turtle_document.hpp"

#include <serd/serd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/thread.hpp"
#include "rdf_owl/turtle/iri.hpp"
#include "rdf_owl/turtle/turtle_chars.hpp"

namespace vetchdb::importer {
namespace {

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Calls fn(line) for each line of `text` with its leading white space removed (a CR before the
// LF belongs to the line end); stops when fn returns true and reports whether it did.
template <class Fn>
bool any_trimmed_line(std::string_view text, Fn&& fn) {
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::size_t k = 0;
        while (k < line.size() && (line[k] == ' ' || line[k] == '\t' || line[k] == '\r' || line[k] == '\f' ||
                                   line[k] == '\v')) {
            ++k;
        }
        if (fn(line.substr(k))) return true;
        start = end + 1;
    }
    return false;
}

bool declares_default_prefix(std::string_view text) {
    return any_trimmed_line(text, [](std::string_view line) {
        return line.starts_with("@prefix :") || ascii_lower(line.substr(0, 8)) == "prefix :";
    });
}

bool declares_base(std::string_view text) {
    return any_trimmed_line(text, [](std::string_view line) {
        return line.starts_with("@base") || ascii_lower(line.substr(0, 5)) == "base ";
    });
}

// White space in the Unicode sense (the White_Space property).
bool contains_white_space(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            if (b == ' ' || (b >= 0x09 && b <= 0x0D)) return true;
            ++i;
            continue;
        }
        const auto decoded = rdf_iri::next_code_point(s, i);
        if (!decoded) {
            ++i;
            continue;
        }
        const char32_t cp = *decoded;
        if (cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
            cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000) {
            return true;
        }
    }
    return false;
}

bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

// True when some "<...>" of the text (comments and literals included) is a relative reference.
bool uses_relative_reference(std::string_view text) {
    std::size_t from = 0;
    for (;;) {
        const auto open = text.find('<', from);
        if (open == std::string_view::npos) return false;
        const auto close = text.find('>', open + 1);
        if (close == std::string_view::npos) return false;
        const auto inner = text.substr(open + 1, close - open - 1);
        const auto colon = inner.find(':');
        bool absolute = colon != std::string_view::npos && colon > 0;
        for (std::size_t k = 0; absolute && k < colon; ++k) absolute = is_scheme_char(inner[k]);
        if (!absolute && !contains_white_space(inner)) return true;
        from = close + 1;
    }
}

// Deepest nesting of '[' and '(' accepted: serd's parser recurses per level, and the caller's
// thread (a Python interpreter's) may have a small stack.
constexpr std::size_t kMaxNesting = 256;

// State of one parse, reached from serd's callbacks through the handle.
struct ParseState {
    std::string_view text;
    std::size_t page = 1;       // bytes handed over per read (see run_parse)
    std::size_t pos = 0;        // bytes handed to serd so far
    bool at_end = false;        // the last read found the end (or a NUL byte)
    bool hit_nul = false;
    std::string base;
    std::map<std::string, std::string, std::less<>> prefixes;
    // The entry of the prefix expanded last (entries are never erased; a later declaration of
    // the same name replaces the namespace in place).
    const std::pair<const std::string, std::string>* last_prefix = nullptr;
    TripleSink* sink = nullptr;  // none: the text is only checked
    // Room for the texts of one statement's terms that are not in serd's buffers: the subject,
    // predicate and object IRIs, and the object's datatype.
    std::string scratch[4];
    // Nesting guard (serd recurses once per level of '[' and '('): the lexical state of the
    // byte about to be handed over, and the open brackets outside IRIs, strings and comments.
    enum class Lex : std::uint8_t { Plain, Iri, Comment, Short, Long } lex = Lex::Plain;
    char quote = 0;
    std::size_t depth = 0;
    bool escape_next = false;
    std::size_t skip = 0;  // bytes of a long-string delimiter still to hand over unexamined
    // A byte not in the text went over before the byte at pos, which goes next without another
    // look: a blank before the dot that ends a statement after a bare integer (see
    // ends_bare_integer), or the mark of a prefix label (see kPrefixMark).
    bool inserted = false;
    // The mark of a blank-node label (kLabelMark) goes over before the byte at this offset.
    std::size_t label_mark_at = std::string_view::npos;
    // First failure: its message and the byte offset it refers to.
    std::optional<std::string> error;
    std::size_t error_offset = 0;

    // The byte serd is looking at: the one read last, or the end.
    std::size_t offset() const { return at_end || pos == 0 ? pos : pos - 1; }
    void fail(std::string message) {
        if (!error) {
            error = std::move(message);
            error_offset = offset();
        }
    }
};

// ---- Names serd would read wrongly ----
//
// serd reads a labelled blank node "bN..." (a digit after the b) as "BN..." so that it cannot
// meet the identifiers "bN" it makes for anonymous blank nodes; a document that also labels one
// "BN..." it refuses ("found both `b' and `B' blank IDs, prefix required") or, when that label
// came first, takes the two for one node. So every label goes to serd behind kLabelMark, a
// letter that keeps serd's check out of play, and the label serd gives back becomes the
// identifier by label_identifier: distinct labels get distinct identifiers, none of the form of
// serd's own.
constexpr char kLabelMark = 'x';

// The identifier of a blank-node label: "bN..." becomes "BN..." (as serd has always named it),
// and a label of one or more 'B's followed by a digit gets one 'B' more; every other label is
// its own identifier. One-to-one, and never "b" followed by a digit.
std::string label_identifier(std::string_view label) {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (label.size() >= 2 && label[0] == 'b' && digit(label[1])) return "B" + std::string(label.substr(1));
    std::size_t bs = 0;
    while (bs < label.size() && label[bs] == 'B') ++bs;
    if (bs > 0 && bs < label.size() && digit(label[bs])) return "B" + std::string(label);
    return std::string(label);
}

// serd reads a prefixed name in object position with a loop over PN_CHARS_BASE characters that
// fails on the first other non-ASCII character of the prefix label ("invalid character U+00B7
// in name"), where the grammar allows U+00B7, U+0300 to U+036F, U+203F and U+2040 after the
// first character. A '.' after the label's leading run of PN_CHARS_BASE characters ends that
// loop, and serd reads the rest as the grammar says. So the reader hands serd kPrefixMark there,
// before such a character and also before a '.' already there (so that a mark can be told from
// the text), and unmark_prefix takes it out of every prefix label serd gives back.
constexpr char kPrefixMark = '.';

// The code point at t[i] (the byte itself where the text is not UTF-8 there); advances i.
char32_t char_at(std::string_view t, std::size_t& i) {
    if (static_cast<unsigned char>(t[i]) < 0x80) return static_cast<unsigned char>(t[i++]);
    if (const auto cp = rdf_iri::next_code_point(t, i)) return *cp;
    return static_cast<unsigned char>(t[i++]);
}

// Whether the byte t[j] belongs to a name (a prefixed name or a blank-node label) that goes on
// past it: a name character, an escaped one, or any byte of a non-ASCII character.
bool is_name_byte(std::string_view t, std::size_t j) {
    const auto b = static_cast<unsigned char>(t[j]);
    if (b >= 0x80 || (j > 0 && t[j - 1] == '\\')) return true;
    return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_' || b == '-' ||
           b == ':' || b == '%';
}

// Whether a token starts at t[i] (in plain text): no name goes on into it. A run of dots after
// a name belongs to it (a local name may hold dots).
bool starts_token(std::string_view t, std::size_t i) {
    std::size_t j = i;
    while (j > 0 && t[j - 1] == '.') --j;
    return j == 0 || !is_name_byte(t, j - 1);
}

// Whether the "_:" at t[i] begins a blank-node label (its first character is PN_CHARS_U or a
// digit) at the start of a token.
bool starts_blank_label(std::string_view t, std::size_t i) {
    if (i + 2 >= t.size() || t[i + 1] != ':') return false;
    std::size_t k = i + 2;
    const char32_t first = char_at(t, k);
    return (turtle_chars::is_pn_chars_u(first) || turtle_chars::is_digit(first)) && starts_token(t, i);
}

// Whether kPrefixMark goes before t[i]: a '.' or a non-ASCII character of PN_CHARS outside
// PN_CHARS_BASE, right after the leading run of PN_CHARS_BASE characters of a token that is a
// prefix label (it goes on over PN_CHARS and '.' to a ':', not after a '.').
bool needs_prefix_mark(std::string_view t, std::size_t i) {
    std::size_t k = i;
    const char32_t here = char_at(t, k);
    if (here != '.' && (here < 0x80 || !turtle_chars::is_pn_chars_extra(here))) return false;
    std::size_t start = i;
    while (start > 0) {
        std::size_t lead = start - 1;
        while (lead > 0 && (static_cast<unsigned char>(t[lead]) & 0xC0) == 0x80) --lead;
        std::size_t after = lead;
        const char32_t c = char_at(t, after);
        if (after != start || !turtle_chars::is_pn_chars_base(c)) break;
        start = lead;
    }
    if (start == i || !starts_token(t, start)) return false;
    char32_t last = here;
    while (k < t.size()) {
        const char32_t c = char_at(t, k);
        if (c == ':') return last != '.';
        if (c != '.' && !turtle_chars::is_pn_chars(c)) return false;
        last = c;
    }
    return false;
}

// A prefix label as the document wrote it, from the one serd read (see kPrefixMark); a view of
// `name` or of `buf`.
std::string_view unmark_prefix(std::string_view name, std::string& buf) {
    std::size_t i = 0;
    while (i < name.size()) {
        std::size_t next = i;
        if (!turtle_chars::is_pn_chars_base(char_at(name, next))) break;
        i = next;
    }
    if (i == 0 || i >= name.size() || name[i] != kPrefixMark) return name;
    buf.assign(name.substr(0, i)).append(name.substr(i + 1));
    return buf;
}

std::string_view node_text(const SerdNode* n) {
    return {reinterpret_cast<const char*>(n->buf), n->n_bytes};
}

// An IRI node's absolute text into `out`: relative references are resolved against the current
// base, prefixed names expanded with the current prefix map (both written to `scratch`, which
// `out` then views; an absolute IRI is viewed where serd holds it). False after recording an error.
bool expand_iri_into(ParseState& st, const SerdNode* n, std::string& scratch, std::string_view& out) {
    const auto text = node_text(n);
    if (n->type == SERD_URI) {
        if (rdf_iri::has_scheme(text)) {
            out = text;
        } else {
            scratch = rdf_iri::resolve(st.base, text);
            out = scratch;
        }
        return true;
    }
    if (n->type == SERD_CURIE) {
        const auto colon = text.find(':');
        std::string unmarked;
        const auto name = unmark_prefix(text.substr(0, colon), unmarked);
        if (st.last_prefix == nullptr || st.last_prefix->first != name) {
            const auto it = st.prefixes.find(name);
            st.last_prefix = it == st.prefixes.end() ? nullptr : &*it;
        }
        if (colon == std::string_view::npos || st.last_prefix == nullptr) {
            // serd hands over a statement once it is complete; the error points back at the
            // last use of the prefix before that place, the name's own start.
            st.fail(fmt::format("undefined namespace prefix `{}:`", name));
            const auto used = st.text.substr(0, st.pos).rfind(std::string(name) + ":");
            if (used != std::string_view::npos) st.error_offset = used;
            return false;
        }
        const auto local = text.substr(colon + 1);
        scratch.assign(st.last_prefix->second).append(local);
        out = scratch;
        return true;
    }
    st.fail("unexpected node type");
    return false;
}

std::optional<std::string> expand_iri(ParseState& st, const SerdNode* n) {
    std::string scratch;
    std::string_view iri;
    if (!expand_iri_into(st, n, scratch, iri)) return std::nullopt;
    return std::string(iri);
}

// The term of a node as views (into serd's buffers or the scratch texts). False after recording
// an error.
bool view_term(ParseState& st, const SerdNode* n, const SerdNode* datatype, const SerdNode* lang, std::string& scratch,
               std::string& datatype_scratch, TermView& t) {
    switch (n->type) {
        case SERD_BLANK: {
            t.kind = Term::Kind::Blank;
            const std::string_view id = node_text(n);
            if (!id.empty() && id[0] == kLabelMark) {
                scratch = label_identifier(id.substr(1));
                t.value = scratch;
            } else {
                t.value = id;  // an anonymous blank node's, which serd made
            }
            return true;
        }
        case SERD_LITERAL:
            t.kind = Term::Kind::Literal;
            t.value = node_text(n);
            if (datatype != nullptr && datatype->type != SERD_NOTHING &&
                !expand_iri_into(st, datatype, datatype_scratch, t.datatype)) {
                return false;
            }
            if (lang != nullptr && lang->type != SERD_NOTHING) t.language = node_text(lang);
            return true;
        default:
            t.kind = Term::Kind::Iri;
            return expand_iri_into(st, n, scratch, t.value);
    }
}

// serd decodes a \u or \U escape of a surrogate code point (U+D800 to U+DFFF), one half of a
// UTF-16 pair included, into the bytes ED A0..BF xx, which are not UTF-8: a term holding them
// could be neither stored nor written out. The text itself is UTF-8, so only an escape makes them.
bool holds_surrogate(std::string_view s) {
    for (std::size_t i = s.find('\xED'); i != std::string_view::npos; i = s.find('\xED', i + 1)) {
        if (i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xE0) == 0xA0) return true;
    }
    return false;
}

// Fails the parse at the last escape before the statement's end that names a surrogate (or at
// the statement's end when none is found there).
void fail_on_surrogate(ParseState& st) {
    if (st.error) return;
    st.fail("a \\u or \\U escape names a surrogate code point (U+D800 to U+DFFF), which is not a character");
    const std::string_view read = st.text.substr(0, st.pos);
    for (std::size_t i = read.rfind('\\'); i != std::string_view::npos; i = i == 0 ? i - 1 : read.rfind('\\', i - 1)) {
        const char kind = i + 1 < read.size() ? read[i + 1] : 0;
        const std::size_t digits = kind == 'u' ? 4 : kind == 'U' ? 8 : 0;
        if (digits == 0 || i + 2 + digits > read.size()) continue;
        const char* first = read.data() + i + 2;
        std::uint32_t cp = 0;
        const auto parsed = std::from_chars(first, first + digits, cp, 16);
        if (parsed.ptr == first + digits && cp >= 0xD800 && cp <= 0xDFFF) {
            st.error_offset = i;
            return;
        }
    }
}

// Follows the lexical state across the byte at st.pos (not yet handed over) and fails the parse
// when the bracket nesting passes kMaxNesting (false: the error is recorded).
bool nesting_ok(ParseState& st) {
    const std::string_view t = st.text;
    const std::size_t i = st.pos;
    const char c = t[i];
    using Lex = ParseState::Lex;
    switch (st.lex) {
        case Lex::Iri:
            if (c == '>') st.lex = Lex::Plain;
            return true;
        case Lex::Comment:
            if (c == '\n' || c == '\r') st.lex = Lex::Plain;
            return true;
        case Lex::Short:
        case Lex::Long:
            // The byte after a backslash is escaped, a second backslash too (so "\\" ends at
            // its quote).
            if (st.escape_next) {
                st.escape_next = false;
                return true;
            }
            if (c == '\\') {
                st.escape_next = true;
                return true;
            }
            if (c == st.quote) {
                if (st.lex == Lex::Short) {
                    st.lex = Lex::Plain;
                } else {
                    // A run of three or more quotes ends the string with its last three.
                    std::size_t run = 1;
                    while (i + run < t.size() && t[i + run] == c) ++run;
                    if (run >= 3) {
                        st.lex = Lex::Plain;
                        st.skip = run - 1;
                    }
                }
            }
            return true;
        case Lex::Plain:
            break;
    }
    if (st.escape_next) {  // a backslash escape of a local name
        st.escape_next = false;
        return true;
    }
    switch (c) {
        case '<': st.lex = Lex::Iri; break;
        case '#': st.lex = Lex::Comment; break;
        case '\\': st.escape_next = true; break;
        case '"':
        case '\'':
            st.quote = c;
            if (i + 2 < t.size() && t[i + 1] == c && t[i + 2] == c) {
                st.lex = Lex::Long;
                st.skip = 2;
            } else {
                st.lex = Lex::Short;
            }
            break;
        case '[':
        case '(':
            if (++st.depth > kMaxNesting) {
                st.fail(fmt::format("blank nodes and collections nested deeper than {} levels", kMaxNesting));
                st.error_offset = i;
                return false;
            }
            break;
        case ']':
        case ')':
            if (st.depth > 0) --st.depth;
            break;
        default:
            break;
    }
    return true;
}

// The bytes that can change the lexical state followed by nesting_ok (a NUL byte too), per state:
// plain text, IRI, comment, a string quoted with '"', a string quoted with '\''. In plain text
// also the bytes at which a mark may go to serd: '_' (a blank-node label) and the lead bytes of
// U+00B7, U+0300 to U+036F, U+203F and U+2040 (a prefix label; '.' is there already).
constexpr std::array<std::array<bool, 256>, 5> kLexStops = [] {
    std::array<std::array<bool, 256>, 5> stops{};
    const auto mark = [&](std::size_t state, std::string_view bytes) {
        stops[state][0] = true;
        for (const char c : bytes) stops[state][static_cast<unsigned char>(c)] = true;
    };
    mark(0, "<#\\\"'[(])._\xC2\xCC\xCD\xE2");
    mark(1, ">");
    mark(2, "\n\r");
    mark(3, "\\\"");
    mark(4, "\\'");
    return stops;
}();

// Whether the dot at `dot` (outside strings, IRIs and comments) follows a bare integer, an
// optional sign and digits that begin after white space, ',', ';', '(', '[' or '>', and no digit
// or exponent follows it: the dot then ends the statement. serd reads such an integer without
// its datatype (as a plain literal), but reads it right when a blank separates the dot, so the
// reader hands one over.
bool ends_bare_integer(std::string_view text, std::size_t dot) {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (dot + 1 < text.size()) {
        const char next = text[dot + 1];
        if (digit(next) || next == 'e' || next == 'E') return false;
    }
    std::size_t start = dot;
    while (start > 0 && digit(text[start - 1])) --start;
    if (start == dot) return false;
    if (start > 0 && (text[start - 1] == '+' || text[start - 1] == '-')) --start;
    if (start == 0) return true;
    switch (text[start - 1]) {
        case ' ': case '\t': case '\n': case '\r': case ',': case ';': case '(': case '[': case '>':
            return true;
        default:
            return false;
    }
}

// The stop table of the current lexical state.
const std::array<bool, 256>& lex_stops(const ParseState& st) {
    using Lex = ParseState::Lex;
    switch (st.lex) {
        case Lex::Plain: return kLexStops[0];
        case Lex::Iri: return kLexStops[1];
        case Lex::Comment: return kLexStops[2];
        case Lex::Short:
        case Lex::Long: return kLexStops[st.quote == '"' ? 3 : 4];
    }
    return kLexStops[0];
}

extern "C" {

size_t on_read(void* buf, size_t /*size*/, size_t /*nmemb*/, void* stream) {
    auto& st = *static_cast<ParseState*>(stream);
    auto* out = static_cast<char*>(buf);
    // A read shorter than the page is the end for serd: only the text's end, a NUL byte or a
    // nesting failure gives one. A blank handed over before a dot counts toward the page.
    std::size_t n = 0;
    while (st.pos < st.text.size() && n < st.page) {
        if (st.pos == st.label_mark_at) {
            out[n++] = kLabelMark;
            st.label_mark_at = std::string_view::npos;
            continue;
        }
        if (st.skip == 0 && !st.escape_next && !st.inserted) {
            // A run of bytes that leave the lexical state as it is goes over in one copy.
            const auto& stops = lex_stops(st);
            const std::size_t end = std::min({st.text.size(), st.pos + (st.page - n), st.label_mark_at});
            std::size_t run = st.pos;
            while (run < end && !stops[static_cast<unsigned char>(st.text[run])]) ++run;
            std::memcpy(out + n, st.text.data() + st.pos, run - st.pos);
            n += run - st.pos;
            st.pos = run;
            if (run == st.label_mark_at) continue;
            if (run == end) break;
        }
        const char c = st.text[st.pos];
        if (c == '\0') {
            // serd takes a NUL for the end of its input; the text goes on, so it is an error,
            // and the error is the NUL's, whatever serd makes of the early end.
            st.hit_nul = true;
            st.at_end = true;
            st.fail("unexpected NUL byte");
            return n;
        }
        if (st.lex == ParseState::Lex::Plain && st.skip == 0 && !st.escape_next && !st.inserted) {
            if (c == '_') {
                if (starts_blank_label(st.text, st.pos)) st.label_mark_at = st.pos + 2;
            } else if ((c == '.' || static_cast<unsigned char>(c) >= 0x80) && needs_prefix_mark(st.text, st.pos)) {
                out[n++] = kPrefixMark;
                st.inserted = true;
                continue;
            }
        }
        if (c == '.' && st.lex == ParseState::Lex::Plain && st.skip == 0 && !st.escape_next && !st.inserted &&
            ends_bare_integer(st.text, st.pos)) {
            out[n++] = ' ';
            st.inserted = true;
            continue;
        }
        st.inserted = false;
        if (st.skip > 0) {
            --st.skip;
        } else if (!nesting_ok(st)) {
            st.at_end = true;
            return n;
        }
        out[n++] = c;
        ++st.pos;
    }
    if (n == 0) st.at_end = true;
    return n;
}

int on_stream_error(void* /*stream*/) { return 0; }


SerdStatus on_error(void* handle, const SerdError* e) {
    auto& st = *static_cast<ParseState*>(handle);
    std::array<char, 512> buf{};
    va_list args;
    va_copy(args, *e->args);
    std::vsnprintf(buf.data(), buf.size(), e->fmt, args);
    va_end(args);
    std::string message(buf.data());
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    st.fail(std::move(message));
    return SERD_SUCCESS;
}

SerdStatus on_base(void* handle, const SerdNode* uri) {
    auto& st = *static_cast<ParseState*>(handle);
    auto iri = expand_iri(st, uri);
    if (!iri) return SERD_ERR_BAD_ARG;
    st.base = std::move(*iri);
    return SERD_SUCCESS;
}

SerdStatus on_prefix(void* handle, const SerdNode* name, const SerdNode* uri) {
    auto& st = *static_cast<ParseState*>(handle);
    auto iri = expand_iri(st, uri);
    if (!iri) return SERD_ERR_BAD_ARG;
    std::string unmarked;
    st.prefixes[std::string(unmark_prefix(node_text(name), unmarked))] = std::move(*iri);
    return SERD_SUCCESS;
}

SerdStatus on_statement(void* handle, SerdStatementFlags /*flags*/, const SerdNode* /*graph*/,
                        const SerdNode* subject, const SerdNode* predicate, const SerdNode* object,
                        const SerdNode* datatype, const SerdNode* lang) {
    auto& st = *static_cast<ParseState*>(handle);
    TermView s, p, o;
    if (!view_term(st, subject, nullptr, nullptr, st.scratch[0], st.scratch[3], s) ||
        !view_term(st, predicate, nullptr, nullptr, st.scratch[1], st.scratch[3], p) ||
        !view_term(st, object, datatype, lang, st.scratch[2], st.scratch[3], o)) {
        return SERD_ERR_BAD_CURIE;
    }
    if (holds_surrogate(s.value) || holds_surrogate(p.value) || holds_surrogate(o.value) ||
        holds_surrogate(o.datatype)) {
        fail_on_surrogate(st);
        return SERD_ERR_BAD_ARG;
    }
    if (st.sink != nullptr) st.sink->triple(s, p, o);
    return SERD_SUCCESS;
}

}  // extern "C"

// 1-based line and column (in characters) of a byte offset of `text`.
std::pair<std::size_t, std::size_t> line_and_column(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    std::size_t column = 1;
    for (std::size_t i = line_start; i < offset; ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++column;
    }
    return {line, column};
}

struct ReaderDeleter {
    void operator()(SerdReader* r) const { serd_reader_free(r); }
};

constexpr std::size_t kFastPage = 4096;

// Texts from this size on are pre-scanned and hashed on a thread while they are parsed (about a
// millisecond of scanning and hashing, far more than starting the thread).
constexpr std::size_t kHashThreadBytes = std::size_t{1} << 20;

// One run of serd over `text`, `page` bytes per read, into the fresh state `st`. False on any
// failure, with st.error set (its offset exact only for pages of one byte).
bool run_parse(std::string_view text, std::size_t page, ParseState& st) {
    st.text = text;
    st.page = page;
    st.base = kDefaultBaseIri;
    st.prefixes[""] = kDefaultPrefixIri;
    std::unique_ptr<SerdReader, ReaderDeleter> reader(
        serd_reader_new(SERD_TURTLE, &st, nullptr, on_base, on_prefix, on_statement, nullptr));
    if (!reader) {
        st.fail("Turtle parser could not be created");
        return false;
    }
    serd_reader_set_strict(reader.get(), true);
    serd_reader_set_error_sink(reader.get(), on_error, &st);
    const SerdStatus status = serd_reader_read_source(reader.get(), on_read, on_stream_error, &st,
                                                      reinterpret_cast<const uint8_t*>("turtle"), page);
    const bool failed = status > SERD_FAILURE || st.error.has_value();
    if (!failed && st.hit_nul) st.fail("unexpected NUL byte");
    if (failed || st.hit_nul) {
        if (!st.error) st.fail("invalid Turtle");
        return false;
    }
    return true;
}

// Integer text: optional sign, one or more ASCII digits, within the signed 64-bit range.
std::optional<std::int64_t> parse_integer(std::string_view s) {
    std::string_view digits = s;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::string_view body = s[0] == '+' ? s.substr(1) : s;
    std::int64_t v = 0;
    const auto r = std::from_chars(body.data(), body.data() + body.size(), v);
    if (r.ec != std::errc() || r.ptr != body.data() + body.size()) return std::nullopt;
    return v;
}

}  // namespace

std::optional<double> parse_number(std::string_view s) {
    bool negative = false;
    std::string_view body = s;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    const auto word = ascii_lower(body);
    if (word == "inf" || word == "infinity") {
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (word == "nan") return std::numeric_limits<double>::quiet_NaN();
    // `scale`: the power of ten just above the first significant digit (digits before the point,
    // or minus the zeros after it), so that a value out of range is too large when scale plus
    // the exponent is positive and too small otherwise.
    std::size_t i = 0, digits = 0;
    std::int64_t scale = 0;
    bool significant = false;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') {
        if (body[i] != '0') significant = true;
        if (significant) ++scale;
        ++i;
        ++digits;
    }
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') {
            if (body[i] != '0') significant = true;
            if (!significant) --scale;
            ++i;
            ++digits;
        }
    }
    if (digits == 0) return std::nullopt;
    std::int64_t exponent = 0;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        bool exp_negative = false;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) exp_negative = body[i++] == '-';
        const std::size_t exp_start = i;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') {
            if (exponent < 100000000) exponent = exponent * 10 + (body[i] - '0');
            ++i;
        }
        if (i == exp_start) return std::nullopt;
        if (exp_negative) exponent = -exponent;
    }
    if (i != body.size()) return std::nullopt;
    double v = 0;
    const auto r = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) {
        // Too large or too small for a double: the nearest value is an infinity or zero.
        v = scale + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
        return std::nullopt;
    }
    return negative ? -v : v;
}

namespace {

bool is_integer_type(std::string_view local) {
    static constexpr std::array<std::string_view, 13> kTypes = {
        "integer", "int", "long", "short", "byte", "unsignedInt", "unsignedLong", "unsignedShort",
        "unsignedByte", "nonNegativeInteger", "nonPositiveInteger", "negativeInteger", "positiveInteger"};
    for (const auto t : kTypes) {
        if (t == local) return true;
    }
    return false;
}

}  // namespace

std::uint64_t fnv1a64(std::string_view text) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (const char c : text) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ULL;
    }
    return h;
}

namespace {

struct CollectingSink final : TripleSink {
    std::vector<Triple> triples;
    void triple(const TermView& subject, const TermView& predicate, const TermView& object) override {
        triples.push_back(Triple{subject.to_term(), predicate.to_term(), object.to_term()});
    }
};

}  // namespace

base::Result<TurtleDocument, DbError> read_document(std::string_view text) {
    CollectingSink sink;
    // Most documents spend 25 to 60 bytes per triple: room for one triple per 24 bytes spares
    // the regrowths (each moves every triple read so far). Room never written costs address
    // space only; the cap keeps a huge text's reservation within reason.
    sink.triples.reserve(std::min<std::size_t>(text.size() / 24, std::size_t{1} << 21));
    auto doc = TRY(read_document(text, sink));
    doc.triples = std::move(sink.triples);
    return doc;
}

base::Result<TurtleDocument, DbError> read_document(std::string_view text, TripleSink& sink) {
    TurtleDocument doc;
    if (auto e = rdf_iri::absolute_iri_error(kDefaultBaseIri); !e.empty()) {
        return base::fail(DbError::rdf_parse(fmt::format("base IRI inválida: {}", e)));
    }
    if (auto e = rdf_iri::absolute_iri_error(kDefaultPrefixIri); !e.empty()) {
        return base::fail(DbError::rdf_parse(fmt::format("prefijo por defecto inválido: {}", e)));
    }

    // The pre-scans and the hash are serial passes over the text: a long text's run on a thread
    // of its own while serd reads (here, after the parse, for a short text or when no thread
    // starts). They only add notes, which come before anything else of the document.
    std::uint64_t hash = 0;
    bool default_note = false, base_note = false;
    const auto scan = [&hash, &default_note, &base_note, text] {
        default_note = !declares_default_prefix(text);
        base_note = !declares_base(text) && uses_relative_reference(text);
        hash = fnv1a64(text);
    };
    std::thread hasher;
    if (text.size() >= kHashThreadBytes) {
        try {
            hasher = base::start_thread(scan);
        } catch (const std::system_error&) {
        }
    }
    struct Join {
        std::thread& t;
        ~Join() {
            if (t.joinable()) t.join();
        }
    } join{hasher};

    // Whole pages first: serd then runs several times faster than fed byte by byte. A failure
    // is read again in pages of one byte (nothing handed to the sink), where serd stops exactly
    // at the byte it is looking at (the error's offset) and never reads past a NUL byte; that
    // run's error is the one reported. Both runs see the same bytes and fail alike.
    ParseState st;
    st.sink = &sink;
    if (!run_parse(text, kFastPage, st)) {
        ParseState exact;
        if (!run_parse(text, 1, exact)) st = std::move(exact);
        const auto [line, column] = line_and_column(text, st.error_offset);
        return base::fail(DbError::rdf_parse(
            fmt::format("Turtle syntax error at line {} column {}: {}", line, column, *st.error)));
    }
    doc.prefixes.insert(std::make_move_iterator(st.prefixes.begin()), std::make_move_iterator(st.prefixes.end()));
    if (hasher.joinable()) {
        hasher.join();
    } else {
        scan();
    }
    if (default_note) {
        doc.warnings.push_back(fmt::format("el documento no declara `@prefix :` — se asumió `{}`", kDefaultPrefixIri));
    }
    if (base_note) {
        doc.warnings.push_back(
            fmt::format("el documento usa IRIs relativos sin `@base` — se resolvieron contra `{}`", kDefaultBaseIri));
    }
    doc.document_hash = hash;
    return doc;
}

std::string blank_key(std::uint64_t document_hash, std::string_view id) {
    return fmt::format("_:{:016x}-{}", document_hash, id);
}

std::string subject_key(const Term& subject, std::uint64_t document_hash) {
    return subject.is_blank() ? blank_key(document_hash, subject.value) : subject.value;
}

std::optional<std::string> object_key(const Term& object, std::uint64_t document_hash) {
    if (object.is_literal()) return std::nullopt;
    return subject_key(object, document_hash);
}

std::string local_name(std::string_view key) {
    if (key.size() >= 2 && key.starts_with("_:")) {
        const auto rest = key.substr(2);
        const auto dash = rest.find('-');
        return std::string(dash == std::string_view::npos ? rest : rest.substr(dash + 1));
    }
    if (const auto h = key.rfind('#'); h != std::string_view::npos) return std::string(key.substr(h + 1));
    if (const auto s = key.rfind('/'); s != std::string_view::npos) return std::string(key.substr(s + 1));
    return std::string(key);
}

std::string property_name(std::string_view iri) {
    static constexpr std::string_view kRdfs = "http://www.w3.org/2000/01/rdf-schema#";
    if (iri.starts_with(kRdfs)) {
        const auto local = iri.substr(kRdfs.size());
        if (local == "label") return "rdfs_label";
        if (local == "comment") return "rdfs_comment";
    }
    return local_name(iri);
}

std::string compact_iri(std::string_view iri, const std::map<std::string, std::string>& prefixes) {
    const std::pair<const std::string, std::string>* best = nullptr;
    for (const auto& entry : prefixes) {
        const auto& ns = entry.second;
        if (ns.empty() || !iri.starts_with(ns)) continue;
        if (best == nullptr || ns.size() >= best->second.size()) best = &entry;
    }
    if (best == nullptr) return std::string(iri);
    return best->first + ":" + std::string(iri.substr(best->second.size()));
}

PropertyValue literal_value(const Term& literal, std::vector<std::string>& warnings) {
    return literal_value(literal.value, literal.datatype, warnings);
}

PropertyValue literal_value(std::string_view text, std::string_view dt, std::vector<std::string>& warnings) {
    if (!dt.starts_with(kXsd)) return PropertyValue::string(std::string(text));
    const std::string_view local = dt.substr(kXsd.size());
    if (is_integer_type(local)) {
        if (auto v = parse_integer(text)) return PropertyValue::integer(*v);
        warnings.push_back(fmt::format("literal `{}` tipado {} no es un entero de 64 bits — se guardó como texto", text, dt));
        return PropertyValue::string(std::string(text));
    }
    if (local == "decimal" || local == "float" || local == "double") {
        if (auto v = parse_number(text)) return PropertyValue::floating(*v);
        warnings.push_back(fmt::format("literal `{}` tipado {} no es un número — se guardó como texto", text, dt));
        return PropertyValue::string(std::string(text));
    }
    if (local == "boolean") {
        if (text == "true" || text == "1") return PropertyValue::boolean(true);
        if (text == "false" || text == "0") return PropertyValue::boolean(false);
        warnings.push_back(fmt::format("literal `{}` tipado xsd:boolean no es true/false — se guardó como texto", text));
        return PropertyValue::string(std::string(text));
    }
    return PropertyValue::string(std::string(text));
}

}  // namespace vetchdb::importer
