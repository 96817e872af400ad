// The aggregation road: shapes, group keys, group rows and HAVING.
#include "query/vtql/executor/aggregation.hpp"

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include <cmath>
#include <algorithm>
#include <span>
#include <set>

#include "query/vtql/executor/algorithm_filter.hpp"
#include "query/vtql/executor/node_group_counts.hpp"
#include "query/vtql/executor/run_parts.hpp"
#include "runtime/runtime.hpp"
#include "types/text_format.hpp"
#include "query/vtql/executor/where_eval.hpp"

namespace vetchdb::query::vtql::executor {

namespace {

using parser::Expression;
using parser::ProjectionExpression;

DbError refusal(std::string text) { return DbError::query_execution(std::move(text)); }

// The grouped member a GROUP BY expression reads: "" and "id" both mean the id.
std::string_view grouped_member(const Expression::Property& access) {
    return access.property.empty() ? std::string_view("id") : std::string_view(access.property);
}

std::string member_column(std::string_view variable, std::string_view member) {
    return fmt::format("{}.{}", variable, member);
}

// A projection's text in messages: "v.p", "v", "name(...)", or the debug text.
std::string projection_text(const Expression& expr) {
    if (const auto* prop = expr.as<Expression::Property>()) {
        return prop->property.empty() ? prop->variable : member_column(prop->variable, prop->property);
    }
    if (const auto* call = expr.as<Expression::FunctionCall>()) return fmt::format("{}(...)", call->name);
    return expr.debug_text();
}

DbResult<const Expression::Property*> group_property(const Expression& expr, std::string_view variable) {
    const auto* prop = expr.as<Expression::Property>();
    if (prop == nullptr) return base::fail(refusal("GROUP BY only supports property expressions"));
    if (prop->variable != variable) {
        return base::fail(refusal(fmt::format("Unknown variable in GROUP BY: {}", prop->variable)));
    }
    return prop;
}

bool same_member(const Expression::Property& a, const Expression::Property& b) {
    return a.variable == b.variable && grouped_member(a) == grouped_member(b);
}

// A call of the function table whatever its case (HAVING lowercases names): the canonical name,
// or none.
std::optional<std::string_view> table_name(std::string_view name) {
    static constexpr std::array<std::string_view, 15> names = {
        "sum",    "avg",         "min",         "max",       "count",          "degree",
        "leiden", "pagerank",    "community",   "knn_nodes", "clustering",     "betweenness",
        "shortestPath", "community_fast", "embedding_similarity"};
    for (std::string_view known : names) {
        if (ascii_lower(known) == ascii_lower(name)) return known;
    }
    return std::nullopt;
}

// One group as HAVING sees it.
class GroupScope final : public ConditionScope {
public:
    GroupScope(std::span<const Node> nodes, std::string_view variable, const std::vector<Expression>& group_by,
               const Graph& graph, const AlgorithmCache& cache, const ModelIndexMap& model_indexes)
        : nodes_(nodes),
          variable_(variable),
          group_by_(group_by),
          graph_(graph),
          cache_(cache),
          model_indexes_(model_indexes) {}

    std::optional<PropertyValue> property(const Expression::Property& access) const override {
        if (access.property.empty() || nodes_.empty()) return std::nullopt;
        for (const Expression& grouped : group_by_) {
            const auto* prop = grouped.as<Expression::Property>();
            if (prop != nullptr && same_member(*prop, access)) return node_member(nodes_.front(), access.property);
        }
        return std::nullopt;
    }

