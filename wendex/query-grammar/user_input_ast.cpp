// Value operations of the user query tree (copy, equality, hash, debug text) and the three tree
// operations the grammar applies: set_field, apply_group_field and rewrite.
#include "wendex/query-grammar/user_input_ast.hpp"

#include <bit>
#include <cmath>
#include <functional>
#include <unordered_map>

#include <fmt/format.h>

namespace wendex::query_grammar {

// Gives the query tree its value behaviour and fills in fields or simplifies clause lists.
// Copying, comparing, hashing and printing each branch on the same three node kinds and recurse
// through boosts and clause entries. rewrite finds repeats by pairing hash_value with operator==,
// so two trees that compare equal must hash alike, and a change to one function has to be matched
// in the other. set_field overwrites a leaf's field while apply_group_field fills in a missing
// one, so a name already on an inner leaf survives the group's.
const char* occur_name(Occur occur) {
    switch (occur) {
        case Occur::Should: return "Should";
        case Occur::Must: return "Must";
        case Occur::MustNot: return "MustNot";
    }
    // Reached only by a value outside the three enumerators, such as one made by a cast.
    return "?";
}

bool set_field(UserInputLeaf& leaf, std::optional<std::string> field) {
    return std::visit(
        [&](auto& l) -> bool {
            using L = std::decay_t<decltype(l)>;
            if constexpr (std::is_same_v<L, UserInputLiteral>) {
                l.field_name = std::move(field);
            } else if constexpr (std::is_same_v<L, LeafExists>) {
                // This refusal comes before any assignment, so the leaf is still intact when the
                // caller sees false.
                if (!field) return false;
                l.field = std::move(*field);
            } else if constexpr (std::is_same_v<L, LeafAll>) {
                // An All leaf has no field to set.
            } else {
                // Ranges, sets and regexes hold an optional field, so an absent `field` clears a
                // name they already had.
                l.field = std::move(field);
            }
            return true;
        },
        leaf);
}

// Stores the list as given: an empty or one-entry list is neither refused nor simplified here,
// that is left to rewrite.
UserInputAst UserInputAst::clause(std::vector<ClauseEntry> entries) {
    UserInputAst ast;
    ast.node_ = UserInputClause{std::move(entries)};
    return ast;
}

// The child goes to the heap because a tree cannot contain itself by value. Nested boosts are not
// multiplied together: boosting by 2 and then by 3 gives two boost nodes.
UserInputAst UserInputAst::boosted(UserInputAst inner, double boost) {
    UserInputAst ast;
    ast.node_ = UserInputBoost{std::make_unique<UserInputAst>(std::move(inner)), boost};
    return ast;
}

namespace {

// A unique_ptr cannot be copied, so the boost branch builds a new child with the copy constructor,
// which comes back here for the next level. Clause entries get here too, since copying the vector
// copies each entry's tree. The boost's child is dereferenced unchecked, so a moved-from boost
// node must not be copied.
UserInputAst::Node copy_node(const UserInputAst::Node& node) {
    if (const auto* b = std::get_if<UserInputBoost>(&node)) {
        return UserInputBoost{std::make_unique<UserInputAst>(*b->ast), b->boost};
    }
    if (const auto* c = std::get_if<UserInputClause>(&node)) return UserInputClause{c->entries};
    return std::get<UserInputLeaf>(node);
}

// With plain == a NaN boost would differ from itself, so a tree would not equal its own copy and
// rewrite would keep repeated NaN boosts.
bool boost_equal(double a, double b) {
    if (std::isnan(a) && std::isnan(b)) return true;
    return a == b;
}

// The old seed feeds into the result, so the order of calls matters: mixing in the same values in
// another order generally gives another hash. Overflow wraps, as the arithmetic is unsigned.
void hash_combine(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

// Absent text gives 0, while a text whose own hash is 0 still gives 1.
std::size_t hash_optional_text(const std::optional<std::string>& text) {
    return text ? std::hash<std::string>()(*text) * 31 + 1 : 0;
}

std::size_t hash_leaf(const UserInputLeaf& leaf) {
    // Starting from the leaf kind sets apart leaves with the same texts, such as a set and a
    // regex. LeafAll has no branch below, so its index, 1, is its whole hash.
    std::size_t seed = leaf.index();
    std::visit(
        [&](const auto& l) {
            using L = std::decay_t<decltype(l)>;
            if constexpr (std::is_same_v<L, UserInputLiteral>) {
                hash_combine(seed, hash_optional_text(l.field_name));
                hash_combine(seed, std::hash<std::string>()(l.phrase));
                hash_combine(seed, static_cast<std::size_t>(l.delimiter));
                hash_combine(seed, l.slop);
                hash_combine(seed, l.prefix ? 1 : 0);
            } else if constexpr (std::is_same_v<L, LeafRange>) {
                hash_combine(seed, hash_optional_text(l.field));
                // The kind is mixed in beside the text, so an inclusive and an exclusive bound on
                // the same text hash differently, as equality requires them to differ.
                for (const auto* b : {&l.lower, &l.upper}) {
                    hash_combine(seed, static_cast<std::size_t>(b->kind));
                    hash_combine(seed, std::hash<std::string>()(b->text));
                }
            } else if constexpr (std::is_same_v<L, LeafSet>) {
                hash_combine(seed, hash_optional_text(l.field));
                // Elements count in written order, as in vector equality: IN["a", "b"] and IN["b",
                // "a"] are different leaves.
                for (const auto& e : l.elements) hash_combine(seed, std::hash<std::string>()(e));
            } else if constexpr (std::is_same_v<L, LeafExists>) {
                hash_combine(seed, std::hash<std::string>()(l.field));
            } else if constexpr (std::is_same_v<L, LeafRegex>) {
                hash_combine(seed, hash_optional_text(l.field));
                hash_combine(seed, std::hash<std::string>()(l.pattern));
            }
        },
        leaf);
    return seed;
}

// A doubled brace is fmt's escape for a single one, so an exclusive bound on a prints as {"a". An
// unbounded end ignores its text.
std::string bound_lower(const UserInputBound& b) {
    switch (b.kind) {
        case UserInputBound::Kind::Inclusive: return fmt::format("[\"{}\"", b.text);
        case UserInputBound::Kind::Exclusive: return fmt::format("{{\"{}\"", b.text);
        case UserInputBound::Kind::Unbounded: break;
    }
    return "(*";
}

std::string bound_upper(const UserInputBound& b) {
    switch (b.kind) {
        case UserInputBound::Kind::Inclusive: return fmt::format("\"{}\"]", b.text);
        case UserInputBound::Kind::Exclusive: return fmt::format("\"{}\"}}", b.text);
        case UserInputBound::Kind::Unbounded: break;
    }
    return "*)";
}

std::string field_prefix(const std::optional<std::string>& field) {
    return field ? *field + ":" : std::string();
}

// Texts are inserted without escaping the quotes or slashes inside them, so the result is for
// reading and need not parse back to the same leaf.
std::string leaf_debug(const UserInputLeaf& leaf) {
    return std::visit(
        [](const auto& l) -> std::string {
            using L = std::decay_t<decltype(l)>;
            if constexpr (std::is_same_v<L, UserInputLiteral>) {
                std::string out = field_prefix(l.field_name);
                switch (l.delimiter) {
                    case Delimiter::DoubleQuotes: out += '"' + l.phrase + '"'; break;
                    case Delimiter::SingleQuotes: out += '\'' + l.phrase + '\''; break;
                    case Delimiter::None: out += l.phrase; break;
                }
                if (l.slop != 0) out += fmt::format("~{}", l.slop);
                if (l.prefix) out += '*';
                return out;
            } else if constexpr (std::is_same_v<L, LeafAll>) {
                return "*";
            } else if constexpr (std::is_same_v<L, LeafRange>) {
                return field_prefix(l.field) + bound_lower(l.lower) + " TO " + bound_upper(l.upper);
            } else if constexpr (std::is_same_v<L, LeafSet>) {
                std::string out = field_prefix(l.field) + "IN[";
                for (std::size_t i = 0; i < l.elements.size(); ++i) {
                    if (i) out += ", ";
                    out += '"' + l.elements[i] + '"';
                }
                return out + "]";
            } else if constexpr (std::is_same_v<L, LeafExists>) {
                return l.field + ":EXISTS";
            } else {
                return field_prefix(l.field) + "/" + l.pattern + "/";
            }
        },
        leaf);
}

}  // namespace

UserInputAst::UserInputAst(const UserInputAst& other) : node_(copy_node(other.node_)) {}

UserInputAst& UserInputAst::operator=(const UserInputAst& other) {
    // The copy is complete before node_ is replaced, so a failed allocation leaves this tree
    // unchanged, and a tree can be assigned from one of its own subtrees.
    if (this != &other) node_ = copy_node(other.node_);
    return *this;
}

bool operator==(const UserInputAst& a, const UserInputAst& b) {
    // Once the kinds match, b's pointers below can be dereferenced without a null check.
    if (a.node_.index() != b.node_.index()) return false;
    if (const auto* ca = a.as_clause()) return ca->entries == b.as_clause()->entries;
    if (const auto* ba = a.as_boost()) {
        const auto* bb = b.as_boost();
        return boost_equal(ba->boost, bb->boost) && *ba->ast == *bb->ast;
    }
    return *a.as_leaf() == *b.as_leaf();
}

std::size_t hash_value(const UserInputAst& ast) {
    std::size_t seed = ast.node().index() * 0x51ed27ULL;
    if (const auto* c = ast.as_clause()) {
        hash_combine(seed, c->entries.size());
        for (const auto& e : c->entries) hash_combine(seed, hash_value(e));
    } else if (const auto* b = ast.as_boost()) {
        double v = b->boost;
        // The hash is taken from the bits and NaN has many bit patterns, so all are folded into
        // one. Otherwise two boosts that boost_equal accepts could hash apart.
        if (std::isnan(v)) v = std::numeric_limits<double>::quiet_NaN();
        if (v == 0.0) v = 0.0;  // folds -0.0 into 0.0
        hash_combine(seed, std::hash<std::uint64_t>()(std::bit_cast<std::uint64_t>(v)));
        hash_combine(seed, hash_value(*b->ast));
    } else {
        hash_combine(seed, hash_leaf(*ast.as_leaf()));
    }
    return seed;
}

std::size_t hash_value(const ClauseEntry& entry) {
    // Absent is 0, Should 1, Must 2 and MustNot 3, so an entry without an occurrence starts from
    // another seed than a Should entry.
    std::size_t seed = entry.occur ? static_cast<std::size_t>(*entry.occur) + 1 : 0;
    hash_combine(seed, hash_value(entry.ast));
    return seed;
}

std::string UserInputAst::debug() const {
    if (const auto* c = as_clause()) {
        std::string out = "[";
        for (std::size_t i = 0; i < c->entries.size(); ++i) {
            if (i) out += ", ";
            const auto& e = c->entries[i];
            out += fmt::format("({}, {})", e.occur ? occur_name(*e.occur) : "-", e.ast.debug());
        }
        return out + "]";
    }
    if (const auto* b = as_boost()) return fmt::format("({})^{}", b->ast->debug(), b->boost);
    return leaf_debug(*as_leaf());
}

void apply_group_field(UserInputAst& ast, const std::string& field) {
    UserInputAst* node = &ast;
    while (auto* b = std::get_if<UserInputBoost>(&node->node())) node = b->ast.get();
    if (auto* c = node->as_clause()) {
        for (auto& e : c->entries) apply_group_field(e.ast, field);
        return;
    }
    auto& leaf = std::get<UserInputLeaf>(node->node());
    std::visit(
        [&](auto& l) {
            using L = std::decay_t<decltype(l)>;
            if constexpr (std::is_same_v<L, UserInputLiteral>) {
                // An inner name wins: with group field title over the leaves a and body:b, a
                // becomes title:a and body:b stays.
                if (!l.field_name) l.field_name = field;
            } else if constexpr (std::is_same_v<L, LeafRange> || std::is_same_v<L, LeafSet> ||
                                 std::is_same_v<L, LeafRegex>) {
                if (!l.field) l.field = field;
            }
        },
        leaf);
    // Done after the visit, because giving the variant another alternative destroys the object
    // that `l` refers to.
    if (std::holds_alternative<LeafAll>(leaf)) leaf = LeafExists{field};
}

// Works on a tree passed by value and returns it. For example [(-, [(Must, a), (Must, a)]), (-,
// b)] first has its inner list cut to [(Must, a)], which is then lifted, giving [(Must, a), (-,
// b)].
UserInputAst rewrite(UserInputAst ast) {
    auto* clause = ast.as_clause();
    if (!clause) return ast;
    std::vector<ClauseEntry> kept;
    kept.reserve(clause->entries.size());
    // Hash of each kept entry -> its index in `kept`; equal entries are only compared within
    // one hash bucket.
    std::unordered_multimap<std::size_t, std::size_t> seen;
    for (auto& entry : clause->entries) {
        // Children come first, so that entries are hashed and compared in their reduced form and a
        // list cut to one entry can still be lifted below.
        entry.ast = rewrite(std::move(entry.ast));
        const std::size_t h = hash_value(entry);
        auto [first, last] = seen.equal_range(h);
        bool repeated = false;
        for (auto it = first; it != last && !repeated; ++it) repeated = kept[it->second] == entry;
        if (repeated) continue;
        // The size is read before the push, so it is the index this entry is about to get.
        seen.emplace(h, kept.size());
        kept.push_back(std::move(entry));
    }
    for (auto& entry : kept) {
        // An entry with its own occurrence stays, since lifting would lose it: (MustNot, [(Must,
        // a)]) would turn into (Must, a).
        if (entry.occur) continue;
        auto* inner = entry.ast.as_clause();
        if (!inner || inner->entries.size() != 1) continue;
        // The inner entry lives inside the one being overwritten, so it is moved out to a local
        // first. One lift is enough, because the inner list has already been through rewrite.
        ClauseEntry lifted = std::move(inner->entries.front());
        entry = std::move(lifted);
    }
    return UserInputAst::clause(std::move(kept));
}

}  // namespace wendex::query_grammar
