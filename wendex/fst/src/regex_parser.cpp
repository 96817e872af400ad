// Parser of term-query regular expressions into the syntax tree of regex/hir.hpp. The accepted
// syntax and its refusals are listed in regex/SYNTAX.md. Unicode classes and case folding come
// from ICU.
#include <fmt/format.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>
#include <unicode/uset.h>

#include <optional>
#include <variant>

#include "base/utf8.hpp"
#include "wendex/fst/regex/hir.hpp"

namespace wendex::fst::regex {

namespace {

// Groups and character classes count towards the same depth. The parser recurses for both, so this
// also bounds its use of the call stack.
constexpr int kNestLimit = 250;
constexpr char32_t kMaxScalar = 0x10FFFF;

// Each group works on a copy, so changes inside it end at its ')'. A bare flag group writes its
// copy back to the enclosing group instead.
struct Flags {
    bool case_insensitive = false;
    bool multi_line = false;
    bool dot_all = false;
    bool swap_greed = false;
    bool ignore_whitespace = false;
    bool unicode = true;
};

// Tag for escapes such as \b or \A that assert a position and stand for no character.
struct Look {};
using Escape = std::variant<char32_t, icu::UnicodeSet, Look>;

bool is_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// Keeps the ascending, disjoint order of the ICU set. D000 to E0FF becomes D000-D7FF and
// E000-E0FF. A set of surrogates alone gives an empty list, which the compiler turns into a class
// that matches nothing.
std::vector<ScalarRange> ranges_of(const icu::UnicodeSet& set) {
    std::vector<ScalarRange> out;
    for (int32_t i = 0; i < set.getRangeCount(); ++i) {
        char32_t lo = static_cast<char32_t>(set.getRangeStart(i));
        char32_t hi = static_cast<char32_t>(set.getRangeEnd(i));
        // UTF-8 cannot encode surrogates: cut them out of the range.
        if (lo <= 0xDFFF && hi >= 0xD800) {
            if (lo < 0xD800) out.push_back({lo, 0xD7FF});
            if (hi > 0xDFFF) out.push_back({0xE000, hi});
            continue;
        }
        out.push_back({lo, hi});
    }
    return out;
}

HirPtr make(Hir::Kind kind) {
    auto h = std::make_unique<Hir>();
    h->kind = kind;
    return h;
}

HirPtr class_node(const icu::UnicodeSet& set) {
    auto h = make(Hir::Kind::Class);
    h->ranges = ranges_of(set);
    return h;
}

// Returns nothing if ICU rejects the pattern, for example because of an unknown property name.
std::optional<icu::UnicodeSet> icu_set(std::string_view pattern) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeSet set(icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(),
                                                     static_cast<int32_t>(pattern.size()))),
                        status);
    if (U_FAILURE(status)) return std::nullopt;
    // An ICU set may contain whole strings besides code points. A class node carries ranges only,
    // so strings are dropped.
    set.removeAllStrings();
    return set;
}

void fold_case(icu::UnicodeSet& set) {
    // Adds all case variants, also those outside ASCII: 'k' brings in 'K' and the Kelvin sign
    // U+212A. The closure can add strings as well, such as "ss" for U+00DF, and those are removed
    // next.
    set.closeOver(USET_CASE_INSENSITIVE);
    set.removeAllStrings();
}

// An unknown name sets `ok` to false and returns an empty set, so the caller must test `ok` before
// using the result.
icu::UnicodeSet ascii_class(std::string_view name, bool& ok) {
    icu::UnicodeSet s;
    ok = true;
    const auto add = [&](char32_t lo, char32_t hi) { s.add(UChar32(lo), UChar32(hi)); };
    if (name == "alnum") { add('0', '9'); add('A', 'Z'); add('a', 'z'); }
    else if (name == "alpha") { add('A', 'Z'); add('a', 'z'); }
    else if (name == "ascii") { add(0, 0x7F); }
    else if (name == "blank") { add('\t', '\t'); add(' ', ' '); }
    else if (name == "cntrl") { add(0, 0x1F); add(0x7F, 0x7F); }
    else if (name == "digit") { add('0', '9'); }
    else if (name == "graph") { add(0x21, 0x7E); }
    else if (name == "lower") { add('a', 'z'); }
    else if (name == "print") { add(0x20, 0x7E); }
    else if (name == "punct") { add(0x21, 0x2F); add(0x3A, 0x40); add(0x5B, 0x60); add(0x7B, 0x7E); }
    else if (name == "space") { add('\t', '\r'); add(' ', ' '); }
    else if (name == "upper") { add('A', 'Z'); }
    else if (name == "word") { add('0', '9'); add('A', 'Z'); add('a', 'z'); add('_', '_'); }
    else if (name == "xdigit") { add('0', '9'); add('A', 'F'); add('a', 'f'); }
    else ok = false;
    return s;
}