    DbResult<std::optional<PropertyValue>> call(const Expression::FunctionCall& call) const override {
        const auto name = table_name(call.name);
        if (!name) {
            return base::fail(refusal(fmt::format("HAVING can only use aggregation or algorithm functions, got: {}",
                                                  call.name)));
        }
        ProjectionExpression projection{Expression::function_call(std::string(*name), call.args), std::nullopt};
        auto [column, value] = TRY(eval_function_call(nodes_, variable_, graph_, projection, cache_, model_indexes_));
        return std::optional<PropertyValue>(std::move(value));
    }

private:
    std::span<const Node> nodes_;
    std::string_view variable_;
    const std::vector<Expression>& group_by_;
    const Graph& graph_;
    const AlgorithmCache& cache_;
    const ModelIndexMap& model_indexes_;
};

// What the road computes, worked out before anything is read.
struct Plan {
    // The grouping expressions (explicit or implicit); empty and !grouped for one row.
    bool grouped = false;
    std::vector<Expression> group_by;
    std::vector<std::string> columns;
    // Per grouping expression, its column name (none when it is the id column).
    std::vector<std::optional<std::string>> group_columns;
    // The projections computed by the function table, in FIND order.
    std::vector<const ProjectionExpression*> calls;
};

DbResult<Plan> make_plan(const parser::Query& query, std::string_view variable) {
    Plan plan;
    std::vector<const ProjectionExpression*> expressions;
    for (const auto& projection : query.find.projections) {
        const auto* expr = std::get_if<ProjectionExpression>(&projection);
        const auto* call = expr != nullptr ? expr->expr.as<Expression::FunctionCall>() : nullptr;
        if (expr == nullptr || (call != nullptr && ascii_lower(call->name) == "all")) {
            return base::fail(refusal("FIND * and all() cannot be combined with aggregate or algorithm calls"));
        }
        expressions.push_back(expr);
    }
    if (query.group_by) {
        plan.grouped = true;
        plan.group_by = query.group_by->expressions;
    } else {
        for (const ProjectionExpression* expr : expressions) {
            if (expr->expr.as<Expression::Property>() != nullptr) {
                plan.grouped = true;
                plan.group_by.push_back(expr->expr);
            }
        }
    }

    if (!plan.grouped) {
        for (const ProjectionExpression* expr : expressions) {
            if (expr->expr.as<Expression::FunctionCall>() == nullptr) {
                return base::fail(refusal("Not an aggregation expression"));
            }
            plan.calls.push_back(expr);
            plan.columns.push_back(function_column_name(*expr));
        }
    } else {
        const std::string id_column = member_column(variable, "id");
        plan.columns.push_back(id_column);
        for (const Expression& grouped : plan.group_by) {
            const Expression::Property* prop = TRY(group_property(grouped, variable));
            std::string name = member_column(prop->variable, grouped_member(*prop));
            if (name == id_column) {
                plan.group_columns.emplace_back();
                continue;
            }
            for (const ProjectionExpression* expr : expressions) {
                const auto* projected = expr->expr.as<Expression::Property>();
                if (expr->alias && projected != nullptr && same_member(*projected, *prop)) {
                    name = *expr->alias;
                    break;
                }
            }
            plan.group_columns.emplace_back(name);
            plan.columns.push_back(std::move(name));
        }
        for (const ProjectionExpression* expr : expressions) {
            if (is_aggregate_or_algorithm_call(expr->expr)) {
                plan.calls.push_back(expr);
                plan.columns.push_back(function_column_name(*expr));
                continue;
            }
            if (const auto* call = expr->expr.as<Expression::FunctionCall>()) {
                return base::fail(refusal(fmt::format("Unknown aggregation function: {}", call->name)));
            }
            const auto* prop = expr->expr.as<Expression::Property>();
            bool computable = prop != nullptr && prop->variable == variable && grouped_member(*prop) == "id";
            for (const Expression& grouped : plan.group_by) {
                const auto* grouped_prop = grouped.as<Expression::Property>();
                computable = computable || (prop != nullptr && same_member(*grouped_prop, *prop));
            }
            if (!computable) {
                return base::fail(refusal(fmt::format(
                    "Projection {} cannot be computed per group: FIND may take the grouped properties and aggregate "
                    "or algorithm calls",
                    projection_text(expr->expr))));
            }
        }
    }

    TRY(check_unique_columns(plan.columns));
    return plan;
}

// Obtains the vector index of every model a knn_nodes projection names; failures are left for
// the call to report.
ModelIndexMap model_index_map(const Graph& graph, const Plan& plan, const ModelIndexSource& source) {
    ModelIndexMap map;
    for (const ProjectionExpression* expr : plan.calls) {
        const auto* call = expr->expr.as<Expression::FunctionCall>();
        if (call->name != "knn_nodes" || call->args.size() != 3) continue;
        const auto* model = call->args[2].as<Expression::Literal>();
        if (model == nullptr || model->value.tag() != ValueTag::String) continue;
        const std::string& name = model->value.as_string();
        if (map.contains(name) || !source) continue;
        if (auto index = source(graph, name)) map.emplace(name, std::move(*index));
    }
    return map;
}

// Appends one text of a key list as encode_group_key writes it: zero bytes as 0x00 0x01, then
// 0x00 0x00.
void append_encoded_text(std::string& out, std::string_view text) {
    for (char c : text) {
        out.push_back(c);
        if (c == '\0') out.push_back('\1');
    }
    out.append(2, '\0');
}

// Appends the encoded key text of one grouped member of a node (group_by_key's text for it),
// without building the list of texts first.
void append_group_key_part(std::string& out, const Node& node, const Expression::Property& grouped) {
    const std::string_view member = grouped_member(grouped);
    if (member == "id") {
        append_encoded_text(out, node.id.to_string());
    } else if (member == "label") {
        append_encoded_text(out, node.label);
    } else {
        const auto it = node.properties.find(grouped.property);
        append_group_key_value(out, it == node.properties.end() ? nullptr : &it->second);
    }
}

// A group's place in byte order of its encoded key: the first 8 bytes as a big-endian number
// (zero bytes past a shorter key) decide most comparisons without reading the key; equal
// prefixes compare the whole keys. The same order as comparing the keys alone.
struct KeyOrder {
    std::uint64_t prefix;
    const std::string* key;
    std::size_t index;

