// The function table of projections over a list of nodes.
#include "query/vtql/executor/functions.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>

#include "algorithms/shortest_path.hpp"
#include "algorithms/views.hpp"
#include "query/vtql/executor/path_embedding.hpp"
#ifdef VETCH_HAVE_EMBEDDINGS
#include "embeddings/hnsw_index.hpp"
#endif

namespace vetchdb::query::vtql::executor {

namespace {

using parser::Expression;

// Evaluates one function projection over a list of nodes and returns it as a column name paired
// with a single value. eval_function_call dispatches on the function name: property aggregates are
// fed node by node into a NodeAggregate, graph algorithms are averaged from scores already held in
// the AlgorithmCache, and path, similarity and neighbour queries go to the graph or to a per-model
// search function. Nothing here computes an algorithm score, so the cache and the model index map
// must be filled before evaluation. Failures such as bad arguments or absent scores come back as
// query execution errors inside DbResult.
constexpr std::array<std::string_view, 15> kTableNames = {
    "sum",    "avg",         "min",         "max",       "count",          "degree",
    "leiden", "pagerank",    "community",   "knn_nodes", "clustering",     "betweenness",
    "shortestPath", "community_fast", "embedding_similarity"};

// The subset of the table that NodeAggregate can accumulate one node at a time. NodeAggregate::of
// tests these same five names by hand, so a name added here needs a Kind and a branch there too.
constexpr std::array<std::string_view, 5> kAggregateNames = {"sum", "avg", "min", "max", "count"};

DbError refusal(std::string text) { return DbError::query_execution(std::move(text)); }

// Returns null for anything but a String literal, which lets callers word their own error. The
// pointer refers into the expression, so it is valid only while that expression lives.
const std::string* string_literal(const Expression& arg) {
    const auto* lit = arg.as<Expression::Literal>();
    if (lit == nullptr || lit->value.tag() != ValueTag::String) return nullptr;
    return &lit->value.as_string();
}

// An Int literal, or the negation of one (the parser reads -5 as Neg 5).
std::optional<std::int64_t> integer_literal(const Expression& arg) {
    const Expression* inner = &arg;
    bool negated = false;
    // Just one negation is unwrapped: for a doubly negated number the inner expression is again a
    // UnaryOp, so the literal test below fails and the result is nullopt.
    if (const auto* un = arg.as<Expression::UnaryOp>(); un != nullptr && un->op == parser::UnaryOperator::Neg) {
        inner = un->expr.get();
        negated = true;
    }
    const auto* lit = inner->as<Expression::Literal>();
    if (lit == nullptr || lit->value.tag() != ValueTag::Int) return std::nullopt;
    const std::int64_t value = lit->value.as_int();
    // Negating in unsigned arithmetic keeps the lowest 64-bit value defined, where a signed
    // negation would overflow. For 5 it computes 2^64 - 5, which converts back to -5.
    return negated ? static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(value)) : value;
}

bool is_number(const PropertyValue& v) { return v.tag() == ValueTag::Int || v.tag() == ValueTag::Float; }
// Callers check is_number first, because any tag other than Int is read as a Float. Integers
// beyond 2^53 in magnitude may be rounded.
double as_double(const PropertyValue& v) {
    return v.tag() == ValueTag::Int ? static_cast<double>(v.as_int()) : v.as_float();
}

// The property an aggregate reads, after its argument checks.
DbResult<std::string_view> aggregate_property(const Expression::FunctionCall& call, std::string_view variable) {
    if (call.args.empty()) return base::fail(refusal(fmt::format("{}() requires an argument", call.name)));
    const auto* prop = call.args[0].as<Expression::Property>();
    if (prop == nullptr) return base::fail(refusal("Aggregation argument must be a property"));
    if (prop->variable != variable) return base::fail(refusal(fmt::format("Unknown variable: {}", prop->variable)));
    return std::string_view(prop->property);
}

// A node's value of an aggregate's property: "" and "id" the id text, "label" the label, else the
// stored property (none when missing).
const PropertyValue* stored_value(const Node& node, std::string_view property, PropertyValue& scratch) {
    if (property.empty() || property == "id") {
        scratch = PropertyValue::string(node.id.to_string());
        return &scratch;
    }
    if (property == "label") {
        scratch = PropertyValue::string(node.label);
        return &scratch;
    }
    const auto it = node.properties.find(std::string(property));
    return it == node.properties.end() ? nullptr : &it->second;
}

// True when `candidate` replaces `current` as the max (want_greater) or min.
bool replaces(const PropertyValue& current, const PropertyValue& candidate, bool want_greater) {
    // A non-number neither replaces nor is replaced. If the first value seen is a string, it
    // therefore stays the extreme whatever follows, and later strings are not compared with it.
    if (!is_number(current) || !is_number(candidate)) return false;
    // Two integers are compared exactly. As doubles, 9007199254740993 and 9007199254740992 would
    // be equal and the larger one could be missed.
    if (current.tag() == ValueTag::Int && candidate.tag() == ValueTag::Int) {
        return want_greater ? candidate.as_int() > current.as_int() : candidate.as_int() < current.as_int();
    }
    const double a = as_double(current);
    const double b = as_double(candidate);
    return want_greater ? b > a : b < a;  // false whenever a NaN takes part
}

template <class Map>
double mean_over(std::span<const Node> nodes, const Map& values) {
    if (nodes.empty()) return 0.0;
    // Negative zero is the true identity of floating-point addition: -0.0 + x gives x for every x,
    // including -0.0, whereas starting from 0.0 would turn a sum of negative zeros into 0.0.
    double sum = -0.0;
    for (const Node& node : nodes) {
        const auto it = values.find(node.id);
        if (it != values.end()) sum += static_cast<double>(it->second);
    }
    return sum / static_cast<double>(nodes.size());
}

DbResult<PropertyValue> algorithm_mean(std::string_view name, std::span<const Node> nodes,
                                       const AlgorithmCache& cache) {
    const auto scores = [&](const std::shared_ptr<const ScoreValues>& member,
                            std::string_view member_name) -> DbResult<PropertyValue> {
        // A null member means the scores were not prepared, and it is refused even for an empty
        // node list; an empty map that is present just yields a zero mean.
        if (!member) return base::fail(refusal(fmt::format("{} algorithm not precomputed", member_name)));
        return PropertyValue::floating(mean_over(nodes, *member));
    };
    if (name == "pagerank") return scores(cache.pagerank, "pagerank");
    if (name == "betweenness") return scores(cache.betweenness, "betweenness");
    if (name == "clustering") return scores(cache.clustering, "clustering");
    if (name == "degree") return scores(cache.degree, "degree");
    // Both names read the same cached result, so they give the same value for the same nodes.
    if (name == "community" || name == "community_fast") {
        if (!cache.community) return base::fail(refusal("community algorithm not precomputed"));
        return PropertyValue::floating(mean_over(nodes, *cache.community));
    }
    // Reached by elimination: the caller passes only the seven algorithm names, and any new name
    // sent here without its own branch would be answered with the leiden scores.
    if (!cache.leiden) {
        return base::fail(refusal("leiden algorithm not precomputed — asegúrate de tener feature `algorithms`"));
    }
    return PropertyValue::floating(mean_over(nodes, *cache.leiden));
}

// The answer depends only on the two literal ids and the graph, not on the projected node list.
DbResult<PropertyValue> shortest_path_value(const Expression::FunctionCall& call, const Graph& graph) {
    if (call.args.size() != 2) {
        return base::fail(refusal("shortestPath() requires exactly two arguments (source_id, target_id)"));
    }
    const std::string* source_text = string_literal(call.args[0]);
    const std::string* target_text = source_text ? string_literal(call.args[1]) : nullptr;
    if (source_text == nullptr || target_text == nullptr) {
        return base::fail(refusal("shortestPath() arguments must be string literals (node UUIDs)"));
    }
    const auto source = Uuid::parse(*source_text);
    if (!source) return base::fail(refusal(fmt::format("Invalid node UUID for source: {}", *source_text)));
    const auto target = Uuid::parse(*target_text);
    if (!target) return base::fail(refusal(fmt::format("Invalid node UUID for target: {}", *target_text)));
    // Equal ids cost 0 without a search, so this path does not check that the node exists in the
    // graph.
    if (*source == *target) return PropertyValue::floating(0.0);
    algorithms::WholeGraphView<storage::Storage> view(*graph->storage);
    auto found = TRY(algorithms::shortest_path::shortest_path(view, *source, *target));
    // A cost of -1.0 tells the reader that no path was found; a failed search is instead passed on
    // as an error by TRY.
    return PropertyValue::floating(found ? found->cost : -1.0);
}

// Cosine similarity in 32-bit floats; 0 for vectors of different or zero length or zero norm.
float cosine(std::span<const float> a, std::span<const float> b) {
    if (a.size() != b.size() || a.empty()) return 0.0f;
    return cosine_similarity(a, b).value_or(0.0f);
}

// Averages the similarity of each node's vector to that of one reference node, all under the same
// model. The first argument is counted but not inspected, since the nodes arrive separately.
DbResult<PropertyValue> embedding_similarity_value(const Expression::FunctionCall& call, std::span<const Node> nodes,
                                                   const Graph& graph) {
    if (call.args.size() != 3) {
        return base::fail(refusal("embedding_similarity(n, \"ref-uuid\", \"model\") requires 3 arguments"));
    }
    const std::string* reference = string_literal(call.args[1]);
    if (reference == nullptr) return base::fail(refusal("embedding_similarity: second argument must be a UUID string"));
    const std::string* model = string_literal(call.args[2]);
    if (model == nullptr) {
        return base::fail(refusal("embedding_similarity: third argument must be a model name string"));
    }
    const auto reference_id = Uuid::parse(*reference);
    if (!reference_id) return base::fail(refusal(fmt::format("embedding_similarity: invalid UUID '{}'", *reference)));
    auto reference_vector = graph.get_node_embedding(*reference_id, *model);
    // A missing reference vector is an error, unlike a missing vector on a projected node, which
    // is merely skipped in the loop.
    if (!reference_vector) {
        return base::fail(refusal(fmt::format(
            "embedding_similarity: no embedding found for reference node '{}' model '{}'", *reference, *model)));
    }
    double sum = 0.0;
    std::size_t counted = 0;
    for (const Node& node : nodes) {
        auto vector = graph.get_node_embedding(node.id, *model);
        // Skipped nodes stay out of the divisor too. With three nodes, one lacking a vector and
        // the others scoring 0.9 and 0.5, the result is 1.4 / 2 = 0.7. A vector of a different
        // length does count, with similarity 0.
        if (!vector) continue;
        sum += static_cast<double>(cosine(vector->vector, reference_vector->vector));
        ++counted;
    }
    return PropertyValue::floating(counted == 0 ? 0.0 : sum / static_cast<double>(counted));
}

// Searches for the neighbours of the first node only; the rest of the list has no effect. The
// result is one string holding a bracketed, comma-separated list of quoted ids, in the order the
// index returned them.
DbResult<PropertyValue> knn_nodes_value(const Expression::FunctionCall& call, std::span<const Node> nodes,
                                        const Graph& graph, const ModelIndexMap& model_indexes) {
    if (call.args.size() != 3) return base::fail(refusal("knn_nodes(n, k, \"model\") requires 3 arguments"));
    const std::optional<std::int64_t> k = integer_literal(call.args[1]);
    if (!k) return base::fail(refusal("knn_nodes: second argument must be an integer k"));
    const std::string* model = string_literal(call.args[2]);
    if (model == nullptr) return base::fail(refusal("knn_nodes: third argument must be a model name string"));
    // k is checked before anything is read: a count below 1 is never turned into an unsigned
    // (and unbounded) number of hits.
    if (*k < 1) return base::fail(refusal(fmt::format("knn_nodes: k must be at least 1, got {}", *k)));
    if (nodes.empty()) return PropertyValue::string("[]");
    auto query = graph.get_node_embedding(nodes.front().id, *model);
    // No query vector means an empty list, decided before the index lookup. A model without an
    // index is therefore reported only when the first node has an embedding for it.
    if (!query) return PropertyValue::string("[]");
    const auto index = model_indexes.find(*model);
    // The map may also hold an empty function for a model; calling that would throw, so it is
    // treated like a missing entry.
    if (index == model_indexes.end() || !index->second) {
        return base::fail(refusal(fmt::format("knn_nodes: no embedding index for model '{}' (not precomputed)", *model)));
    }
    // The final argument is the search's ef setting, fixed at 30 whatever k is. Hits are not
    // filtered afterwards, so the query node is listed if the index returns it.
    const auto hits = TRY(index->second(query->vector, static_cast<std::size_t>(*k), 30));
    std::string ids;
    for (const auto& [id, distance] : hits) {
        if (!ids.empty()) ids += ',';
        ids += '"';
        ids += id.to_string();
        ids += '"';
    }
    return PropertyValue::string(fmt::format("[{}]", ids));
}

}  // namespace

