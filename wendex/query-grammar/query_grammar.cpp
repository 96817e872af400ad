// Recursive-descent reader of the search-text grammar. Every rule either succeeds, consuming a
// prefix of the remaining text, or fails and leaves the position where it found it;
// alternatives are tried in order and the first success wins (no retry of later alternatives).
#include "wendex/query-grammar/query_grammar.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/stack_room.hpp"

namespace wendex::query_grammar {
namespace {

// Turns search text into a syntax tree with one Reader per call, whose rules share a byte position
// and backtrack by resetting it. Control runs from clause_list through occur_leaf, which reads
// sign and boost, to leaf, which recurses for parentheses and NOT or reads a literal with an
// optional field. Clauses joined by blanks, AND or OR are collected flat and then grouped by
// combine_boolean_clauses. Nesting is bounded by depth and by remaining stack, and reaching either
// bound fails the whole parse through a flag that stays set.
constexpr char32_t kEnd = 0xFFFFFFFF;       // "no character": the end of the text
// Both markers lie above 0x10FFFF, so no decoded character can equal them.
constexpr char32_t kBadByte = 0xFFFFFFFE;   // a byte that starts no valid UTF-8 sequence

// The separators that rules skip between tokens. The wider is_white_space set only ends words and
// values: a no-break space ends a word but is not skipped afterwards.
bool is_blank(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Serves two purposes in field_name: these characters end a name, and they are the ones a
// backslash can put into it. '-' is absent, so it may stand inside a name; field_name refuses it
// at the start itself.
bool is_field_special(char32_t c) {
    switch (c) {
        case '+': case '^': case '`': case ':': case '{': case '}': case '"': case '\'':
        case '[': case ']': case '(': case ')': case '!': case '\\': case '*': case ' ':
            return true;
        default:
            return false;
    }
}

// '*', '+', '~' and '/' are not stops, so a word takes them in: abc* is read as one word including
// the star.
bool is_word_stop(char32_t c) {
    switch (c) {
        case '^': case '`': case ':': case '{': case '}': case '"': case '\'': case '[':
        case ']': case '(': case ')': case '\\':
            return true;
        default:
            return false;
    }
}

// ':' is not a stop, so a value such as 12:30 stays whole; ')' is one, so a comparison can end a
// parenthesized group.
bool is_range_stop(char32_t c) {
    switch (c) {
        case '"': case '(': case ')': case '[': case ']': case '{': case '}':
            return true;
        default:
            return false;
    }
}

bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }

// The operator written before a clause; None is used for the first clause and for clauses
// separated by blanks alone.
enum class Operator : std::uint8_t { None, And, Or };

// One clause of a clause list before the list is combined.
struct OperandEntry {
    Operator op = Operator::None;
    // Empty when no '+' or '-' was written, which is what lets an operator supply the default.
    std::optional<Occur> sign;
    UserInputAst ast;
};

// Puts the negation into a clause of its own, so that in "a OR -b" it limits only that
// alternative. A bare MustNot next to a would exclude documents from the whole list.
ClauseEntry must_not_wrapped(UserInputAst ast) {
    std::vector<ClauseEntry> inner;
    inner.push_back({Occur::MustNot, std::move(ast)});
    return {Occur::Should, UserInputAst::clause(std::move(inner))};
}

// Builds the tree of a clause list of at least two clauses, AND binding tighter than OR.
// Operators only give default occurrences: an explicit sign always wins.
UserInputAst combine_boolean_clauses(std::vector<OperandEntry> entries) {
    // Each group is a run of clauses joined by AND. For "a OR b AND c", a opens a group as Should,
    // b opens a second as Must because AND follows, and c joins it as Must, giving Should a,
    // Should (Must b, Must c).
    std::vector<std::vector<ClauseEntry>> groups;
    const std::size_t n = entries.size();
    auto start_group = [&](ClauseEntry e) {
        groups.emplace_back();
        groups.back().push_back(std::move(e));
    };
    for (std::size_t i = 0; i < n; ++i) {
        OperandEntry& e = entries[i];
        const bool last = i + 1 == n;
        const Operator next = last ? Operator::None : entries[i + 1].op;
        const bool must_not = e.sign == Occur::MustNot;
        switch (e.op) {
            case Operator::And:
                // Needs an open group. There is one because clause_list puts a first entry with
                // operator None in front, and that case starts a group.
                groups.back().push_back({e.sign.value_or(Occur::Must), std::move(e.ast)});
                break;
            case Operator::Or:
                // When AND follows, the negation needs no wrapping: it shares a group with the
                // clauses it is joined to, as in "a OR -b AND c".
                if (must_not && (last || next != Operator::And)) {
                    start_group(must_not_wrapped(std::move(e.ast)));
                } else if (last) {
                    start_group({e.sign.value_or(Occur::Should), std::move(e.ast)});
                } else {
                    const Occur deflt = next == Operator::And ? Occur::Must : Occur::Should;
                    start_group({e.sign.value_or(deflt), std::move(e.ast)});
                }
                break;
            case Operator::None:
                // With no operator on either side the sign is passed on as written, possibly
                // empty, so "a b" leaves the occurrence of both clauses open.
                if (last || next == Operator::None) {
                    start_group({e.sign, std::move(e.ast)});
                } else if (must_not && next == Operator::Or) {
                    start_group(must_not_wrapped(std::move(e.ast)));
                } else {
                    const Occur deflt = next == Operator::And ? Occur::Must : Occur::Should;
                    start_group({e.sign.value_or(deflt), std::move(e.ast)});
                }
                break;
        }
    }
    // A single group is already the whole answer: "a AND b" becomes one clause of two Must entries
    // without an extra level.
    if (groups.size() == 1) return UserInputAst::clause(std::move(groups.front()));
    std::vector<ClauseEntry> top;
    top.reserve(groups.size());
    for (auto& g : groups) {
        // A one-clause group moves up with its own occurrence; a longer one becomes a single
        // optional alternative.
        if (g.size() == 1) {
            top.push_back(std::move(g.front()));
        } else {
            top.push_back({Occur::Should, UserInputAst::clause(std::move(g))});
        }
    }
    return UserInputAst::clause(std::move(top));
}

// Serves one parse. It keeps only a view of the text, which must outlive it; the results own their
// strings.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    // Returns an empty clause for blank text and nullopt for text that does not fit the grammar to
    // its last byte.
    std::optional<UserInputAst> parse() {
        skip_blanks();
        auto tree = clause_list();
        // Tested before the tree, because clause_list can still return its earlier clauses when a
        // later one hit the nesting bound.
        if (too_deep_) return std::nullopt;
        if (!tree) {
            if (at_end()) return UserInputAst::clause({});
            return std::nullopt;
        }
        if (!at_end()) return std::nullopt;
        return rewrite(std::move(*tree));
    }

private:
    // ---- characters -------------------------------------------------------------------------

