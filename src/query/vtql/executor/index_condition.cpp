// Indexed-condition extraction.
#include "query/vtql/executor/index_condition.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "index/index_manager.hpp"
#include "query/vtql/executor/context.hpp"

namespace vetchdb::query::vtql::executor {

namespace {

// Decides whether a WHERE clause can be answered by a property index, and runs the equality lookup
// when it can. extract_indexed_condition goes through a chain of tests that each end in a reason
// text, and on success gives label, property and literal, with the index's name and type if one is
// registered. indexed_equal_ids later takes that condition but looks the index name up again
// instead of trusting the stored one, so an index created or dropped in between is noticed. Both
// share the graph's registry, which index_registry casts to the concrete IndexManager when the
// catalogue or a lookup is needed.
constexpr std::string_view kTarget = "vetchdb::query::vtql::executor";
constexpr std::string_view kGraphTarget = "vetchdb::graph";

IndexConditionOutcome not_applicable(std::string_view reason) {
    return IndexConditionOutcome{IndexConditionOutcome::NotIndexable{std::string(reason)}};
}

}  // namespace

// The graph holds its registry through a more general interface, so a null or a different
// implementation both come back as null here; callers must test the result before using it.
std::shared_ptr<IndexManager> index_registry(const Graph& graph) {
    return std::dynamic_pointer_cast<IndexManager>(graph->index_manager);
}

base::Result<IndexConditionOutcome, DbError> extract_indexed_condition(const ExecutorContext& context,
                                                                       const parser::Query& query) {
    return extract_indexed_condition(context, query.from.patterns, query.filter);
}

base::Result<IndexConditionOutcome, DbError> extract_indexed_condition(const ExecutorContext& context,
                                                                       std::span<const parser::Pattern> patterns,
                                                                       const std::optional<parser::WhereClause>& filter) {
    // All patterns are searched for a relationship, although only the first one is used further
    // down: a relationship anywhere sends the query to the pattern pipeline.
    for (const auto& pattern : patterns) {
        for (const auto& element : pattern.elements) {
            if (std::holds_alternative<parser::RelationshipPattern>(element)) {
                return not_applicable(kReasonRelationships);
            }
        }
    }
    if (!filter) return not_applicable(kReasonNoWhere);
    VLOG_DEBUG(kTarget, "Extracting indexed condition from WHERE clause");
    const auto* bin = filter->condition.as<parser::Expression::BinaryOp>();
    if (bin == nullptr) {
        VLOG_DEBUG(kTarget, "Condition is not BinaryOp, skipping index");
        return not_applicable(kReasonShape);
    }
    VLOG_DEBUG(kTarget, "Found BinaryOp: {}", parser::binary_operator_name(bin->op));
    if (bin->op != parser::BinaryOperator::Eq) {
        VLOG_DEBUG(kTarget, "Operator is not Eq, skipping index");
        return not_applicable(kReasonShape);
    }
    // The property must stand on the left: `n.age = 30` passes, while `30 = n.age` stops here with
    // the shape reason, since the sides are not swapped.
    const auto* prop = bin->left->as<parser::Expression::Property>();
    if (prop == nullptr) {
        VLOG_DEBUG(kTarget, "Left side is not a Property, skipping index");
        return not_applicable(kReasonShape);
    }
    VLOG_DEBUG(kTarget, "Found property: {}.{}", prop->variable, prop->property);
    const auto* literal = bin->right->as<parser::Expression::Literal>();
    if (literal == nullptr) {
        VLOG_DEBUG(kTarget, "Right side is not a Literal, skipping index");
        return not_applicable(kReasonShape);
    }
    VLOG_DEBUG(kTarget, "Found literal value: {}", literal->value.to_debug_text());
    // Logged before the pattern tests below, so this message alone does not mean that the
    // condition ends up Indexable.
    VLOG_INFO(kTarget, "✅ Extracted indexed condition: {}.{} = {}", prop->variable, prop->property,
              literal->value.to_debug_text());

    if (patterns.empty()) return not_applicable(kReasonNoPatterns);
    const auto& elements = patterns.front().elements;
    const auto* node = elements.empty() ? nullptr : std::get_if<parser::NodePattern>(&elements.front());
    if (node == nullptr) return not_applicable(kReasonNoStartNode);
    if (!node->label) return not_applicable(kReasonNoLabel);
    // An unnamed node, or a WHERE on another variable, would make the index answer for the wrong
    // node.
    if (!node->variable || *node->variable != prop->variable) return not_applicable(kReasonVariable);
    if (prop->property == "id" || prop->property == "label") return not_applicable(kReasonNodeMember);

    IndexConditionOutcome::Indexable found{*node->label, prop->property, literal->value, std::nullopt, std::nullopt};
    const auto& registry = context.graph()->index_manager;
    // Without a registered index the outcome is still Indexable, with no name or type; callers
    // must look at index_name before counting on an index.
    if (registry) found.index_name = registry->find_index_name(found.label, found.property);
    if (found.index_name) {
        // The catalogue is read after the name: an index dropped in between leaves no type.
        if (auto manager = index_registry(context.graph())) {
            if (auto entry = manager->metadata_of(*found.index_name)) found.index_type = entry->index_type;
        }
    }
    return IndexConditionOutcome{std::move(found)};
}

base::Result<std::optional<IdList>, DbError> indexed_equal_ids(const Graph& graph,
                                                               const IndexConditionOutcome::Indexable& condition) {
    std::optional<std::string> name;
    if (graph->index_manager) name = graph->index_manager->find_index_name(condition.label, condition.property);
    // An empty optional means that no index exists and the caller has to scan, which differs from
    // an empty id list: there the index answered and no node matches.
    if (!name) return std::optional<IdList>();
    VLOG_DEBUG(kGraphTarget, "🚀 Using index: {}", *name);
    const auto registry = index_registry(graph);
    if (!registry) return base::fail(DbError::index(fmt::format("Index not found: {}", *name)));
    // Only a hash or ordered index answers equality with every node holding the value: a
    // taxonomy index answers a text with the one class it names, a full-text index refuses.
    const auto entry = registry->metadata_of(*name);
    // A missing catalogue entry is let through, so an index dropped since the name was found is
    // left for the lookup itself to report.
    if (entry && entry->index_type != IndexType::Hash && entry->index_type != IndexType::BTree) {
        return base::fail(DbError::index(fmt::format("Index {} does not answer equality", *name)));
    }
    return std::optional<IdList>(TRY(registry->lookup(*name, IndexQuery::equals(condition.value))));
}

}  // namespace vetchdb::query::vtql::executor