// Builds the search function that knn_nodes_value expects to find in its model index map. In a
// build without embeddings it always fails, so callers need no conditional code of their own.
DbResult<VectorSearchFn> graph_model_index(const Graph& graph, std::string_view model) {
#ifndef VETCH_HAVE_EMBEDDINGS
    return base::fail(DbError::query_execution(fmt::format("knn_nodes: vector indexes are not part of this build (model '{}')", model)));
#else
    std::shared_ptr<const HnswIndex> index = TRY(graph.vector_search(model));
    // The lambda owns a share of the index, which keeps it alive for as long as the returned
    // function or a copy of it exists.
    return VectorSearchFn([index = std::move(index)](std::span<const float> query, std::size_t k, std::size_t ef)
                              -> DbResult<std::vector<std::pair<Uuid, float>>> {
        auto hits = TRY(index->search(query, k, ef));
        std::vector<std::pair<Uuid, float>> out;
        out.reserve(hits.size());
        for (const auto& hit : hits) out.emplace_back(hit.node_id, hit.distance);
        return out;
    });
#endif
}

// Gives nullopt both for a name that is not an aggregate and for arguments that fail
// aggregate_property, without saying which. A caller that needs the error text must run
// aggregate_property itself. Count accepts any arguments, or none.
std::optional<NodeAggregate> NodeAggregate::of(const Expression::FunctionCall& call, std::string_view variable) {
    const std::string_view name = call.name;
    if (name == "count") return NodeAggregate(Kind::Count, {});
    // Max doubles as the fallback of this chain, so the next line has to separate a real "max"
    // from an unknown name.
    const Kind kind = name == "sum" ? Kind::Sum : name == "avg" ? Kind::Avg : name == "min" ? Kind::Min : Kind::Max;
    if (kind == Kind::Max && name != "max") return std::nullopt;
    auto property = aggregate_property(call, variable);
    if (!property) return std::nullopt;
    return NodeAggregate(kind, *property);
}

