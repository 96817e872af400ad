// The parser's shortcuts (first-byte tests in front of rules, scanners for the lexical rules)
// against the reference path that runs every rule's matcher: trees and errors must be the same
// byte for byte, for accepted and rejected inputs, for every start rule, and next to the
// nesting limit where the shortcuts step aside.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "parser_fuzz_support.hpp"
#include "parser_test_support.hpp"

namespace {

using vtql_test::Rule;
using vtql_test::VtqlParser;

// Each input is run under all three rules, whichever one it was written for, which also covers
// texts that fail early or match only in part.
constexpr Rule kStartRules[] = {Rule::statement, Rule::vm_assignment, Rule::vm_expression};

// Counts the inputs on which both paths agreed about acceptance. The tests check the totals at the
// end, so that a run in which nearly everything is rejected cannot pass unnoticed.
struct Tally {
    std::size_t accepted = 0;
    std::size_t rejected = 0;
};

// Parses `input` both ways; returns false (after reporting) when they differ.
bool same_both_ways(Rule start, const std::string& input, Tally& tally) {
    const auto fast = VtqlParser::parse(start, input);
    const auto reference = VtqlParser::parse_reference(start, input);
    // At most 300 bytes of the input are quoted, since the nesting inputs are over a thousand
    // bytes long.
    const std::string where = std::string(vetchdb::query::vtql::parser::rule_name(start)) + " on «" +
                              input.substr(0, 300) + "»";
    // This check has to come first: after it both results hold trees or both hold errors, so
    // reading the reference's value or error below is valid.
    if (fast.has_value() != reference.has_value()) {
        ADD_FAILURE() << "one path accepts, the other rejects: " << where;
        return false;
    }
    if (fast) {
        ++tally.accepted;
        // The dump covers rule names, offsets and nesting; the node count is compared in addition
        // to it.
        if (fast->to_span_string() != reference->to_span_string() ||
            fast->node_count() != reference->node_count()) {
            ADD_FAILURE() << "trees differ: " << where << "\n" << fast->to_span_string() << "\n"
                          << reference->to_span_string();
            return false;
        }
        return true;
    }
    ++tally.rejected;
    const auto& a = fast.error();
    const auto& b = reference.error();
    // The text form is compared besides the fields, so the rendered source line and marker must
    // agree too.
    if (a.position != b.position || a.expected != b.expected ||
        a.nesting_too_deep != b.nesting_too_deep || a.to_string() != b.to_string()) {
        ADD_FAILURE() << "errors differ: " << where << "\n" << a.to_string() << "\n" << b.to_string();
        return false;
    }
    return true;
}

// ---- a generator of statement-like texts: mostly valid, with the lexical corner cases ----

class Generator {
public:
    // With a fixed seed, repeated runs of one build test the same texts. An added or removed
    // pick() changes all texts after it, and so can another compiler, because C++ does not fix the
    // order in which the operands of + are evaluated.
    explicit Generator(std::uint64_t seed) : rng_(seed) {}

    std::string statement() {
        std::string s;
        // Values 4 to 7 fall to the default, so half of the statements are queries and each other
        // kind gets one eighth.
        switch (pick(8)) {
            case 0: s = "ADD" + gap() + pattern(); break;
            case 1: s = "DELETE" + gap() + pattern() + maybe_where() + maybe_limit(); break;
            case 2:
                s = "UPDATE" + gap() + pattern() + gap() + "SET" + gap() + name() + "." + name() + gap() +
                    "=" + gap() + expression(3);
                break;
            case 3:
                s = "CREATE INDEX ON " + name() + "(" + name() + ")" + (pick(2) ? " TYPE hash" : "");
                break;
            default: s = query(); break;
        }
        // The case change runs over the finished text and so reaches names and string contents as
        // well: an escape such as \t can become \T.
        return keyword_case(s);
    }

    std::string vm_text() {
        return pick(2) ? name() + gap() + "=" + gap() + vm_expression(3) : vm_expression(3);
    }

    // A text damaged at one place: cut, a byte dropped, or a token spliced in.
    std::string damaged(std::string s) {
        // Without this, pick(0) would divide by zero.
        if (s.empty()) return s;
        // The position is below the size, so a cut removes at least one byte and may leave
        // nothing, and a token goes in front of an existing byte, never at the very end.
        const std::size_t at = pick(s.size());
        switch (pick(3)) {
            case 0: s.resize(at); break;
            case 1: s.erase(at, 1); break;
            // The two raw bytes are the start of a three-byte UTF-8 character without its last
            // byte, so the parsers also meet broken encoding. Dropping a single byte can have the
            // same effect.
            default: s.insert(at, pick_of({"(", ")", "'", "\"", "\\", "-", "{", ":", ",", ".", "/*", "and",
                                           "\xE2\x82", "9.", "-x"}));
        }
        return s;
    }

private:
    // Returns 0 to n - 1; n must not be zero. All random choices go through here, so pick(4) == 0
    // means one time in four.
    std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }
    std::string pick_of(std::initializer_list<const char*> options) {
        return *(options.begin() + pick(options.size()));
    }