    static KeyOrder of(const std::string& key, std::size_t index) {
        std::uint64_t prefix = 0;
        for (std::size_t i = 0; i < 8; ++i) {
            prefix = (prefix << 8) | (i < key.size() ? static_cast<std::uint8_t>(key[i]) : 0u);
        }
        return KeyOrder{prefix, &key, index};
    }
    friend bool operator<(const KeyOrder& a, const KeyOrder& b) {
        return a.prefix != b.prefix ? a.prefix < b.prefix : *a.key < *b.key;
    }
};

// True when every algorithm the query names is computed over the whole stored graph (pagerank,
// degree, community, leiden): its values need no node list, so they can be computed before the
// nodes stream.
bool names_whole_graph(const AlgorithmNames& names) {
    for (std::string_view name : names.names()) {
        if (name != "pagerank" && name != "degree" && name != "community" && name != "leiden") return false;
    }
    return true;
}

// One call of a streamed road folded over its nodes as they come: one of the five aggregates
// (NodeAggregate), or the mean of a whole-graph algorithm value as eval_function_call computes it
// over the same list (the sum starts at -0.0, nodes the member lacks add nothing but count, 0.0
// over no node). The call says what is computed; each group's running state is kept apart, in
// the compact forms of GroupStates.
class StreamedCall {
public:
    // True when the call can be folded.
    static bool streams(const Expression::FunctionCall& call, std::string_view variable) {
        const std::string_view name = call.name;
        return name == "pagerank" || name == "degree" || name == "community" || name == "leiden" ||
               NodeAggregate::of(call, variable).has_value();
    }

    StreamedCall(const Expression::FunctionCall& call, std::string_view variable)
        : aggregate_(NodeAggregate::of(call, variable)), name_(call.name) {}

    // A mean reads its member from `cache` from now on; before, nodes are not added to it.
    void bind(const AlgorithmCache& cache) {
        if (aggregate_) return;
        bound_ = true;
        if (name_ == "pagerank") scores_ = cache.pagerank.get();
        if (name_ == "degree") scores_ = cache.degree.get();
        if (name_ == "community") communities_ = cache.community.get();
        if (name_ == "leiden") communities_ = cache.leiden.get();
    }
    bool is_mean() const { return !aggregate_; }
    bool bound() const { return bound_; }
    // The state of an aggregate over no node.
    const NodeAggregate& fresh_aggregate() const { return *aggregate_; }

    // The running sum of a (bound) mean.
    struct Mean {
        double sum = -0.0;
        std::uint64_t nodes = 0;
    };
    // One more node of a bound mean.
    void add_mean(Mean& mean, const Uuid& id) const {
        ++mean.nodes;
        if (scores_ != nullptr) {
            if (const auto it = scores_->find(id); it != scores_->end()) mean.sum += it->second;
        } else if (communities_ != nullptr) {
            if (const auto it = communities_->find(id); it != communities_->end()) {
                mean.sum += static_cast<double>(it->second);
            }
        }
    }
    static PropertyValue mean_value(const Mean& mean) {
        return PropertyValue::floating(mean.nodes == 0 ? 0.0 : mean.sum / static_cast<double>(mean.nodes));
    }

private:
    std::optional<NodeAggregate> aggregate_;
    std::string_view name_;  // into the query, which outlives the call
    bool bound_ = false;
    const ScoreValues* scores_ = nullptr;
    const CommunityValues* communities_ = nullptr;
};

// The running states of a streamed road's calls for every group: group g's aggregates at
// [g * aggregate count, ...) of one vector and its means at [g * mean count, ...) of another,
// each call finding its state by its place among the calls of its kind.
class GroupStates {
public:
    explicit GroupStates(const std::vector<StreamedCall>& calls) : calls_(calls) {
        for (const StreamedCall& call : calls) {
            if (call.is_mean()) {
                place_.push_back(mean_calls_.size());
                mean_calls_.push_back(&call);
            } else {
                place_.push_back(fresh_.size());
                fresh_.push_back(call.fresh_aggregate());
            }
        }
    }