void NodeAggregate::add(const Node& node) {
    // Counted before the property is looked up, so nodes without the property are included in
    // Count and in the divisor of Avg.
    ++nodes_;
    if (kind_ == Kind::Count) return;
    PropertyValue scratch;
    const PropertyValue* value = stored_value(node, property_, scratch);
    if (value == nullptr) return;
    // Sum and Avg pass over values that are not numbers. Min and Max take the first value of
    // whatever type and then let replaces decide; the value is copied because it may live in
    // scratch, which ends with this call.
    if (kind_ == Kind::Sum || kind_ == Kind::Avg) {
        if (is_number(*value)) sum_ += as_double(*value);
    } else if (!extreme_ || replaces(*extreme_, *value, kind_ == Kind::Max)) {
        extreme_ = *value;
    }
}

DbResult<PropertyValue> NodeAggregate::value() const {
    switch (kind_) {
        case Kind::Count: return PropertyValue::integer(static_cast<std::int64_t>(nodes_));
        case Kind::Sum: return PropertyValue::floating(sum_);
        // The divisor is the number of nodes added, not of numbers summed: values 10 and 20 plus a
        // node without the property give 30 / 3 = 10.
        case Kind::Avg: return PropertyValue::floating(sum_ / static_cast<double>(nodes_));
        case Kind::Min:
        case Kind::Max:
            // Nothing was stored, either because no node was added or because none had the
            // property. Unlike Sum, an extreme has no neutral value to return, so this is an
            // error.
            if (!extreme_) {
                return base::fail(refusal(fmt::format("No values found for {}()", kind_ == Kind::Max ? "max" : "min")));
            }
            return *extreme_;
    }
    return PropertyValue::null();
}