    // Never empty, so words on both sides stay apart. The line comment brings its own newline,
    // without which it would swallow the rest of the text.
    std::string gap() {
        switch (pick(8)) {
            case 0: return "  ";
            case 1: return "\n";
            case 2: return " /* c */ ";
            case 3: return " // line\n";
            case 4: return "\t";
            default: return " ";
        }
    }

    // Keywords and names in random ASCII case.
    std::string keyword_case(std::string s) {
        for (char& c : s) {
            // Only ASCII letters are touched, so the bytes of multi-byte characters stay whole.
            // Each letter flips one time in four.
            if (c >= 'a' && c <= 'z' && pick(4) == 0) c = static_cast<char>(c - 'a' + 'A');
            else if (c >= 'A' && c <= 'Z' && pick(4) == 0) c = static_cast<char>(c - 'A' + 'a');
        }
        return s;
    }

    // Includes whole keywords and names that merely start with one, such as "orange" and "andrew",
    // where a first-byte or prefix shortcut could mistake one for the other.
    std::string name() {
        return pick_of({"n", "a", "b", "r", "age", "name", "Person", "KNOWS", "x_1", "or", "and", "not",
                        "null", "true", "falsey", "orange", "andrew", "nothing", "where", "limit"});
    }

    // Some entries are broken: two have no closing quote, and one holds a lone UTF-8 lead byte
    // right before a quote. An open string can run on to the next quote in the statement.
    std::string string_literal() {
        return pick_of({"'p777'", "\"Ann\"", "''", "'it\\'s'", "\"a\\\\b\"", "'tab\\t'", "'caf\xC3\xA9'",
                        "'\xE2\x82\xAC'", "'\xF0\x9F\x98\x80 x'", "\"q\\\"\"", "'\xE2'x'", "'\\x'",
                        "'open", "\"a\\"});
    }

    std::string number() {
        return pick_of({"0", "7", "50", "-3", "2.5", "-0.25", "1.", "007", "18446744073709551616", "3.x"});
    }

    std::string value() {
        switch (pick(4)) {
            case 0: return string_literal();
            case 1: return number();
            case 2: return pick_of({"true", "FALSE", "null", "Null"});
            default: return number();
        }
    }

    std::string primary(int depth) {
        // The last two cases recurse with a smaller depth. At depth 0 just the first four can be
        // picked, which is what ends the recursion.
        switch (pick(depth > 0 ? 6 : 4)) {
            case 0: return value();
            case 1: return name();
            case 2: return name() + "." + name();
            case 3: return pick_of({"count(*)", "count(n)", "pagerank(n)", "f()"});
            case 4: return "(" + gap() + expression(depth - 1) + gap() + ")";
            default: return name() + "(" + expression(depth - 1) + ", " + expression(depth - 1) + ")";
        }
    }

    std::string expression(int depth) {
        std::string s = (pick(6) == 0 ? pick_of({"!", "-", "- "}) : "") + primary(depth);
        // Adds up to two more operands, and none at depth 0. Operators are drawn freely, so a
        // chain like "a < b < c" can appear, which the grammar takes only up to the second
        // comparison.
        const std::size_t more = depth > 0 ? pick(3) : 0;
        for (std::size_t i = 0; i < more; ++i) {
            s += gap() + pick_of({"+", "-", "*", "/", "%", "=", "!=", "<=", ">=", "<", ">", "and", "or",
                                  "AND", "Or"}) +
                 gap() + primary(depth - 1);
        }
        return s;
    }

    std::string vm_expression(int depth) {
        // The choice "NOT(" opens a parenthesis that is not closed here, so such a text cannot be
        // taken as a whole.
        std::string s = pick(5) == 0 ? pick_of({"not ", "!", "-", "NOT("}) : "";
        s += depth > 0 && pick(4) == 0 ? "(" + vm_expression(depth - 1) + ")" : primary(0);
        if (depth > 0 && pick(2)) {
            s += gap() + pick_of({"+", "-", "*", "/", "%", "=", "<", ">=", "and", "or", "not"}) + gap() +
                 vm_expression(depth - 1);
        }
        return s;
    }

    std::string node() {
        std::string s = "(";
        if (pick(4)) s += name();
        if (pick(2)) s += ":" + name();
        if (pick(3) == 0) {
            s += gap() + "{" + name() + ": " + value() + (pick(2) ? ", " + name() + ": " + value() : "") + "}";
        }
        return s + ")";
    }

    std::string relationship() {
        switch (pick(6)) {
            case 0: return pick_of({"->", "<-", "<->", "--"});
            case 1: return "-[:" + name() + "]->";
            case 2: return "<-[" + name() + ":" + name() + "]-";
            case 3: return "-[" + name() + " {w: " + number() + "}]-";
            case 4: return "-[:" + name() + "]->{" + pick_of({"1,3", "2", "2,", "1,x"}) + "}";
            default: return "->[" + name() + "]<-";
        }
    }

    std::string pattern() {
        std::string s = node();
        // Zero to two hops, each a relationship followed by a node, so a pattern always ends in a
        // node.
        for (std::size_t hops = pick(3); hops > 0; --hops) s += relationship() + node();
        return s;
    }