    bool at_end() const { return pos_ >= text_.size(); }

    // The character at byte offset `at` and its length in bytes.
    std::pair<char32_t, std::size_t> decode(std::size_t at) const {
        // Looking at or past the end is allowed and gives length 0, so rules can peek ahead
        // without a bounds check.
        if (at >= text_.size()) return {kEnd, 0};
        const auto b0 = static_cast<unsigned char>(text_[at]);
        if (b0 < 0x80) return {b0, 1};
        std::size_t len = 0;
        char32_t c = 0;
        char32_t min = 0;
        if ((b0 & 0xE0) == 0xC0) {
            len = 2, c = b0 & 0x1F, min = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            len = 3, c = b0 & 0x0F, min = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            len = 4, c = b0 & 0x07, min = 0x10000;
        } else {
            return {kBadByte, 1};
        }
        if (at + len > text_.size()) return {kBadByte, 1};
        for (std::size_t i = 1; i < len; ++i) {
            const auto b = static_cast<unsigned char>(text_[at + i]);
            if ((b & 0xC0) != 0x80) return {kBadByte, 1};
            c = (c << 6) | (b & 0x3F);
        }
        // Refuses overlong forms, surrogates and values beyond Unicode: the bytes C0 80 decode to
        // 0, below the minimum 0x80 for two bytes. A bad sequence counts as one byte, so scanning
        // still moves forward.
        if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {kBadByte, 1};
        return {c, len};
    }

    char32_t peek() const { return decode(pos_).first; }
    char32_t peek_at(std::size_t at) const { return decode(at).first; }

