// The user query tree: what the query grammar makes of a search text and what the query parser
// reads. It holds only texts (field names, terms, phrases, bounds, set elements, patterns); no
// schema, field type or analyzer is involved yet.
//
// Trees are plain owned values: copying copies every node, equality is structural (NaN boosts
// equal each other, 0.0 equals -0.0) and `hash_value` agrees with it. A tree is used by one
// thread at a time. Copy, equality, hash and rewrite recurse once per level; trees built by the
// grammar are depth-bounded (query_grammar.hpp), so the recursion is too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace wendex::query_grammar {

enum class Occur : std::uint8_t { Should = 0, Must = 1, MustNot = 2 };
const char* occur_name(Occur occur);  // "Should", "Must", "MustNot"

// How a literal's text was written.
enum class Delimiter : std::uint8_t { SingleQuotes, DoubleQuotes, None };

struct UserInputBound {
    enum class Kind : std::uint8_t { Inclusive, Exclusive, Unbounded };
    Kind kind = Kind::Unbounded;
    std::string text;  // empty for Unbounded

    static UserInputBound inclusive(std::string t) { return {Kind::Inclusive, std::move(t)}; }
    static UserInputBound exclusive(std::string t) { return {Kind::Exclusive, std::move(t)}; }
    static UserInputBound unbounded() { return {Kind::Unbounded, {}}; }
    friend bool operator==(const UserInputBound&, const UserInputBound&) = default;
};

struct UserInputLiteral {
    std::optional<std::string> field_name;
    std::string phrase;  // escapes already applied; may be empty
    Delimiter delimiter = Delimiter::None;
    std::uint32_t slop = 0;
    bool prefix = false;
    friend bool operator==(const UserInputLiteral&, const UserInputLiteral&) = default;
};

// The leaf kinds besides literals.
struct LeafAll {
    friend bool operator==(const LeafAll&, const LeafAll&) = default;
};
struct LeafRange {
    std::optional<std::string> field;
    UserInputBound lower;
    UserInputBound upper;
    friend bool operator==(const LeafRange&, const LeafRange&) = default;
};
struct LeafSet {
    std::optional<std::string> field;
    std::vector<std::string> elements;  // in the order written; may be empty
    friend bool operator==(const LeafSet&, const LeafSet&) = default;
};
struct LeafExists {
    std::string field;  // always present
    friend bool operator==(const LeafExists&, const LeafExists&) = default;
};
struct LeafRegex {
    std::optional<std::string> field;
    std::string pattern;
    friend bool operator==(const LeafRegex&, const LeafRegex&) = default;
};

using UserInputLeaf = std::variant<UserInputLiteral, LeafAll, LeafRange, LeafSet, LeafExists, LeafRegex>;

// Stores the field name read before a literal's value into the leaf, overwriting what it held.
// Returns false (leaf unchanged) when `field` is absent and the leaf is an Exists test, which
// always needs a field; an All leaf ignores `field`.
bool set_field(UserInputLeaf& leaf, std::optional<std::string> field);

class UserInputAst;

struct ClauseEntry;

struct UserInputClause {
    std::vector<ClauseEntry> entries;  // empty: the empty query
};

struct UserInputBoost {
    std::unique_ptr<UserInputAst> ast;  // never null in a valid tree
    double boost = 1.0;
};

class UserInputAst {
public:
    using Node = std::variant<UserInputClause, UserInputBoost, UserInputLeaf>;

    UserInputAst() : node_(UserInputClause{}) {}  // the empty query
    UserInputAst(UserInputLeaf leaf) : node_(std::move(leaf)) {}  // NOLINT: a leaf is a tree
    static UserInputAst clause(std::vector<ClauseEntry> entries);
    static UserInputAst boosted(UserInputAst inner, double boost);

    UserInputAst(const UserInputAst& other);
    UserInputAst& operator=(const UserInputAst& other);
    UserInputAst(UserInputAst&&) noexcept = default;
    UserInputAst& operator=(UserInputAst&&) noexcept = default;
    ~UserInputAst() = default;

    const Node& node() const { return node_; }
    Node& node() { return node_; }
    const UserInputClause* as_clause() const { return std::get_if<UserInputClause>(&node_); }
    const UserInputBoost* as_boost() const { return std::get_if<UserInputBoost>(&node_); }
    const UserInputLeaf* as_leaf() const { return std::get_if<UserInputLeaf>(&node_); }
    UserInputClause* as_clause() { return std::get_if<UserInputClause>(&node_); }

    // A compact one-line text for diagnostics and tests:
    //   clause   [(Must, a), (-, b)]          ("-" marks an absent occurrence)
    //   boost    (a)^2
    //   literal  field:text, field:"text", field:'text', then ~slop when not 0 and * when prefix
    //   all      *
    //   range    field:["lo" TO "hi"}  (bracket per kind; (* and *) for unbounded ends)
    //   set      field:IN["a", "b"]
    //   exists   field:EXISTS
    //   regex    field:/pattern/
    std::string debug() const;

    friend bool operator==(const UserInputAst& a, const UserInputAst& b);

private:
    Node node_;
};

struct ClauseEntry {
    std::optional<Occur> occur;
    UserInputAst ast;
    friend bool operator==(const ClauseEntry& a, const ClauseEntry& b) {
        return a.occur == b.occur && a.ast == b.ast;
    }
};

// Hashes agreeing with equality (all NaN boosts hash alike, -0.0 as 0.0).
std::size_t hash_value(const UserInputAst& ast);
std::size_t hash_value(const ClauseEntry& entry);

// Gives a term group's field to the leaves below `ast` (through boosts and clause lists): leaves
// without a field take `field`, an All leaf becomes an Exists test on it, the rest stay.
void apply_group_field(UserInputAst& ast, const std::string& field);

// The last step of every successful parse: bottom-up through clause lists (not below a boost),
// drops entries equal to an earlier entry of the same list, then replaces every entry without
// an occurrence whose subtree is a one-entry clause list by that inner entry. The top node is
// never replaced.
UserInputAst rewrite(UserInputAst ast);

}  // namespace wendex::query_grammar