// Recursive descent over decoded code points with one shared position. parse_expr handles
// alternation, concatenation and repetition, parse_group and parse_class recurse for nesting, and
// a helper that fails ends the whole parse, so a partly advanced position does not matter. An
// instance serves a single run, since decode appends to its vectors.
class Parser {
public:
    explicit Parser(std::string_view pattern) : pattern_(pattern) {}

    base::Result<HirPtr, std::string> run() {
        // fail() cannot be used here: it reads offsets_, which is complete only after a successful
        // decode.
        if (!decode()) return base::fail(error_text("pattern is not valid UTF-8", pattern_.size()));
        Flags flags;
        auto hir = parse_expr(flags, 0);
        if (!hir) return hir;
        if (pos_ < cps_.size()) return fail("unopened group");  // a stray ')'
        return hir;
    }

private:
    // Strict decoding to code points, with the byte offset of each kept for messages. For U+00E9
    // followed by '+', cps_ gets E9 and 2B and offsets_ gets 0, 2 and 3.
    bool decode() {
        std::size_t i = 0;
        while (i < pattern_.size()) {
            const auto b = static_cast<std::uint8_t>(pattern_[i]);
            // The leading bits give the length. 0 marks bytes that cannot start a character:
            // continuation bytes 80-BF and F8-FF.
            std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
            if (len == 0 || i + len > pattern_.size()) return false;
            char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
            for (std::size_t k = 1; k < len; ++k) {
                const auto cb = static_cast<std::uint8_t>(pattern_[i + k]);
                if ((cb & 0xC0) != 0x80) return false;
                c = (c << 6) | (cb & 0x3F);
            }
            // Smallest value that needs each length; anything lower is an overlong form. C0 80
            // decodes to 0, which is below 0x80, and is refused.
            static constexpr char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
            if (c < kMin[len] || c > kMaxScalar || is_surrogate(c)) return false;
            cps_.push_back(c);
            offsets_.push_back(i);
            i += len;
        }
        // One extra entry for the end of the pattern, so that an error there has an offset too.
        offsets_.push_back(pattern_.size());
        return true;
    }

    std::string error_text(std::string_view what, std::size_t offset) const {
        return fmt::format("regex parse error: {} at offset {}", what, offset);
    }
    base::unexpected<std::string> fail(std::string_view what) const {
        // Positions count code points while messages give byte offsets. The clamp keeps a position
        // at or past the end on the extra last entry.
        return base::fail(error_text(what, offsets_[std::min(pos_, cps_.size())]));
    }

    bool at_end() const { return pos_ >= cps_.size(); }
    // Past the end this returns a value that no decoded code point can have, so callers can
    // compare without testing for the end first.
    char32_t peek(std::size_t ahead = 0) const {
        return pos_ + ahead < cps_.size() ? cps_[pos_ + ahead] : char32_t(-1);
    }
    bool eat(char32_t c) {
        if (peek() != c) return false;
        ++pos_;
        return true;
    }
    // Consumes all of `s` or nothing.
    bool eat_str(std::u32string_view s) {
        for (std::size_t k = 0; k < s.size(); ++k) {
            if (peek(k) != s[k]) return false;
        }
        pos_ += s.size();
        return true;
    }