    // Adds a group over no node; its number is the count of groups before it.
    void add_group() {
        aggregates_.insert(aggregates_.end(), fresh_.begin(), fresh_.end());
        means_.resize(means_.size() + mean_calls_.size());
    }
    // One more node of group `g`: its aggregates, and its means when bound.
    void add(std::size_t g, const Node& node) {
        NodeAggregate* aggregates = aggregates_.data() + g * fresh_.size();
        for (std::size_t i = 0; i < fresh_.size(); ++i) aggregates[i].add(node);
        if (mean_calls_.empty() || !mean_calls_.front()->bound()) return;
        add_means(g, node.id);
    }
    // One more node of group `g` for its (bound) means only.
    void add_means(std::size_t g, const Uuid& id) {
        StreamedCall::Mean* means = means_.data() + g * mean_calls_.size();
        for (std::size_t i = 0; i < mean_calls_.size(); ++i) mean_calls_[i]->add_mean(means[i], id);
    }
    bool has_means() const { return !mean_calls_.empty(); }
    // The value of call `i` over group `g`.
    DbResult<PropertyValue> value(std::size_t g, std::size_t i) const {
        if (calls_[i].is_mean()) return StreamedCall::mean_value(means_[g * mean_calls_.size() + place_[i]]);
        return aggregates_[g * fresh_.size() + place_[i]].value();
    }

private:
    const std::vector<StreamedCall>& calls_;
    std::vector<std::size_t> place_;  // per call, its place among the calls of its kind
    std::vector<const StreamedCall*> mean_calls_;
    std::vector<NodeAggregate> fresh_;  // the aggregates over no node
    std::vector<NodeAggregate> aggregates_;
    std::vector<StreamedCall::Mean> means_;
};

// The texts of an encoded key (encode_group_key), in order, into `texts` (emptied first): each
// runs to a 0x00 0x00 pair, a zero byte of the text being written 0x00 0x01.
void decode_group_key(std::string_view key, std::vector<std::string>& texts) {
    texts.clear();
    texts.emplace_back();
    for (std::size_t i = 0; i + 1 < key.size(); ++i) {
        if (key[i] != '\0') {
            texts.back().push_back(key[i]);
        } else if (key[++i] == '\1') {
            texts.back().push_back('\0');
        } else if (i + 1 < key.size()) {
            texts.emplace_back();
        }
    }
}

// Calls `work(begin, end)` (a DbResult<void>) over consecutive ranges covering [0, count): a
// long range in parts, all but the last on tasks of the runtime's blocking pool, the last on the
// caller's thread, which waits for all of them. The error is the first range's that failed
// (a failed task: "group rows join error: {}").
template <class Work>
DbResult<void> in_parts(std::size_t count, const Work& work) {
    constexpr std::size_t kPartRows = 16384;
    constexpr std::size_t kMostParts = 4;
    const std::size_t parts = std::clamp<std::size_t>(count / kPartRows, 1, kMostParts);
    return run_parts(static_cast<unsigned>(parts), "group rows", [&work, count, parts](unsigned p) {
        return work(count * p / parts, count * (p + 1) / parts);
    });
}

// The query's algorithm values computed by a task of the runtime's blocking pool while the
// nodes stream; the task is waited for when the values are taken or the road ends.
class AlgorithmsAside {
public:
    AlgorithmsAside(Graph graph, const AlgorithmNames& names)
        : task_(runtime::spawn_blocking(
              [graph = std::move(graph), names] { return precompute_algorithms(graph, names, {}); })) {}
    ~AlgorithmsAside() {
        if (task_) (void)task_->join();
    }
    AlgorithmsAside(const AlgorithmsAside&) = delete;
    AlgorithmsAside& operator=(const AlgorithmsAside&) = delete;