    std::string maybe_where() { return pick(2) ? gap() + "WHERE" + gap() + expression(3) : ""; }
    std::string maybe_limit() {
        return pick(3) == 0 ? gap() + "LIMIT " + number() + (pick(2) ? " OFFSET " + number() : "") : "";
    }

    // Optional clauses are added in one fixed order. HAVING appears only after GROUP BY, and
    // OFFSET only after LIMIT.
    std::string query() {
        std::string s = pick(6) == 0 ? pick_of({"EXPLAIN ", "PROFILE "}) : "";
        s += "FIND" + gap() + (pick(5) == 0 ? "DISTINCT " : "");
        if (pick(8) == 0) {
            s += "*";
        } else {
            s += expression(2) + (pick(3) == 0 ? " AS " + name() : "");
            if (pick(2)) s += "," + gap() + expression(2);
        }
        s += gap() + "FROM" + gap() + pattern() + (pick(4) == 0 ? ", " + pattern() : "");
        s += maybe_where();
        if (pick(6) == 0) s += " INIT " + string_literal() + " GATHER 'x = x + 1' RETURN 'x'";
        if (pick(4) == 0) s += " GROUP BY " + expression(1) + (pick(3) == 0 ? " HAVING count(n) > 1" : "");
        if (pick(3) == 0) s += " ORDER BY " + expression(1) + pick_of({"", " ASC", " desc", " DESCENDING"});
        s += maybe_limit();
        if (pick(8) == 0) s += " AT TIMESTAMP " + number();
        if (pick(8) == 0) s += pick_of({" EXPORT csv", " export json", " EXPORT PARQUET 'o.parquet'",
                                        " export arrow with header = true"});
        return s;
    }

    std::mt19937_64 rng_;
};

TEST(ParserDifferential, GeneratedStatementsAndTheirDamagedForms) {
    Generator gen(0xD1FF);
    Tally tally;
    for (int i = 0; i < 2500; ++i) {
        const std::string text = gen.statement();
        const std::string vm = gen.vm_text();
        // Two texts, each whole and damaged, under three start rules make 12 comparisons per round
        // and 30000 in all; each outcome must reach a tenth of that.
        for (const std::string& input : {text, gen.damaged(text), vm, gen.damaged(vm)}) {
            for (Rule start : kStartRules) {
                // A reported failure does not end the test by itself, so the loop stops at the
                // first difference instead of repeating it for thousands of inputs.
                if (!same_both_ways(start, input, tally)) return;
            }
        }
    }
    // Both outcomes must be well represented, or the comparison proves little.
    EXPECT_GT(tally.accepted, 3000u);
    EXPECT_GT(tally.rejected, 3000u);
}

TEST(ParserDifferential, FuzzCorpusAndMutants) {
    std::mt19937_64 rng(0xC0DE);
    Tally tally;
    std::vector<std::string> inputs = vtql_fuzz::seed_corpus();
    for (int i = 0; i < 3000; ++i) {
        const auto& corpus = vtql_fuzz::seed_corpus();
        // Each mutant is made from a seed, not from an earlier mutant, so the damage does not pile
        // up.
        inputs.push_back(vtql_fuzz::mutate(rng, corpus[rng() % corpus.size()]));
    }
    for (const std::string& input : inputs) {
        for (Rule start : kStartRules) {
            if (!same_both_ways(start, input, tally)) return;
        }
    }
    EXPECT_GT(tally.accepted, 500u);
    EXPECT_GT(tally.rejected, 500u);
}

// Leaves of every shortcut kind at every depth around the nesting limit: each "!" of a path
// program adds one rule level, so the sweep puts the leaf on both sides of the point where
// the shortcuts step aside and where the nesting error begins.
TEST(ParserDifferential, LeavesAtTheNestingLimit) {
    Tally tally;
    for (const char* leaf : {"x", "abc_1", "'s'", "\"t\\\"\"", "12", "-3.5", "null", "true", "(x)", "",
                             "'open", "9."}) {
        // 31 depths for each of 12 leaves under three start rules give 1116 comparisons. The depth
        // comes from vm_expression; vm_assignment begins with a name and fails at the first bang.
        for (std::size_t bangs = 1000; bangs <= 1030; ++bangs) {
            const std::string input = std::string(bangs, '!') + leaf + " and y";
            for (Rule start : kStartRules) {
                if (!same_both_ways(start, input, tally)) return;
            }
        }
    }
    // A parenthesis passes through the eight levels from vm_expression down to
    // vm_primary_expression, so 120 to 130 of them make about 960 to 1040 levels, near the depth
    // that the bangs reach one at a time.
    for (std::size_t parens = 120; parens <= 130; ++parens) {
        const std::string inner = std::string(parens, '(') + "n.a = 'v'" + std::string(parens, ')');
        if (!same_both_ways(Rule::statement, "find n from (n) where " + inner, tally)) return;
        if (!same_both_ways(Rule::vm_expression, inner, tally)) return;
    }
    EXPECT_GT(tally.accepted, 10u);
    EXPECT_GT(tally.rejected, 10u);
}

}  // namespace