    // Has an effect under the x flag only. A '#' comment runs up to its newline, which the next
    // round skips as white space.
    void skip_ignored(const Flags& flags) {
        if (!flags.ignore_whitespace) return;
        while (!at_end()) {
            const char32_t c = peek();
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
                ++pos_;
            } else if (c == '#') {
                while (!at_end() && peek() != '\n') ++pos_;
            } else {
                break;
            }
        }
    }

    // Alternation of concatenations up to ')' or the end (neither consumed).
    base::Result<HirPtr, std::string> parse_expr(Flags flags, int depth) {
        // `branches` holds the finished alternatives, `items` the pieces of the one being read.
        std::vector<HirPtr> branches;
        std::vector<HirPtr> items;
        // True while the last item may take a repetition operator. In a** the second star finds it
        // false and is refused.
        bool last_repeatable = false;
        const auto close_branch = [&] {
            if (items.empty()) {
                // An empty alternative is valid and matches the empty string, as after the bar in
                // "a|".
                branches.push_back(make(Hir::Kind::Empty));
            } else if (items.size() == 1) {
                branches.push_back(std::move(items[0]));
            } else {
                auto concat = make(Hir::Kind::Concat);
                concat->children = std::move(items);
                branches.push_back(std::move(concat));
            }
            // items may have been moved from or hold a moved-out element, so it is reset before
            // the next alternative.
            items.clear();
        };
        while (true) {
            skip_ignored(flags);
            if (at_end() || peek() == ')') break;
            const char32_t c = peek();
            if (c == '|') {
                ++pos_;
                close_branch();
                last_repeatable = false;
                continue;
            }
            if (c == '*' || c == '+' || c == '?' || c == '{') {
                if (!last_repeatable) {
                    return fail(items.empty() ? "repetition operator missing expression"
                                              : "nested repetition is not supported");
                }
                // The operator binds to the last item alone: it is moved out, wrapped and put back
                // in the same place, so ab* repeats just b.
                auto rep = TRY(parse_repetition(flags, std::move(items.back())));
                items.back() = std::move(rep);
                last_repeatable = false;
                continue;
            }
            if (c == '(') {
                if (depth + 1 > kNestLimit) return fail("exceed the maximum nesting depth");
                ++pos_;
                // `flags` goes in by reference so that a bare (?i) can change it for the rest of
                // this group.
                auto group = TRY(parse_group(flags, depth + 1));
                last_repeatable = group != nullptr;  // a bare flag group repeats nothing
                if (group) items.push_back(std::move(group));
                continue;
            }
            items.push_back(TRY(parse_atom(flags, depth)));
            last_repeatable = true;
        }
        close_branch();
        if (branches.size() == 1) return std::move(branches[0]);
        auto alt = make(Hir::Kind::Alternation);
        alt->children = std::move(branches);
        return alt;
    }

    // After '('. Returns nothing for a bare flag group "(?flags)", which changes `flags`.
    base::Result<HirPtr, std::string> parse_group(Flags& flags, int depth) {
        // Flag changes are collected here first and reach the caller only if the group turns out
        // to be a bare flag group.
        Flags inner = flags;
        bool capture = true;
        if (eat('?')) {
            capture = false;
            // A '<' followed by '=' or '!' is a look-behind and not a name, so it is left for the
            // refusal below.
            if (eat_str(U"P<") || (peek() == '<' && peek(1) != '=' && peek(1) != '!' && eat('<'))) {
                capture = true;
                std::size_t n = 0;
                while (!at_end() && peek() != '>') {
                    const char32_t c = peek();
                    // ASCII letters, digits and the listed signs may stand anywhere in the name,
                    // code points from 0x80 up not in first place. The name is checked but not
                    // stored.
                    if (!(c == '_' || c == '.' || c == '[' || c == ']' || (c >= '0' && c <= '9') ||
                          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= 0x80 && n > 0))) {
                        return fail("invalid capture group name");
                    }
                    ++pos_;
                    ++n;
                }
                if (n == 0 || !eat('>')) return fail("invalid capture group name");
            } else if (peek() == '=' || peek() == '!' || peek() == '<') {
                return fail("look-around, including look-ahead and look-behind, is not supported");
            } else {
                bool negate = false;
                bool any = false;
                // Reads flags up to ')' or ':'. Those after a '-' are switched off: (?i-s:...)
                // sets case_insensitive and clears dot_all.
                while (true) {
                    if (at_end()) return fail("unclosed group");
                    const char32_t c = peek();
                    if (c == ')' || c == ':') break;
                    ++pos_;
                    if (c == '-') {
                        if (negate) return fail("repeated negation in flags");
                        negate = true;
                        // Starts afresh after the '-', so that (?i-) is refused for having no flag
                        // behind it.
                        any = false;
                        continue;
                    }
                    bool* flag = c == 'i' ? &inner.case_insensitive
                                 : c == 'm' ? &inner.multi_line
                                 : c == 's' ? &inner.dot_all
                                 : c == 'U' ? &inner.swap_greed
                                 : c == 'x' ? &inner.ignore_whitespace
                                 : c == 'u' ? &inner.unicode
                                            : nullptr;
                    if (flag == nullptr) return fail("unrecognized flag");
                    *flag = !negate;
                    any = true;
                }
                if (negate && !any) return fail("expected flag after negation");
                if (eat(')')) {
                    flags = inner;  // applies to the rest of the enclosing group
                    return HirPtr{};
                }
                // The loop ended at ')' or ':', and ')' has been dealt with, so this consumes the
                // ':'.
                eat(':');
            }
        }
        auto body = TRY(parse_expr(inner, depth));
        if (!eat(')')) return fail("unclosed group");
        // A non-capturing group leaves no node of its own and returns its body, which can still be
        // repeated: (?:a*)* nests two Repetition nodes.
        if (!capture) return body;
        auto group = make(Hir::Kind::Capture);
        group->children.push_back(std::move(body));
        return group;
    }

    // The caller has checked that an operator comes next. {2} gives min and max 2, {2,} min 2
    // without an upper bound, {2,4} both; {,4} is refused because parse_count needs a digit.
    base::Result<HirPtr, std::string> parse_repetition(const Flags& flags, HirPtr sub) {
        auto rep = make(Hir::Kind::Repetition);
        const char32_t c = peek();
        ++pos_;
        if (c == '*') {
            rep->min = 0;
        } else if (c == '+') {
            rep->min = 1;
        } else if (c == '?') {
            rep->min = 0;
            rep->max = 1;
            rep->bounded = true;
        } else {  // '{'
            skip_ignored(flags);
            rep->min = TRY(parse_count());
            skip_ignored(flags);
            if (eat(',')) {
                skip_ignored(flags);
                if (peek() != '}') {
                    rep->max = TRY(parse_count());
                    rep->bounded = true;
                }
            } else {
                // Without a comma the count is exact.
                rep->max = rep->min;
                rep->bounded = true;
            }
            skip_ignored(flags);
            if (!eat('}')) return fail("unclosed counted repetition");
            if (rep->bounded && rep->min > rep->max) return fail("invalid repetition count range");
        }
        bool greedy = true;
        // A '?' right after the operator asks for the lazy form.
        if (eat('?')) greedy = false;
        // Under the U flag the meaning is reversed: a*? is greedy and a plain a* is lazy. The
        // compiler refuses whatever ends up lazy.
        rep->greedy = flags.swap_greed ? !greedy : greedy;
        rep->children.push_back(std::move(sub));
        return rep;
    }

    base::Result<std::uint32_t, std::string> parse_count() {
        std::uint64_t v = 0;
        std::size_t digits = 0;
        while (peek() >= '0' && peek() <= '9') {
            v = v * 10 + (peek() - '0');
            // Tested after every digit, so v stays below 2^32 before each multiplication and the
            // 64-bit arithmetic cannot wrap.
            if (v > 0xFFFFFFFFull) return fail("repetition count overflows");
            ++pos_;
            ++digits;
        }
        if (digits == 0) return fail("repetition quantifier expects a valid decimal");
        return static_cast<std::uint32_t>(v);
    }

    // Used for classes written as escapes, such as \d or \pL. The set is passed by value because
    // folding changes it.
    HirPtr set_node(const Flags& flags, icu::UnicodeSet set) {
        if (!flags.unicode) return make(Hir::Kind::ClassBytes);
        if (flags.case_insensitive) fold_case(set);
        return class_node(set);
    }

    // Gives a Literal unless case folding finds further variants, in which case a class is needed.
    // Under the i flag, 'k' becomes a class while '7' stays a literal.
    base::Result<HirPtr, std::string> literal_node(const Flags& flags, char32_t c) {
        // With Unicode off, an escape such as \xE9 would mean a raw byte and is refused. The same
        // character typed directly is still accepted, hence the from_escape_ test.
        if (!flags.unicode && c >= 0x80 && from_escape_) {
            return fail("pattern can match invalid UTF-8");
        }
        if (flags.case_insensitive) {
            icu::UnicodeSet set(static_cast<UChar32>(c), static_cast<UChar32>(c));
            fold_case(set);
            if (set.size() > 1) {
                if (!flags.unicode) return make(Hir::Kind::ClassBytes);
                return class_node(set);
            }
        }
        auto lit = make(Hir::Kind::Literal);
        // Stored as UTF-8, from which the compiler emits one instruction per byte.
        base::append_utf8(lit->literal, c);
        return lit;
    }

    base::Result<HirPtr, std::string> parse_atom(const Flags& flags, int depth) {
        const char32_t c = peek();
        from_escape_ = false;
        switch (c) {
            case '.': {
                ++pos_;
                // The set still includes the surrogates; ranges_of cuts them out when the node is
                // built.
                icu::UnicodeSet any(0, UChar32(kMaxScalar));
                if (!flags.dot_all) any.remove(UChar32('\n'));
                if (!flags.unicode) return make(Hir::Kind::ClassBytes);
                return class_node(any);  // no case folding: already everything
            }
            case '^':
            case '$':
                ++pos_;
                // Position assertions parse without error and are refused by the compiler, which
                // gives them an error kind of their own.
                return make(Hir::Kind::Look);
            case '[': {
                ++pos_;
                auto set = TRY(parse_class(flags, depth));
                if (!flags.unicode) return make(Hir::Kind::ClassBytes);
                // parse_class has already folded the set. Folding again after a negation would
                // bring back excluded letters, so set_node is not used here.
                return class_node(set);
            }
            case ')':
                return fail("unopened group");
            case '\\': {
                ++pos_;
                auto esc = TRY(parse_escape(flags, false));
                if (std::holds_alternative<Look>(esc)) return make(Hir::Kind::Look);
                if (auto* set = std::get_if<icu::UnicodeSet>(&esc)) return set_node(flags, *set);
                // Has to be set before the call, as literal_node reads it. It is reset at the
                // start of each atom.
                from_escape_ = true;
                return literal_node(flags, std::get<char32_t>(esc));
            }
            default:
                ++pos_;
                return literal_node(flags, c);
        }
    }

    // Either exactly `digits` digits, as in \x41, or one to eight in braces, as in \x{1F600}.
    base::Result<char32_t, std::string> parse_hex(std::size_t digits) {
        char32_t v = 0;
        if (eat('{')) {
            std::size_t n = 0;
            while (!at_end() && peek() != '}') {
                const int d = hex_digit(peek());
                // Eight digits fill 32 bits, so a ninth would push the top digit out unnoticed.
                if (d < 0 || n >= 8) return fail("invalid hexadecimal escape");
                v = v * 16 + char32_t(d);
                ++pos_;
                ++n;
            }
            if (n == 0 || !eat('}')) return fail("invalid hexadecimal escape");
        } else {
            for (std::size_t k = 0; k < digits; ++k) {
                const int d = hex_digit(peek());
                if (d < 0) return fail("invalid hexadecimal escape");
                v = v * 16 + char32_t(d);
                ++pos_;
            }
        }
        if (v > kMaxScalar || is_surrogate(v)) return fail("invalid Unicode scalar value");
        return v;
    }

    // Returns -1 for anything else, including the value peek gives at the end of the pattern.
    static int hex_digit(char32_t c) {
        if (c >= '0' && c <= '9') return int(c - '0');
        if (c >= 'a' && c <= 'f') return int(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return int(c - 'A' + 10);
        return -1;
    }

    // After '\'.
    base::Result<Escape, std::string> parse_escape(const Flags& flags, bool in_class) {
        if (at_end()) return fail("incomplete escape sequence");
        const char32_t c = peek();
        ++pos_;
        switch (c) {
            case 'a': return Escape{char32_t(7)};
            case 'f': return Escape{char32_t(0x0C)};
            case 't': return Escape{char32_t('\t')};
            case 'n': return Escape{char32_t('\n')};
            case 'r': return Escape{char32_t('\r')};
            case 'v': return Escape{char32_t(0x0B)};
            case 'x': return Escape{TRY(parse_hex(2))};
            case 'u': return Escape{TRY(parse_hex(4))};
            case 'U': return Escape{TRY(parse_hex(8))};
            case 'd': case 'D': case 's': case 'S': case 'w': case 'W': {
                // Unicode sets are used whatever the flags say. With Unicode off, the set is
                // replaced by a ClassBytes node in parse_atom or set_node.
                const char* pattern = (c == 'd' || c == 'D') ? "[\\p{Nd}]"
                                      : (c == 's' || c == 'S')
                                          ? "[\\p{White_Space}]"
                                          : "[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}]";
                auto set = icu_set(pattern);
                if (!set) return fail("Unicode class unavailable");
                // The complement covers all code points, surrogates included; those are cut later,
                // in ranges_of.
                if (c == 'D' || c == 'S' || c == 'W') set->complement();
                return Escape{std::move(*set)};
            }
            case 'p':
            case 'P': {
                if (!flags.unicode) return fail("Unicode not allowed here");
                std::string name;
                if (eat('{')) {
                    while (!at_end() && peek() != '}') {
                        std::string piece;
                        // A colon is accepted for the equals sign, so \p{Script:Greek} is looked
                        // up as Script=Greek.
                        base::append_utf8(piece, peek() == ':' ? char32_t('=') : peek());
                        name += piece;
                        ++pos_;
                    }
                    if (!eat('}')) return fail("unclosed Unicode class");
                } else {
                    if (at_end()) return fail("incomplete escape sequence");
                    base::append_utf8(name, peek());
                    ++pos_;
                }
                // The name is pasted into an ICU set pattern, where these characters are syntax
                // and would change its meaning.
                if (name.empty() || name.find_first_of("[]\\{}&-") != std::string::npos) {
                    return fail("Unicode property not found");
                }
                auto set = icu_set("\\p{" + name + "}");
                if (!set) return fail("Unicode property not found");
                if (c == 'P') set->complement();
                return Escape{std::move(*set)};
            }
            case 'A': case 'z': case 'b': case 'B':
                // A position has no meaning as a member of a class, so these escapes are refused
                // there.
                if (in_class) return fail("unrecognized escape sequence");
                return Escape{Look{}};
            default:
                break;
        }
        // Escaped ASCII punctuation stands for itself. Letters without a meaning are refused below
        // instead of being taken literally.
        if (c < 0x80 && ((c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) ||
                         (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E))) {
            return Escape{c};
        }
        if (c >= '0' && c <= '9') return fail("backreferences are not supported");
        return fail("unrecognized escape sequence");
    }

    // After '[': the class up to and including its ']' (negation applied).
    base::Result<icu::UnicodeSet, std::string> parse_class(const Flags& flags, int depth) {
        if (depth + 1 > kNestLimit) return fail("exceed the maximum nesting depth");
        const bool negated = eat('^');
        auto set = TRY(parse_class_ops(flags, depth + 1));
        if (!eat(']')) return fail("unclosed character class");
        // Folding comes before the negation. (?i)[^k] folds to 'k', 'K' and U+212A and then
        // excludes all three. In the other order, folding the complement would add 'k' back.
        if (flags.case_insensitive) fold_case(set);
        if (negated) set.complement();
        return set;
    }

    // Operators have equal precedence and apply from left to right: [a-z&&b-y--c] is the overlap
    // of a-z and b-y, minus c. Nested brackets are needed for another grouping.
    base::Result<icu::UnicodeSet, std::string> parse_class_ops(const Flags& flags, int depth) {
        auto lhs = TRY(parse_class_union(flags, depth, true));
        while (true) {
            if (eat_str(U"&&")) {
                lhs.retainAll(TRY(parse_class_union(flags, depth, false)));
            } else if (eat_str(U"--")) {
                lhs.removeAll(TRY(parse_class_union(flags, depth, false)));
            } else if (eat_str(U"~~")) {
                // Symmetric difference: keeps what is in exactly one of the two sides.
                lhs.complementAll(TRY(parse_class_union(flags, depth, false)));
            } else {
                return lhs;
            }
        }
    }

    // Looks ahead without consuming, so that parse_class_ops can read the operator itself.
    bool at_class_op() const {
        return (peek() == '&' && peek(1) == '&') || (peek() == '-' && peek(1) == '-') ||
               (peek() == '~' && peek(1) == '~');
    }

    // One side of a class: items up to ']' or a set operator. A ']' first is literal.
    base::Result<icu::UnicodeSet, std::string> parse_class_union(const Flags& flags, int depth,
                                                                 bool first) {
        icu::UnicodeSet set;
        bool any = false;
        while (true) {
            skip_ignored(flags);
            if (at_end()) return fail("unclosed character class");
            const char32_t c = peek();
            // With `first` set and nothing read yet, ']' is an ordinary member, so []a] holds ']'
            // and 'a'. The '^' is consumed earlier, which makes [^]a] work the same way.
            if (c == ']' && !(first && !any)) break;
            // An operator needs something before it on its side, so a leading "&&" is read as
            // ordinary characters.
            if (any && at_class_op()) break;
            if (c == '[') {
                if (peek(1) == ':') {
                    // Whether this is a name such as [:digit:] shows only at the closing ":]", so
                    // the position is saved in order to go back.
                    const std::size_t save = pos_;
                    pos_ += 2;
                    const bool neg = eat('^');
                    std::string name;
                    while (!at_end() && peek() >= 'a' && peek() <= 'z') {
                        name.push_back(char(peek()));
                        ++pos_;
                    }
                    if (eat_str(U":]")) {
                        bool ok = false;
                        icu::UnicodeSet ascii = ascii_class(name, ok);
                        if (!ok) return fail("invalid ASCII class name");
                        // The complement is taken over all of Unicode, so [:^digit:] includes
                        // non-ASCII characters.
                        if (neg) ascii.complement();
                        set.addAll(ascii);
                        any = true;
                        continue;
                    }
                    pos_ = save;  // not an ASCII class: a nested class starting with ':'
                }
                ++pos_;
                set.addAll(TRY(parse_class(flags, depth)));
                any = true;
                continue;
            }
            auto lo = TRY(parse_class_item(flags));
            any = true;
            if (auto* s = std::get_if<icu::UnicodeSet>(&lo)) {
                set.addAll(*s);
                // A set cannot begin a range, so in [\d-z] the '-' and the 'z' follow as separate
                // members.
                continue;
            }
            const char32_t lo_c = std::get<char32_t>(lo);
            // '-' forms a range only with an end point behind it. Before ']' it is a literal, as
            // in [a-], and "--" is the difference operator.
            if (peek() == '-' && peek(1) != ']' && peek(1) != '-' && pos_ + 1 < cps_.size()) {
                ++pos_;
                auto hi = TRY(parse_class_item(flags));
                const char32_t* hi_c = std::get_if<char32_t>(&hi);
                // The upper end must be one character: a-\d has a set there and is refused.
                if (hi_c == nullptr) return fail("invalid range boundary");
                if (*hi_c < lo_c) return fail("invalid range");
                set.add(UChar32(lo_c), UChar32(*hi_c));
            } else {
                set.add(UChar32(lo_c));
            }
        }
        return set;
    }

    // Narrows the result of parse_escape to a character or a set. With in_class true, position
    // escapes fail inside parse_escape, so a Look cannot reach the final std::get.
    base::Result<std::variant<char32_t, icu::UnicodeSet>, std::string> parse_class_item(
        const Flags& flags) {
        const char32_t c = peek();
        ++pos_;
        if (c != '\\') return std::variant<char32_t, icu::UnicodeSet>{c};
        auto esc = TRY(parse_escape(flags, true));
        if (auto* ch = std::get_if<char32_t>(&esc)) {
            // Applies to escapes alone, like the test in literal_node: a character typed directly
            // has returned above.
            if (!flags.unicode && *ch >= 0x80) return fail("pattern can match invalid UTF-8");
            return std::variant<char32_t, icu::UnicodeSet>{*ch};
        }
        return std::variant<char32_t, icu::UnicodeSet>{std::get<icu::UnicodeSet>(std::move(esc))};
    }

    // A view into the caller's text, which must stay alive while the parser runs.
    std::string_view pattern_;
    std::vector<char32_t> cps_;
    // One entry more than cps_ after a successful decode.
    std::vector<std::size_t> offsets_;
    std::size_t pos_ = 0;
    bool from_escape_ = false;
};

}  // namespace

base::Result<HirPtr, std::string> parse(std::string_view pattern) {
    // The parser is a temporary, and the returned tree holds its own copies of literals and
    // ranges, so it does not depend on `pattern` afterwards.
    return Parser(pattern).run();
}

}  // namespace wendex::fst::regex