    DbResult<AlgorithmCache> take() {
        auto joined = task_->join();
        task_.reset();
        if (!joined) {
            return base::fail(DbError::other(fmt::format("algorithm values join error: {}", joined.error().to_string())));
        }
        return std::move(*joined);
    }

private:
    std::optional<runtime::JoinHandle<DbResult<AlgorithmCache>>> task_;
};

// The table of a streamed road whose every call is count, over a node scan that has handed out
// nothing and passes over nothing but nodes of another label, grouped by stored properties (or
// not grouped): the groups counted straight from the records, in parts (node_group_counts.hpp),
// with the rows the streamed fold would give. None for any other road.
DbResult<std::optional<QueryResult>> counted_scan_result(RecordStream<Node>& stream, const Plan& plan,
                                                         std::string_view variable) {
    for (const ProjectionExpression* expr : plan.calls) {
        if (expr->expr.as<Expression::FunctionCall>()->name != "count") return std::optional<QueryResult>();
    }
    auto* scan = dynamic_cast<NodeScan*>(&stream);
    const std::optional<NodeScan::Source> source = scan != nullptr ? scan->untouched_source() : std::nullopt;
    if (!source) return std::optional<QueryResult>();
    // Each grouped expression names another stored property.
    std::vector<std::string> names;
    for (const Expression& expr : plan.group_by) {
        const Expression::Property* prop = TRY(group_property(expr, variable));
        const std::string_view member = grouped_member(*prop);
        if (member == "id" || member == "label" || !source->selection->wants(prop->property)) {
            return std::optional<QueryResult>();
        }
        // A property grouped twice: the fold.
        if (std::find(names.begin(), names.end(), prop->property) != names.end()) return std::optional<QueryResult>();
        names.push_back(prop->property);
    }
    const auto counts = source->storage->record_counts();
    const unsigned parts = node_group_count_parts(counts ? counts->nodes : 0);
    std::vector<NodeGroupCount> groups =
        TRY(count_nodes_by_values(*source->storage, *source->label, *source->selection, names, parts));

    QueryResult result;
    result.columns = plan.columns;
    const auto layout = std::make_shared<RowLayout>(plan.columns);
    std::vector<std::size_t> call_slots;
    for (const ProjectionExpression* expr : plan.calls) call_slots.push_back(layout->slot(function_column_name(*expr)));
    const auto put_counts = [&](Row& row, std::uint64_t nodes) {
        for (const std::size_t slot : call_slots) row.set(slot, PropertyValue::integer(static_cast<std::int64_t>(nodes)));
    };
    if (!plan.grouped) {
        std::uint64_t nodes = 0;
        for (const NodeGroupCount& group : groups) nodes += group.nodes;
        Row row(layout);
        put_counts(row, nodes);
        result.rows.push_back(std::move(row));
        return std::optional<QueryResult>(std::move(result));
    }
    std::vector<std::optional<std::size_t>> group_slots;
    for (const auto& column : plan.group_columns) {
        group_slots.push_back(column ? std::optional<std::size_t>(layout->slot(*column)) : std::nullopt);
    }
    std::vector<KeyOrder> order;
    order.reserve(groups.size());
    for (std::size_t g = 0; g < groups.size(); ++g) order.push_back(KeyOrder::of(groups[g].key, g));
    std::sort(order.begin(), order.end());
    std::vector<std::string> texts;
    for (const KeyOrder& entry : order) {
        const NodeGroupCount& group = groups[entry.index];
        Row row(layout);
        row.set(0, PropertyValue::string(group.first.to_string()));
        decode_group_key(group.key, texts);
        for (std::size_t i = 0; i < group_slots.size(); ++i) {
            if (group_slots[i]) row.set(*group_slots[i], PropertyValue::string(texts[i]));
        }
        put_counts(row, group.nodes);
        result.rows.push_back(std::move(row));
    }
    return std::optional<QueryResult>(std::move(result));
}

}  // namespace

std::string encode_group_key(const std::vector<std::string>& texts) {
    std::string out;
    for (const std::string& text : texts) append_encoded_text(out, text);
    return out;
}

DbResult<void> check_unique_columns(const std::vector<std::string>& columns) {
    std::set<std::string_view> seen;
    for (const std::string& column : columns) {
        if (!seen.insert(column).second) {
            return base::fail(refusal(
                fmt::format("Duplicate column name '{}' in FIND: give each projection its own name with AS", column)));
        }
    }
    return {};
}

void append_group_key_value(std::string& out, const PropertyValue* value) {
    if (value != nullptr && value->tag() == ValueTag::String) {
        append_encoded_text(out, value->as_string());
    } else {
        append_encoded_text(out, group_key_text(value));
    }
}

std::string group_key_text(const PropertyValue* value) {
    if (value == nullptr) return "null";
    switch (value->tag()) {
        case ValueTag::Null: return "null";
        case ValueTag::Bool: return value->as_bool() ? "true" : "false";
        case ValueTag::Int: return std::to_string(value->as_int());
        case ValueTag::Float: {
            const double f = value->as_float();
            if (std::isnan(f)) return "NaN";
            if (std::isinf(f)) return f > 0 ? "inf" : "-inf";
            // The shortest digits that read back as the same double, positional.
            std::string out;
            text::append_float_plain(out, f);
            return out;
        }
        case ValueTag::String: return value->as_string();
        case ValueTag::Bytes: return "<bytes>";
        case ValueTag::Object: return "<object>";
        case ValueTag::List: return "<list>";
    }
    return "null";
}

DbResult<std::vector<std::string>> group_by_key(const Node& node, std::string_view variable,
                                                const std::vector<Expression>& group_by) {
    std::vector<std::string> key;
    key.reserve(group_by.size());
    for (const Expression& grouped : group_by) {
        const Expression::Property* prop = TRY(group_property(grouped, variable));
        const std::string_view member = grouped_member(*prop);
        if (member == "id") {
            key.push_back(node.id.to_string());
        } else if (member == "label") {
            key.push_back(node.label);
        } else {
            const auto it = node.properties.find(prop->property);
            key.push_back(group_key_text(it == node.properties.end() ? nullptr : &it->second));
        }
    }
    return key;
}

bool takes_aggregation_road(const parser::Query& query) {
    if (query.group_by) return true;
    for (const auto& projection : query.find.projections) {
        const auto* expr = std::get_if<ProjectionExpression>(&projection);
        if (expr != nullptr && is_aggregate_or_algorithm_call(expr->expr)) return true;
    }
    return false;
}

DbResult<QueryResult> execute_aggregation_query(ExecutorContext& context, std::vector<Node> nodes,
                                                const parser::Query& query, std::string_view variable,
                                                const AggregationOptions& options) {
    const Plan plan = TRY(make_plan(query, variable));
    const std::optional<Expression> node_condition = TRY(node_algorithm_condition(query, variable));
    const Graph& graph = context.graph();

    const AlgorithmCache cache = TRY(precompute_algorithms(graph, query, nodes));
    if (node_condition) nodes = TRY(filter_nodes_by_algorithms(context, std::move(nodes), variable, *node_condition, cache));
    const ModelIndexMap model_indexes = model_index_map(graph, plan, options.model_indexes);

    QueryResult result;
    result.columns = plan.columns;
    // Every row fills the columns of one shared layout.
    const auto layout = std::make_shared<RowLayout>(plan.columns);
    if (!plan.grouped) {
        Row row(layout);
        for (const ProjectionExpression* expr : plan.calls) {
            auto [column, value] = TRY(eval_function_call(nodes, variable, graph, *expr, cache, model_indexes));
            row.insert_or_assign(std::move(column), std::move(value));
        }
        result.rows.push_back(std::move(row));
        return result;
    }

    // Groups: each node's bucket found by its encoded key in one pass, the distinct keys sorted,
    // then the nodes placed bucket after bucket in scan order (a counting sort), so each group is
    // one span: the order a stable sort by key gives, comparing only the distinct keys and
    // allocating nothing per group.
    std::vector<const Expression::Property*> grouped;
    for (const Expression& expr : plan.group_by) grouped.push_back(TRY(group_property(expr, variable)));
    absl::flat_hash_map<std::string, std::size_t> bucket_of;
    std::vector<std::size_t> node_bucket(nodes.size());
    std::vector<std::size_t> bucket_size;
    std::string key_buffer;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        key_buffer.clear();
        for (const Expression::Property* prop : grouped) append_group_key_part(key_buffer, nodes[i], *prop);
        const auto [it, added] = bucket_of.try_emplace(key_buffer, bucket_size.size());
        if (added) bucket_size.push_back(0);
        node_bucket[i] = it->second;
        ++bucket_size[it->second];
    }
    std::vector<KeyOrder> bucket_order;
    bucket_order.reserve(bucket_size.size());
    for (const auto& [key, bucket] : bucket_of) bucket_order.push_back(KeyOrder::of(key, bucket));
    std::sort(bucket_order.begin(), bucket_order.end());
    std::vector<std::size_t> next_slot(bucket_size.size());
    std::vector<std::pair<std::size_t, std::size_t>> runs;  // (begin, end) in `sorted`, key order
    runs.reserve(bucket_order.size());
    for (std::size_t at = 0; const KeyOrder& entry : bucket_order) {
        const std::size_t b = entry.index;
        next_slot[b] = at;
        runs.emplace_back(at, at + bucket_size[b]);
        at += bucket_size[b];
    }
    std::vector<Node> sorted(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) sorted[next_slot[node_bucket[i]]++] = std::move(nodes[i]);