bool is_aggregate_name(std::string_view name) {
    return std::find(kAggregateNames.begin(), kAggregateNames.end(), name) != kAggregateNames.end();
}

// Matches the exact, case-sensitive name and does not look at the arguments. Each name in the
// table has a branch in eval_function_call; one added to the table alone would be accepted here
// and then end in the unknown function error there.
bool is_aggregate_or_algorithm_call(const Expression& expr) {
    const auto* call = expr.as<Expression::FunctionCall>();
    return call != nullptr && std::find(kTableNames.begin(), kTableNames.end(), call->name) != kTableNames.end();
}

// An alias wins over the function name. An expression that is neither aliased nor a call gets an
// empty name.
std::string function_column_name(const parser::ProjectionExpression& projection) {
    if (projection.alias) return *projection.alias;
    const auto* call = projection.expr.as<Expression::FunctionCall>();
    return call != nullptr ? call->name : std::string();
}

DbResult<std::pair<std::string, PropertyValue>> eval_function_call(std::span<const Node> nodes,
                                                                   std::string_view variable, const Graph& graph,
                                                                   const parser::ProjectionExpression& projection,
                                                                   const AlgorithmCache& cache,
                                                                   const ModelIndexMap& model_indexes) {
    const auto* call = projection.expr.as<Expression::FunctionCall>();
    if (call == nullptr) return base::fail(refusal("Not an aggregation expression"));
    std::string column = function_column_name(projection);
    const std::string_view name = call->name;
    // Moves the column name out, so it may run only once per evaluation; every branch returns
    // straight after using it.
    const auto done = [&column](PropertyValue value) {
        return std::pair<std::string, PropertyValue>(std::move(column), std::move(value));
    };
    // Agrees with NodeAggregate's Count but needs no pass over the nodes.
    if (name == "count") return done(PropertyValue::integer(static_cast<std::int64_t>(nodes.size())));
    if (name == "sum" || name == "avg" || name == "max" || name == "min") {
        // Run for its error alone, since NodeAggregate::of would reduce a bad argument to nullopt.
        // Passing this check is also what guarantees that the optional below holds a value when it
        // is dereferenced.
        TRY(aggregate_property(*call, variable));  // its refusals
        std::optional<NodeAggregate> aggregate = NodeAggregate::of(*call, variable);
        for (const Node& node : nodes) aggregate->add(node);
        return done(TRY(aggregate->value()));
    }
    if (name == "pagerank" || name == "betweenness" || name == "clustering" || name == "degree" ||
        name == "community" || name == "community_fast" || name == "leiden") {
        return done(TRY(algorithm_mean(name, nodes, cache)));
    }
    if (name == "shortestPath") return done(TRY(shortest_path_value(*call, graph)));
    if (name == "embedding_similarity") return done(TRY(embedding_similarity_value(*call, nodes, graph)));
    if (name == "knn_nodes") return done(TRY(knn_nodes_value(*call, nodes, graph, model_indexes)));
    return base::fail(refusal(fmt::format("Unknown aggregation function: {}", call->name)));
}

}  // namespace vetchdb::query::vtql::executor