    // The bytes of the character at `at` (a bad byte is one byte of its own).
    std::string_view char_bytes(std::size_t at) const { return text_.substr(at, decode(at).second); }

    bool eat(char32_t c) {
        if (peek() != c) return false;
        ++pos_;  // only ever called with ASCII characters
        return true;
    }

    // Checks no word boundary. Callers that need one ask for blanks afterwards or include a space
    // in the token.
    bool eat_text(std::string_view token) {
        if (text_.substr(pos_, token.size()) != token) return false;
        pos_ += token.size();
        return true;
    }

    void skip_blanks() {
        while (!at_end() && is_blank(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    }

    bool skip_blanks1() {
        const std::size_t start = pos_;
        skip_blanks();
        return pos_ > start;
    }

    // Does not move the position. A result equal to `at` means there was no digit, which is how
    // callers detect a missing number.
    std::size_t skip_digits(std::size_t at) const {
        while (at < text_.size() && is_digit(static_cast<unsigned char>(text_[at]))) ++at;
        return at;
    }

    // ---- nesting bound -----------------------------------------------------------------------

    struct DepthGuard {
        explicit DepthGuard(Reader& r) : reader(r) { ++reader.depth_; }
        ~DepthGuard() { --reader.depth_; }
        DepthGuard(const DepthGuard&) = delete;
        DepthGuard& operator=(const DepthGuard&) = delete;
        Reader& reader;
    };

    // ---- rules -------------------------------------------------------------------------------

    std::optional<UserInputAst> clause_list() {
        const std::size_t save = pos_;
        skip_blanks();
        auto first = occur_leaf();
        if (!first) {
            pos_ = save;
            return std::nullopt;
        }
        const std::size_t after_first = pos_;
        std::vector<OperandEntry> operands;
        // A blank is required after the first clause; operand_clause then skips the blanks around
        // each later one.
        if (skip_blanks1()) {
            while (auto operand = operand_clause()) operands.push_back(std::move(*operand));
        }
        UserInputAst result;
        if (!operands.empty()) {
            operands.insert(operands.begin(),
                            OperandEntry{Operator::None, first->first, std::move(first->second)});
            result = combine_boolean_clauses(std::move(operands));
        } else {
            pos_ = after_first;
            // A lone negation needs a clause to carry its sign. For a lone clause '+' changes
            // nothing and is dropped, so "+a" gives the same tree as "a".
            if (first->first == Occur::MustNot) {
                std::vector<ClauseEntry> one;
                one.push_back({Occur::MustNot, std::move(first->second)});
                result = UserInputAst::clause(std::move(one));
            } else {
                result = std::move(first->second);
            }
        }
        skip_blanks();
        return result;
    }

    std::optional<OperandEntry> operand_clause() {
        const std::size_t save = pos_;
        Operator op = Operator::None;
        // The space belongs to the token, so a word such as ANDROID is not split into an operator
        // and a rest.
        if (eat_text("AND ")) {
            op = Operator::And;
        } else if (eat_text("OR ")) {
            op = Operator::Or;
        }
        skip_blanks();
        auto leaf = occur_leaf();
        if (!leaf) {
            pos_ = save;
            return std::nullopt;
        }
        skip_blanks();
        return OperandEntry{op, leaf->first, std::move(leaf->second)};
    }

    // Reads an optional sign, a leaf and an optional boost. The sign is returned beside the tree,
    // since its effect depends on the neighbouring operators.
    std::optional<std::pair<std::optional<Occur>, UserInputAst>> occur_leaf() {
        const std::size_t save = pos_;
        std::optional<Occur> sign;
        if (eat('-')) {
            sign = Occur::MustNot;
        } else if (eat('+')) {
            sign = Occur::Must;
        }
        auto tree = leaf();
        if (!tree) {
            pos_ = save;
            return std::nullopt;
        }
        if (peek() == '^') {
            std::size_t end = skip_digits(pos_ + 1);
            // Without a digit the '^' stays unread, and as no rule continues with it the parse
            // fails. A fraction counts only with digits after the point: "2." reads 2 and leaves
            // the point.
            if (end > pos_ + 1) {
                if (end < text_.size() && text_[end] == '.') {
                    const std::size_t frac_end = skip_digits(end + 1);
                    if (frac_end > end + 1) end = frac_end;
                }
                const double boost = parse_boost(text_.substr(pos_ + 1, end - pos_ - 1));
                pos_ = end;
                // A boost of 1 changes nothing, so no node is made for it.
                if (std::fabs(boost - 1.0) > std::numeric_limits<double>::epsilon()) {
                    tree = UserInputAst::boosted(std::move(*tree), boost);
                }
            }
        }
        return std::pair{sign, std::move(*tree)};
    }

    // Digits with an optional fraction, rounded to nearest; too large gives infinity and too
    // small (only zeros up to the 400th decimal place and beyond) gives zero.
    static double parse_boost(std::string_view digits) {
        double value = 0.0;
        const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // from_chars leaves the value untouched on a range error, for too large and too small
        // alike. A nonzero digit before the point tells them apart.
        if (ec == std::errc::result_out_of_range) {
            const std::string_view integral = digits.substr(0, digits.find('.'));
            const bool huge = integral.find_first_not_of('0') != std::string_view::npos;
            return huge ? std::numeric_limits<double>::infinity() : 0.0;
        }
        return value;
    }

    // Tries a parenthesized list, a lone '*', NOT, a literal and last a field applied to a group.
    // The order matters, since the first success is final.
    std::optional<UserInputAst> leaf() {
        if (too_deep_) return std::nullopt;
        // The stack's end counts as the nesting bound too: a thread with a small stack (a
        // Python thread may have 128 KiB) reaches it before kMaxNestingDepth.
        if (depth_ >= kMaxNestingDepth || base::below_stack_floor(stack_floor_)) {
            // The flag stays set, so the failure unwinds at once instead of each outer level
            // trying its other alternatives on the same text.
            too_deep_ = true;
            return std::nullopt;
        }
        DepthGuard guard(*this);
        const std::size_t save = pos_;
        if (eat('(')) {
            auto inner = clause_list();
            if (inner && eat(')')) return inner;
            // The list or its ')' may have failed far into the text, so the next alternatives need
            // the old position.
            pos_ = save;
        }
        if (too_deep_) return std::nullopt;
        if (peek() == '*') {
            const char32_t after = peek_at(pos_ + 1);
            // '*' matches everything only when it stands alone; with other text behind it, it is
            // left to the literal rule.
            if (after == kEnd || is_blank(after) || after == ')') {
                ++pos_;
                return UserInputAst(LeafAll{});
            }
        }
        // "NOT a" becomes a clause with one MustNot entry. NOTE has no blank after the keyword, so
        // the position is reset and it is read as a word. The operand is a bare leaf: in "NOT a^2"
        // the boost is read by occur_leaf and applies to the negated clause.
        if (eat_text("NOT")) {
            if (skip_blanks1()) {
                if (auto inner = leaf()) {
                    std::vector<ClauseEntry> one;
                    one.push_back({Occur::MustNot, std::move(*inner)});
                    return UserInputAst::clause(std::move(one));
                }
            }
            pos_ = save;
            if (too_deep_) return std::nullopt;
        }
        if (auto lit = literal()) return UserInputAst(std::move(*lit));
        return term_group();
    }

    // Handles title:(a b). It is reached because the literal rule accepts the field name, finds no
    // form starting with '(' and gives the text back.
    std::optional<UserInputAst> term_group() {
        const std::size_t save = pos_;
        auto field = field_name();
        if (!field) return std::nullopt;
        skip_blanks();
        if (eat('(')) {
            skip_blanks();
            auto inner = clause_list();
            if (inner && eat(')')) {
                apply_group_field(*inner, *field);
                return inner;
            }
        }
        pos_ = save;
        return std::nullopt;
    }

    std::optional<UserInputLeaf> literal() {
        const std::size_t save = pos_;
        auto field = field_name();
        const std::size_t after_field = pos_;
        std::optional<UserInputLeaf> leaf;
        using Form = std::optional<UserInputLeaf> (Reader::*)();
        // term_or_phrase must come last: a word may contain '>', '*' and '/', so it would swallow
        // ">5", "*" or "/ab/" before the special forms saw them.
        for (Form form : {&Reader::comparison_range, &Reader::bracket_range, &Reader::set,
                          &Reader::exists, &Reader::regex, &Reader::term_or_phrase}) {
            leaf = (this->*form)();
            if (leaf) break;
            // The forms may fail after having moved, for example past a bracket or a comparison
            // sign, so this reset is what makes the next one start right after the field.
            pos_ = after_field;
        }
        // set_field can turn down the leaf, for instance depending on the field; the literal then
        // fails as a whole and the field text is given back too.
        if (!leaf || !set_field(*leaf, std::move(field))) {
            pos_ = save;
            return std::nullopt;
        }
        return leaf;
    }

    // Reads a name up to ':' and returns it unescaped: "a\:b:" gives a:b. Without the colon the
    // position is reset, so an ordinary word is scanned here first and then again as a term.
    std::optional<std::string> field_name() {
        const std::size_t save = pos_;
        std::string name;
        auto take_escaped = [&]() -> bool {
            if (peek() != '\\') return false;
            const char32_t next = peek_at(pos_ + 1);
            // A backslash before any other character is no escape. Inside a name it is kept as
            // text; at the start it makes the rule fail.
            if (next == kEnd || !is_field_special(next)) return false;
            name.append(char_bytes(pos_ + 1));
            pos_ += 1 + char_bytes(pos_ + 1).size();
            return true;
        };
        const char32_t first = peek();
        if (!take_escaped()) {
            // A leading '-' is left for a sign or a negative number.
            if (first == kEnd || is_field_special(first) || first == '-') return std::nullopt;
            name.append(char_bytes(pos_));
            pos_ += char_bytes(pos_).size();
        }
        while (!at_end()) {
            if (take_escaped()) continue;
            const char32_t c = peek();
            if (c == '\\') {  // a lone backslash stays in the name
                name.push_back('\\');
                ++pos_;
                continue;
            }
            if (is_field_special(c)) break;
            name.append(char_bytes(pos_));
            pos_ += char_bytes(pos_).size();
        }
        skip_blanks();
        if (!eat(':')) {
            pos_ = save;
            return std::nullopt;
        }
        skip_blanks();
        return name;
    }

    std::optional<UserInputLeaf> comparison_range() {
        skip_blanks();
        enum { Ge, Le, Gt, Lt } op;
        // The two-character signs go first; otherwise '>' would match ">=18" and leave "=18" as
        // the value.
        if (eat_text(">=")) {
            op = Ge;
        } else if (eat_text("<=")) {
            op = Le;
        } else if (eat_text(">")) {
            op = Gt;
        } else if (eat_text("<")) {
            op = Lt;
        } else {
            return std::nullopt;
        }
        skip_blanks();
        auto value = range_value();
        if (!value) return std::nullopt;
        // Only one side is set: "age:>=18" gives an inclusive lower bound of 18 and leaves upper
        // at its default.
        LeafRange range;
        switch (op) {
            case Ge: range.lower = UserInputBound::inclusive(std::move(*value)); break;
            case Le: range.upper = UserInputBound::inclusive(std::move(*value)); break;
            case Gt: range.lower = UserInputBound::exclusive(std::move(*value)); break;
            case Lt: range.upper = UserInputBound::exclusive(std::move(*value)); break;
        }
        return range;
    }

    std::optional<UserInputLeaf> bracket_range() {
        bool lower_inclusive = false;
        if (eat('[')) {
            lower_inclusive = true;
        } else if (!eat('{')) {
            return std::nullopt;
        }
        skip_blanks();
        auto lower = range_value();
        // Blanks are required on both sides of TO, because a value runs on to the next white space
        // or bracket.
        if (!lower || !skip_blanks1() || !eat_text("TO") || !skip_blanks1()) return std::nullopt;
        auto upper = range_value();
        if (!upper) return std::nullopt;
        skip_blanks();
        // The two ends are independent, so "[1 TO 5}" includes 1 and excludes 5.
        bool upper_inclusive = false;
        if (eat(']')) {
            upper_inclusive = true;
        } else if (!eat('}')) {
            return std::nullopt;
        }
        LeafRange range;
        // '*' leaves this side unset, and the kind of bracket next to it then has no effect.
        if (*lower != "*") {
            range.lower = lower_inclusive ? UserInputBound::inclusive(std::move(*lower))
                                          : UserInputBound::exclusive(std::move(*lower));
        }
        if (*upper != "*") {
            range.upper = upper_inclusive ? UserInputBound::inclusive(std::move(*upper))
                                          : UserInputBound::exclusive(std::move(*upper));
        }
        return range;
    }

    std::optional<UserInputLeaf> set() {
        skip_blanks();
        if (!eat_text("IN") || !skip_blanks1() || !eat('[')) return std::nullopt;
        skip_blanks();
        LeafSet leaf;
        // "IN []" is accepted and gives a set without elements. Elements may be quoted, but only
        // their text is kept, not the kind of quotes.
        if (auto first = simple_term()) {
            leaf.elements.push_back(std::move(first->first));
            while (true) {
                const std::size_t before_separator = pos_;
                if (!skip_blanks1()) break;
                auto next = simple_term();
                if (!next) {
                    pos_ = before_separator;
                    break;
                }
                leaf.elements.push_back(std::move(next->first));
            }
        }
        if (!eat(']')) return std::nullopt;
        return leaf;
    }

    std::optional<UserInputLeaf> exists() {
        skip_blanks();
        if (!eat('*')) return std::nullopt;
        const char32_t next = peek();
        // The star must be the whole value; "title:*abc" fails here and is read as a word. '^'
        // counts as a stop, so a boost may follow.
        if (next != kEnd && !is_white_space(next) && !is_word_stop(next)) return std::nullopt;
        return LeafExists{};
    }

    std::optional<UserInputLeaf> regex() {
        if (!eat('/')) return std::nullopt;
        std::string pattern;
        while (!at_end()) {
            // Only the escaped slash is unescaped. Other backslashes go into the pattern as
            // written, since they belong to the regular expression.
            if (text_.substr(pos_, 2) == "\\/") {
                pattern.push_back('/');
                pos_ += 2;
                continue;
            }
            if (text_[pos_] == '/') break;
            pattern.append(char_bytes(pos_));
            pos_ += char_bytes(pos_).size();
        }
        if (pattern.empty() || !eat('/')) return std::nullopt;
        // Text directly after the closing slash means this was no pattern: "/a/b" is left to the
        // term rule and becomes a word.
        const char32_t next = peek();
        if (next != kEnd && !is_blank(next) && next != ')') return std::nullopt;
        return LeafRegex{std::nullopt, std::move(pattern)};
    }

    std::optional<UserInputLeaf> term_or_phrase() {
        auto term = simple_term();
        if (!term) return std::nullopt;
        UserInputLiteral lit;
        lit.phrase = std::move(term->first);
        lit.delimiter = term->second;
        // Words take in '*' and '~' themselves, so these suffixes are seen after quoted text or a
        // negative number, as in "ab c"* or "ab c"~2.
        if (eat('*')) {
            lit.prefix = true;
        } else if (peek() == '~') {
            const std::size_t end = skip_digits(pos_ + 1);
            std::uint32_t slop = 0;
            const char* first = text_.data() + pos_ + 1;
            const char* last = text_.data() + end;
            // A number too large for 32 bits is not consumed, and neither is a '~' without digits;
            // both stay in the text for the caller.
            if (end > pos_ + 1 && std::from_chars(first, last, slop).ec == std::errc()) {
                lit.slop = slop;
                pos_ = end;
            }
        }
        return lit;
    }

    // "-" digits [ "." digits ]
    std::optional<std::string> negative_number() {
        if (peek() != '-') return std::nullopt;
        std::size_t end = skip_digits(pos_ + 1);
        if (end == pos_ + 1) return std::nullopt;
        if (end < text_.size() && text_[end] == '.') {
            const std::size_t frac_end = skip_digits(end + 1);
            if (frac_end > end + 1) end = frac_end;
        }
        std::string number(text_.substr(pos_, end - pos_));
        pos_ = end;
        return number;
    }

    std::optional<std::pair<std::string, Delimiter>> simple_term() {
        // Comes before word, which refuses a leading '-'. At the start of a clause occur_leaf has
        // already taken the '-' as a sign, so "-5" there excludes 5, while "f:-5" searches for the
        // number.
        if (auto number = negative_number()) return std::pair{std::move(*number), Delimiter::None};
        if (auto q = quoted_text('\'')) return std::pair{std::move(*q), Delimiter::SingleQuotes};
        if (auto q = quoted_text('"')) return std::pair{std::move(*q), Delimiter::DoubleQuotes};
        if (auto w = word()) return std::pair{std::move(*w), Delimiter::None};
        return std::nullopt;
    }

    // A backslash is dropped and the character after it taken literally, including the delimiter.
    // Text without a closing delimiter fails and gives everything back.
    std::optional<std::string> quoted_text(char delimiter) {
        const std::size_t save = pos_;
        if (!eat(static_cast<unsigned char>(delimiter))) return std::nullopt;
        std::string text;
        while (!at_end()) {
            if (text_[pos_] == '\\' && pos_ + 1 < text_.size()) {
                const auto bytes = char_bytes(pos_ + 1);
                text.append(bytes);
                pos_ += 1 + bytes.size();
                continue;
            }
            if (text_[pos_] == delimiter) {
                ++pos_;
                return text;
            }
            text.append(char_bytes(pos_));
            pos_ += char_bytes(pos_).size();
        }
        pos_ = save;
        return std::nullopt;
    }

    std::optional<std::string> word() {
        const std::size_t start = pos_;
        bool has_backslash = false;
        auto take = [&](bool first) -> bool {
            const char32_t c = peek();
            if (c == '\\') {
                if (pos_ + 1 >= text_.size()) return false;
                has_backslash = true;
                pos_ += 1 + char_bytes(pos_ + 1).size();
                return true;
            }
            // '-' is refused only as the first character, so well-known is one word.
            if (c == kEnd || is_white_space(c) || is_word_stop(c) || (first && c == '-')) {
                return false;
            }
            pos_ += char_bytes(pos_).size();
            return true;
        };
        if (!take(true)) return std::nullopt;
        while (take(false)) {
        }
        const std::string_view raw = text_.substr(start, pos_ - start);
        // Bare keywords are never words, which stops "a OR" from treating OR as a term; in quotes
        // they are ordinary text.
        if (raw == "OR" || raw == "AND" || raw == "NOT" || raw == "IN") {
            pos_ = start;
            return std::nullopt;
        }
        if (!has_backslash) return std::string(raw);
        std::string out;
        out.reserve(raw.size());
        for (std::size_t i = 0; i < raw.size();) {
            if (raw[i] != '\\') {
                out.push_back(raw[i++]);
                continue;
            }
            if (i + 1 >= raw.size()) break;  // a backslash at the very end is dropped
            const std::size_t len = decode(start + i + 1).second;
            const char32_t c = decode(start + i + 1).first;
            // The backslash disappears where it was needed to get the character into the word, and
            // stays otherwise: a\:b gives a:b, but a\d keeps its backslash.
            if (!is_white_space(c) && !is_word_stop(c) && c != '-') out.push_back('\\');
            out.append(raw.substr(i + 1, len));
            i += 1 + len;
        }
        return out;
    }

    // A negative number, else a relaxed word (no escapes; stops at white space and range stops).
    std::optional<std::string> range_value() {
        if (auto number = negative_number()) return number;
        const std::size_t start = pos_;
        const char32_t first = peek();
        // Quotes are range stops, so a quoted value is refused here. A backquote is refused only
        // at the start.
        if (first == kEnd || is_white_space(first) || is_range_stop(first) || first == '`') {
            return std::nullopt;
        }
        pos_ += char_bytes(pos_).size();
        while (!at_end()) {
            const char32_t c = peek();
            if (is_white_space(c) || is_range_stop(c)) break;
            pos_ += char_bytes(pos_).size();
        }
        return std::string(text_.substr(start, pos_ - start));
    }

    std::string_view text_;
    // Byte offset of the next unread character, kept on a character boundary as decode sees it.
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
    // Taken once when the Reader is built and compared in each leaf call.
    const std::uintptr_t stack_floor_ = base::stack_floor(base::kParserStackReserve);
    bool too_deep_ = false;  // once set, every rule fails and so does the parse
};

}  // namespace

// Each call builds its own Reader, so calls share no parsing state. nullopt means the text was
// refused, which differs from the empty clause given for blank text.
std::optional<UserInputAst> parse_query(std::string_view text) { return Reader(text).parse(); }

}  // namespace wendex::query_grammar