    const Expression* having = query.group_by && query.having ? &query.having->condition : nullptr;
    for (const auto& [begin, end] : runs) {
        const std::span<const Node> members(sorted.data() + begin, end - begin);
        const std::vector<std::string> key = TRY(group_by_key(members.front(), variable, plan.group_by));
        if (having != nullptr) {
            const GroupScope scope(members, variable, plan.group_by, graph, cache, model_indexes);
            if (!TRY(eval_condition(scope, *having))) continue;
        }
        Row row(layout);
        row.emplace(plan.columns.front(), PropertyValue::string(members.front().id.to_string()));
        for (std::size_t i = 0; i < key.size(); ++i) {
            if (plan.group_columns[i]) row.insert_or_assign(*plan.group_columns[i], PropertyValue::string(key[i]));
        }
        for (const ProjectionExpression* expr : plan.calls) {
            auto [column, value] = TRY(eval_function_call(members, variable, graph, *expr, cache, model_indexes));
            row.insert_or_assign(std::move(column), std::move(value));
        }
        result.rows.push_back(std::move(row));
    }
    return result;
}

DbResult<QueryResult> execute_aggregation_stream(ExecutorContext& context, RecordStream<Node>& stream,
                                                 const parser::Query& query, std::string_view variable,
                                                 const AggregationOptions& options) {
    const Plan plan = TRY(make_plan(query, variable));
    const AlgorithmNames names = collect_algorithm_names(query);
    const std::optional<Expression> condition = TRY(node_algorithm_condition(query, variable));
    bool streams = !(query.group_by && query.having) && names_whole_graph(names);
    for (const ProjectionExpression* expr : plan.calls) {
        streams = streams && StreamedCall::streams(*expr->expr.as<Expression::FunctionCall>(), variable);
    }
    if (!streams) {
        std::vector<Node> nodes = TRY(collect(stream));
        return execute_aggregation_query(context, std::move(nodes), query, variable, options);
    }
    if (!condition && names.empty()) {
        if (auto counted = TRY(counted_scan_result(stream, plan, variable))) return std::move(*counted);
    }
    // Every value the query names is the whole graph's, so none needs the nodes. With an
    // algorithm condition they are computed first (the condition reads them per node); otherwise
    // a task computes them while the nodes stream, and the means are folded in when both are
    // done, over each group's nodes in scan order (the order of the list road's sums).
    std::vector<StreamedCall> calls;  // what each call computes; the states are the groups'
    calls.reserve(plan.calls.size());
    for (const ProjectionExpression* expr : plan.calls) {
        calls.push_back(StreamedCall(*expr->expr.as<Expression::FunctionCall>(), variable));
    }
    GroupStates states(calls);
    AlgorithmCache cache;
    std::optional<AlgorithmsAside> aside;
    if (condition || names.empty()) {
        cache = TRY(precompute_algorithms(context.graph(), names, {}));
        for (StreamedCall& call : calls) call.bind(cache);
    } else {
        aside.emplace(context.graph(), names);
    }
    // (group, node id) of every node, in scan order, for the means folded in afterwards.
    std::vector<std::pair<std::size_t, Uuid>> later;
    const bool keep_later = aside.has_value() && states.has_means();
    // Each group's means over its nodes in scan order; the groups in parts.
    const auto fold_later = [&](std::size_t group_count) -> DbResult<void> {
        if (!aside) return {};
        cache = TRY(aside->take());
        for (StreamedCall& call : calls) call.bind(cache);
        if (!keep_later) return {};
        return in_parts(group_count, [&](std::size_t first, std::size_t end) -> DbResult<void> {
            for (const auto& [group, id] : later) {
                if (group >= first && group < end) states.add_means(group, id);
            }
            return {};
        });
    };
    // The nodes the algorithm condition keeps (the list road filters the collected list).
    const auto next_node = [&]() -> DbResult<const Node*> {
        for (;;) {
            const std::optional<const Node*> node = TRY(stream.next_view());
            if (!node) return nullptr;
            if (!condition || TRY(eval_node_algorithm_condition(context, **node, variable, *condition, cache))) {
                return *node;
            }
        }
    };

    QueryResult result;
    result.columns = plan.columns;
    // Columns are distinct (make_plan): each value goes to its slot.
    const auto layout = std::make_shared<RowLayout>(plan.columns);
    std::vector<std::size_t> call_slots;
    for (const ProjectionExpression* expr : plan.calls) call_slots.push_back(layout->slot(function_column_name(*expr)));
    const auto put_values = [&](Row& row, std::size_t group) -> DbResult<void> {
        for (std::size_t i = 0; i < calls.size(); ++i) row.set(call_slots[i], TRY(states.value(group, i)));
        return {};
    };
    if (!plan.grouped) {
        states.add_group();
        while (const Node* node = TRY(next_node())) {
            states.add(0, *node);
            if (keep_later) later.emplace_back(0, node->id);
        }
        TRY(fold_later(1));
        Row row(layout);
        TRY(put_values(row, 0));
        result.rows.push_back(std::move(row));
        return result;
    }

    // A group keeps its first node's id and its running states; groups are found by the encoded
    // key, then ordered by it (the order of the collected road's runs), and their key texts are
    // read back from it.
    std::vector<const Expression::Property*> grouped;
    for (const Expression& expr : plan.group_by) grouped.push_back(TRY(group_property(expr, variable)));
    std::vector<std::optional<std::size_t>> group_slots;
    for (const auto& column : plan.group_columns) {
        group_slots.push_back(column ? std::optional<std::size_t>(layout->slot(*column)) : std::nullopt);
    }
    absl::flat_hash_map<std::string, std::size_t> group_of;
    std::vector<Uuid> firsts;
    std::string key_buffer;
    while (const Node* lent = TRY(next_node())) {
        const Node& node = *lent;
        key_buffer.clear();
        for (const Expression::Property* prop : grouped) append_group_key_part(key_buffer, node, *prop);
        const auto [it, added] = group_of.try_emplace(key_buffer, firsts.size());
        if (added) {
            firsts.push_back(node.id);
            states.add_group();
        }
        states.add(it->second, node);
        if (keep_later) later.emplace_back(it->second, node.id);
    }
    // The rows are ordered and given their ids and keys while a task may still be computing
    // the values; the calls' values are put in once the means are folded.
    std::vector<KeyOrder> order;
    order.reserve(firsts.size());
    for (const auto& [key, index] : group_of) order.push_back(KeyOrder::of(key, index));
    std::sort(order.begin(), order.end());
    result.rows.resize(order.size());
    const auto make_rows = [&](std::size_t begin, std::size_t end) -> DbResult<void> {
        std::vector<std::string> texts;
        for (std::size_t r = begin; r < end; ++r) {
            const std::size_t index = order[r].index;
            Row row(layout);
            row.set(0, PropertyValue::string(firsts[index].to_string()));
            decode_group_key(*order[r].key, texts);
            for (std::size_t i = 0; i < grouped.size(); ++i) {
                if (group_slots[i]) row.set(*group_slots[i], PropertyValue::string(std::move(texts[i])));
            }
            result.rows[r] = std::move(row);
        }
        return {};
    };
    TRY(in_parts(order.size(), make_rows));
    TRY(fold_later(firsts.size()));
    TRY(in_parts(order.size(), [&](std::size_t begin, std::size_t end) -> DbResult<void> {
        for (std::size_t r = begin; r < end; ++r) TRY(put_values(result.rows[r], order[r].index));
        return {};
    }));
    return result;
}

}  // namespace vetchdb::query::vtql::executor
