// The pattern and write-statement builders: node and relationship patterns (arrows, direction,
// relationship specification, quantifier, property maps), WHERE, LIMIT, and the bodies of ADD,
// DELETE and UPDATE.
#include <fmt/format.h>

#include "query/vtql/parser/build_support.hpp"
#include "query/vtql/parser/builder.hpp"

namespace vetchdb::query::vtql::parser {

using detail::parse_failure;

namespace {

// Reads the `property` children of a property_map node into `map`; the last occurrence of a
// name wins.
BuildResult<bool> read_property_map(const ParseNode& node, PropertyMap& map) {
    for (ParseNode property : node.children()) {
        if (property.rule() != Rule::property) continue;
        std::optional<std::string> key;
        std::optional<PropertyValue> value;
        for (ParseNode part : property.children()) {
            if (part.rule() == Rule::identifier) {
                // The first identifier is the name and later ones are ignored, while a later value
                // part replaces an earlier one.
                if (!key) key = std::string(part.text());
            } else if (part.rule() == Rule::value) {
                value = TRY(build_property_value(part));
            }
        }
        // An entry is stored once both halves were found. A value that fails to build returns
        // before this point with earlier entries already in `map`; the callers pass the error on
        // and drop the pattern that owns the map.
        if (key && value) map.insert_or_assign(std::move(*key), std::move(*value));
    }
    return true;
}

// A node pattern into `result`, which is default-constructed.
BuildResult<bool> read_node(const ParseNode& node, NodePattern& result) {
    for (ParseNode child : node.children()) {
        if (child.rule() == Rule::identifier) {
            // The first identifier becomes the variable. It stays unset for an anonymous node.
            if (!result.variable) result.variable = std::string(child.text());
        } else if (child.rule() == Rule::label_spec) {
            for (ParseNode name : child.children()) {
                // With several identifiers in the label part, the last one becomes the label,
                // since each assignment replaces the one before.
                if (name.rule() == Rule::identifier) result.label = std::string(name.text());
            }
        } else if (child.rule() == Rule::property_map) {
            TRY(read_property_map(child, result.properties));
        }
    }
    return true;
}

// Identifiers carry no mark of their role, so the spec's leading ":" decides. ":KNOWS" has one
// identifier, taken as the type; "r:KNOWS" has two, variable then type; "r" alone is a variable
// with no type. Properties go straight into `rel`.
BuildResult<bool> read_relationship_spec(const ParseNode& spec, RelationshipPattern& rel) {
    std::string_view names[2];  // the first two identifiers
    std::size_t count = 0;
    for (ParseNode child : spec.children()) {
        if (child.rule() == Rule::identifier) {
            if (count < 2) names[count] = child.text();
            // The count goes on past two while the array write is guarded, so a third identifier
            // is ignored and never written out of bounds.
            ++count;
        } else if (child.rule() == Rule::property_map) {
            TRY(read_property_map(child, rel.properties));
        }
    }
    if (spec.text().starts_with(':')) {
        if (count > 0) rel.rel_type = std::string(names[0]);
    } else if (count > 0) {
        rel.variable = std::string(names[0]);
        if (count >= 2) rel.rel_type = std::string(names[1]);
    }
    return true;
}

// "{n}", "{n,}" or "{n,m}" with unsigned 64-bit bounds and n <= m. Anything else the grammar lets
// through ("{1.5}", "{-1,3}", "{3,1}", a bound past 2^64 - 1) is refused as written.
BuildResult<Quantifier> read_quantifier(const ParseNode& node) {
    // The comma has to come from the node's text, because "{3}" and "{3,}" both yield a single
    // number child and mean different things.
    const bool has_comma = node.text().find(',') != std::string_view::npos;
    std::vector<std::uint64_t> bounds;
    const auto refuse = [&node](std::string_view why) {
        return parse_failure(fmt::format("Invalid quantifier {}: {}", node.text(), why));
    };
    for (ParseNode child : node.children()) {
        if (child.rule() != Rule::number) continue;
        // A leading "+" is accepted, so "{+2}" reads as 2. A "-", a "." or an overflow gives no
        // value and refuses the whole quantifier.
        const auto value = detail::read_u64_plus(child.text());
        if (!value) return refuse("bounds are whole numbers from 0 to 18446744073709551615");
        bounds.push_back(*value);
    }
    if (bounds.empty()) return refuse("a bound is missing");
    // "{3}" becomes the closed range 3 to 3. "{2,}" leaves the upper bound empty, which stands for
    // no limit, so readers of a Quantifier must check it before use.
    if (!has_comma) return Quantifier{bounds[0], bounds[0]};
    if (bounds.size() == 1) return Quantifier{bounds[0], std::nullopt};
    // At least two bounds are present from here on. Equal bounds pass, so "{2,2}" gives the same
    // result as "{2}".
    if (bounds[0] > bounds[1]) return refuse("the lower bound exceeds the upper bound");
    return Quantifier{bounds[0], bounds[1]};
}

// Works on an arrow in one piece or on two halves joined by build_relationship. "<--" gives
// Incoming and "-->" Outgoing; "<-->" and "<->" hold both heads and give Bidirectional. A text
// without a head, such as "--", falls through to Outgoing.
Direction arrow_direction(std::string_view arrow) {
    const bool left = arrow.find("<-") != std::string_view::npos;
    const bool right = arrow.find("->") != std::string_view::npos;
    // This test must come before the next one, because "<-->" also ends with "->" and would
    // otherwise be taken as Outgoing.
    if (left && right) return Direction::Bidirectional;
    if (arrow.size() < 2 || arrow.ends_with("->")) return Direction::Outgoing;
    if (arrow.starts_with("<-")) return Direction::Incoming;
    return Direction::Outgoing;
}

// Collects the specification, quantifier and arrow text from the children, and turns the arrow
// into a direction once at the end. The first complete arrow fixes the direction; a later
// specification or quantifier would still write over what is in `rel`.
BuildResult<RelationshipPattern> build_relationship(const ParseNode& node) {
    RelationshipPattern rel;
    std::optional<std::string> arrow;  // the first arrow's text, its two halves joined
    for (ParseNode child : node.children()) {
        if (child.rule() == Rule::arrow_with_spec) {
            // The halves are optional so that the checks after the loop can tell a half that was
            // not found from one that was. Both are needed before an arrow is formed.
            std::optional<std::string_view> left;
            std::optional<std::string_view> right;
            for (ParseNode part : child.children()) {
                switch (part.rule()) {
                    case Rule::arrow_left: left = part.text(); break;
                    case Rule::arrow_right: right = part.text(); break;
                    case Rule::relationship_spec: TRY(read_relationship_spec(part, rel)); break;
                    case Rule::quantifier: rel.quantifier = TRY(read_quantifier(part)); break;
                    default: break;
                }
            }
            // "-[...]<-" puts the head on the far side of the bracket, pointing back at it: it
            // reads as neither direction, so it is refused rather than taken as outgoing.
            if (left && right && *left == "-" && *right == "<-") {
                // Joined, these halves would read "-<-". That text contains "<-" but does not
                // start with it, so arrow_direction would fall through to Outgoing, the opposite
                // of where the head points.
                return parse_failure(fmt::format(
                    "Invalid relationship arrow {}: an incoming relationship is written <-[...]-", child.text()));
            }
            // The halves "<-" and "-" join to "<--", which reads as Incoming; "-" and "->" join to
            // "-->", which reads as Outgoing.
            if (left && right && !arrow) arrow = std::string(*left) + std::string(*right);
        } else if (child.rule() == Rule::arrow_pattern) {
            if (!arrow) arrow = std::string(child.text());
        }
    }
    rel.direction = arrow ? arrow_direction(*arrow) : Direction::Outgoing;
    return rel;
}

}  // namespace

BuildResult<Pattern> build_pattern(const ParseNode& pattern) {
    Pattern result;
    // A child adds at most one element, so the child count is enough room and the vector does not
    // regrow and move its large elements.
    result.elements.reserve(pattern.child_count());
    for (ParseNode child : pattern.children()) {
        if (child.rule() == Rule::node) {
            // Built in its place in the pattern (a node pattern is large to move).
            auto& element = result.elements.emplace_back(std::in_place_type<NodePattern>);
            // On failure a half-read node is left in `result`, but the early return discards the
            // whole pattern.
            TRY(read_node(child, std::get<NodePattern>(element)));
        } else if (child.rule() == Rule::relationship) {
            result.elements.emplace_back(TRY(build_relationship(child)));
        }
    }
    return result;
}

BuildResult<WhereClause> build_where(const ParseNode& where_clause) {
    const auto expression = where_clause.first_child(Rule::expression);
    if (!expression) return parse_failure("Invalid WHERE clause");
    return WhereClause{TRY(build_expression(*expression))};
}

// The numbers are told apart by position: 10 followed by 5 gives limit 10 and offset 5. Further
// numbers are ignored, though they must still be readable. With no number, both fields keep their
// defaults.
BuildResult<LimitClause> build_limit(const ParseNode& limit_clause) {
    std::vector<std::uint64_t> numbers;
    for (ParseNode child : limit_clause.children()) {
        if (child.rule() != Rule::number) continue;
        const auto value = detail::read_u64_plus(child.text());
        if (!value) return parse_failure("Invalid number in LIMIT");
        numbers.push_back(*value);
    }
    LimitClause limit;
    if (!numbers.empty()) limit.limit = numbers[0];
    if (numbers.size() >= 2) limit.offset = numbers[1];
    return limit;
}

BuildResult<AddStmt> build_add(const ParseNode& add_stmt) {
    const auto pattern = add_stmt.first_child(Rule::pattern);
    if (!pattern) return parse_failure("Missing pattern in ADD");
    return AddStmt{TRY(build_pattern(*pattern))};
}

namespace {

// The children shared by DELETE and UPDATE: pattern, WHERE and LIMIT, later ones replacing
// earlier ones.
struct WriteBody {
    // Both statements require the pattern, and their builders check it after reading the children.
    // An empty filter or limit is valid and is passed on as it is.
    std::optional<Pattern> pattern;
    std::optional<WhereClause> filter;
    std::optional<LimitClause> limit;
};

// Other rules are accepted and ignored, so a child that needs handling of its own, such as an
// assignment list, must be picked out by the caller first.
BuildResult<bool> read_write_child(const ParseNode& child, WriteBody& body) {
    switch (child.rule()) {
        case Rule::pattern: body.pattern = TRY(build_pattern(child)); break;
        case Rule::where_clause: body.filter = TRY(build_where(child)); break;
        case Rule::limit_clause: body.limit = TRY(build_limit(child)); break;
        default: break;
    }
    return true;
}

}  // namespace

BuildResult<DeleteStmt> build_delete(const ParseNode& delete_stmt) {
    WriteBody body;
    for (ParseNode child : delete_stmt.children()) TRY(read_write_child(child, body));
    // Checked after the loop, so an error inside a child is reported in preference to the missing
    // pattern. The dereference below relies on this check.
    if (!body.pattern) return parse_failure("Missing pattern in DELETE");
    return DeleteStmt{std::move(*body.pattern), std::move(body.filter), std::move(body.limit)};
}

BuildResult<UpdateStmt> build_update(const ParseNode& update_stmt) {
    WriteBody body;
    std::vector<Assignment> assignments;
    for (ParseNode child : update_stmt.children()) {
        // WriteBody has no place for assignments, so this list is read here and everything else
        // goes to the shared reader.
        if (child.rule() != Rule::assignment_list) {
            TRY(read_write_child(child, body));
            continue;
        }
        for (ParseNode assignment : child.children()) {
            if (assignment.rule() != Rule::assignment) continue;
            std::string_view names[2];  // the first two identifiers
            std::size_t count = 0;
            std::optional<Expression> value;
            for (ParseNode part : assignment.children()) {
                if (part.rule() == Rule::identifier) {
                    if (count < 2) names[count] = part.text();
                    ++count;
                } else if (part.rule() == Rule::expression) {
                    value = TRY(build_expression(part));
                }
            }
            // An assignment needs a variable and a property, in that order: the identifiers `n`
            // and `age` with the value 5 set `age` on `n`. This is tested before the value, so an
            // assignment lacking both reports the format error.
            if (count < 2) return parse_failure("Invalid assignment format");
            if (!value) return parse_failure("Missing value in assignment");
            // Appended in written order. A property assigned twice stays in the list twice.
            assignments.push_back(Assignment{std::string(names[0]), std::string(names[1]), std::move(*value)});
        }
    }
    if (!body.pattern) return parse_failure("Missing pattern in UPDATE");
    return UpdateStmt{std::move(*body.pattern), std::move(assignments), std::move(body.filter),
                      std::move(body.limit)};
}

}  // namespace vetchdb::query::vtql::parser
