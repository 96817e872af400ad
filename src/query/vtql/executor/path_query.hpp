// Path queries: patterns matched as whole paths. A linear pattern (with quantified hops) is
// expanded into PathBindings, the patterns of a multi-pattern FROM are joined, and the path
// query execution runs the path program (INIT, GATHER, RETURN), the path WHERE, the reducers
// and the projection of path rows.
//
// Everything here runs on the statement's thread and keeps nothing beyond one query; only the
// context's path counters are shared (behind their mutex).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "query/vtql/executor/context.hpp"
#include "query/vtql/executor/result.hpp"
#include "query/vtql/parser/ast.hpp"
#include "types/db_error.hpp"

namespace vetchdb::query::vtql::executor {

// A sequence of records read once and shared by every path that passes through them: copying
// the sequence copies pointers, never the records (with all their properties). Reads like a
// vector of the records themselves; the records never change once shared.
template <typename T>
class SharedRecords {
    using Slots = std::vector<std::shared_ptr<const T>>;

public:
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = const T*;
        using reference = const T&;

        const_iterator() = default;
        explicit const_iterator(typename Slots::const_iterator at) : at_(at) {}
        reference operator*() const { return **at_; }
        pointer operator->() const { return at_->get(); }
        const_iterator& operator++() {
            ++at_;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++at_;
            return before;
        }
        bool operator==(const const_iterator&) const = default;

    private:
        typename Slots::const_iterator at_;
    };

    std::size_t size() const { return slots_.size(); }
    bool empty() const { return slots_.empty(); }
    const T& operator[](std::size_t i) const { return *slots_[i]; }
    const T& front() const { return *slots_.front(); }
    const T& back() const { return *slots_.back(); }
    const_iterator begin() const { return const_iterator(slots_.begin()); }
    const_iterator end() const { return const_iterator(slots_.end()); }
    // The shared record at `i`, for a path that extends this one.
    const std::shared_ptr<const T>& shared(std::size_t i) const { return slots_[i]; }

    // `record` must not be null.
    void push_back(std::shared_ptr<const T> record) { slots_.push_back(std::move(record)); }
    // This sequence followed by `record` (not null), allocated once at its final size.
    SharedRecords followed_by(std::shared_ptr<const T> record) const {
        SharedRecords out;
        out.slots_.reserve(slots_.size() + 1);
        out.slots_.insert(out.slots_.end(), slots_.begin(), slots_.end());
        out.slots_.push_back(std::move(record));
        return out;
    }
    void append(const SharedRecords& other) { slots_.insert(slots_.end(), other.slots_.begin(), other.slots_.end()); }

private:
    Slots slots_;
};

// One matched linear path: its nodes and edges in path order (one edge fewer than nodes) and
// the pattern variables bound along it. A binding holds pointers only: the nodes and edges are
// shared with the other bindings that pass through them, so extending a path costs a few
// pointers per hop.
struct PathBinding {
    SharedRecords<Node> nodes;
    SharedRecords<Edge> edges;
    std::vector<std::pair<std::string, std::shared_ptr<const Node>>> node_bindings;
    std::vector<std::pair<std::string, std::shared_ptr<const Edge>>> edge_bindings;

    const Node* node_binding(std::string_view name) const;
    const Edge* edge_binding(std::string_view name) const;
};

// The most hop states plus bindings one step of a path expansion may hold at once: the states and
// bindings of a quantified hop from all its start bindings together, the bindings a plain hop
// produces, the pairs of a multi-pattern join. Beyond it the query fails with a QueryExecution
// error instead of exhausting memory (a {1,10} hop over a dense graph, a cross product).
inline constexpr std::size_t kMaxPathStates = 500'000;

// The label (when the pattern names one) and every pattern property equal on the node (value
// equality: Int 2 is not Float 2.0).
bool node_matches_pattern(const Node& node, const parser::NodePattern& pattern);

// Every path through the graph that satisfies the linear pattern `elements`, in seed order and,
// within a quantified hop, breadth-first. A node variable used twice binds one node: a path
// whose second use reaches another node is not a match. Updates the context's path counters
// when it holds some. Errors: the pattern-shape and quantifier texts, the cap above, and the
// storage errors of the scan and the neighbour reads. `max_states` is kMaxPathStates except in
// tests.
base::Result<std::vector<PathBinding>, DbError> expand_quantified_path(ExecutorContext& context,
                                                                       const std::vector<parser::PatternElement>& elements,
                                                                       std::size_t max_states = kMaxPathStates);

// Called with each binding of a lazy expansion; false stops it.
using BindingVisitor = std::function<base::Result<bool, DbError>(PathBinding)>;

// The bindings of expand_quantified_path, one at a time and in the same order, until `visit`
// returns false or fails: an expansion that stops early reads and holds only what the bindings
// before the stop needed. The cap bounds what one binding's hop holds at once (its frontier),
// so an expansion that would pass it as a whole may still be visited to its end. Same errors.
base::Result<void, DbError> visit_quantified_path(ExecutorContext& context,
                                                  const std::vector<parser::PatternElement>& elements,
                                                  const BindingVisitor& visit, std::size_t max_states = kMaxPathStates);

// The bindings of one FROM pattern: a lone node pattern gives one binding per matching node;
// longer patterns are expanded.
base::Result<std::vector<PathBinding>, DbError> pattern_bindings(ExecutorContext& context,
                                                                 const parser::Pattern& pattern);

// Every compatible (left, right) pair, left-major: a name bound on both sides must bind the same
// node (or edge) id, and never a node on one side and an edge on the other. Fails with the cap
// error when there are more than `max_states` pairs (kMaxPathStates except in tests).
base::Result<std::vector<PathBinding>, DbError> join_pattern_bindings(std::vector<PathBinding> left,
                                                                      std::vector<PathBinding> right,
                                                                      std::size_t max_states = kMaxPathStates);

// path_sum, path_min, path_max or path_avg (any case) of the numeric edge property over the
// edges of a path.
base::Result<PropertyValue, DbError> eval_path_reducer(const std::vector<Edge>& edges, std::string_view function,
                                                       const std::string& property);

// The node as {"id": UUID text, "label": label}.
PropertyValue node_map_value(const Node& node);

// True when the FIND must be matched as whole paths: several FROM patterns, a pattern of more
// than one relationship, or a one-hop pattern with path features (a path member, a quantifier,
// a reducer, path_eval, an embedding function, INIT/GATHER/RETURN).
bool takes_path_road(const parser::Query& query);

// The path road of FIND: the multi-pattern join or the linear expansion, then the path query.
base::Result<QueryResult, DbError> execute_path_road(ExecutorContext& context, parser::Query query);

// The path query over `bindings`: program, WHERE, projection and the row steps.
base::Result<QueryResult, DbError> execute_path_query(ExecutorContext& context, std::vector<PathBinding> bindings,
                                                      const parser::Query& query);

}  // namespace vetchdb::query::vtql::executor
