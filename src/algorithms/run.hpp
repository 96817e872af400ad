// The frame every algorithm entry runs in: read the view's node list (an empty one ends the call
// with an empty map, without reading edges or starting a task), read its edge list, hand both
// with the parameters to one task on the runtime's blocking pool, wait, and return the task's
// map. A task that fails, by a computation failure or by an exception escaping it, becomes the
// error "<algorithm> join error: <the runtime's description of the failure>".
//
// Read views. A view is any object with `nodes()` and `edges()` (the shortest-path entry needs
// only `edges()`). Each returns either a list directly (a view that never fails) or a
// `base::Result<std::vector<X>, E>`. Node list elements are `Uuid`s or records with an `id`
// member; edge list elements are records with `source` and `target` members (`Uuid`). Read
// failures are returned unchanged, so the entry's error type is the view's `E` (std::string for
// views that never fail); a failed task becomes `ErrorTraits<E>::other(text)`, which calls
// `E::other(text)` unless specialised.
//
// Ownership and threads: the entry moves both lists into the task, which owns them until it
// ends; nothing is shared while the task runs. The caller's thread blocks in the entry.
#pragma once

#include <concepts>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "algorithms/types.hpp"
#include "base/result.hpp"
#include "runtime/runtime.hpp"

namespace vetchdb::algorithms {

// How an entry builds its error type from a failed task's text: by default `E::other(text)` (the
// database's DbError has it); specialise for other error types. `other` must not throw.
template <class E>
struct ErrorTraits {
    static E other(std::string text) { return E::other(std::move(text)); }
};

// A view whose reads never fail: its entries report failed tasks as plain text.
template <>
struct ErrorTraits<std::string> {
    static std::string other(std::string text) { return text; }
};

// Test hook: when set, every algorithm task calls it with the algorithm's name ("pagerank",
// "degree", "clustering", "community", "betweenness", "shortest path", "leiden") on the pool
// thread before computing; an exception it throws fails the task like any escaping exception.
// Not for production use. Safe to set from any thread.
using TaskHook = std::function<void(std::string_view algorithm)>;
void set_task_hook_for_testing(TaskHook hook);

namespace detail {

void call_task_hook(std::string_view algorithm);

// "<join_label> join error: <description>".
std::string join_failure_text(std::string_view join_label, const runtime::JoinError& error);

template <class T>
struct result_parts;
template <class T, class E>
struct result_parts<base::Result<T, E>> {
    using value = T;
    using error = E;
};

// The value a computation yields, whether wrapped in a Result or not.
template <class T>
struct value_of {
    using type = T;
};
template <class T, class E>
struct value_of<base::Result<T, E>> {
    using type = T;
};

template <class T>
struct is_result : std::false_type {};
template <class T, class E>
struct is_result<base::Result<T, E>> : std::true_type {};

// The list a view read returns, whether wrapped in a Result or not.
template <class R>
struct list_of {
    using type = std::remove_cvref_t<R>;
};
template <class T, class E>
struct list_of<base::Result<T, E>> {
    using type = T;
};

template <class View>
using edge_read_t = std::remove_cvref_t<decltype(std::declval<View&>().edges())>;
template <class View>
using node_read_t = std::remove_cvref_t<decltype(std::declval<View&>().nodes())>;

// Error type of a view: the E of whichever read returns a Result, else std::string.
template <class View, class = void>
struct view_error {
    using type = std::string;
};
template <class View>
    requires is_result<edge_read_t<View>>::value
struct view_error<View> {
    using type = typename result_parts<edge_read_t<View>>::error;
};

inline const Uuid& id_of(const Uuid& id) { return id; }
template <class N>
    requires requires(const N& n) { { n.id } -> std::convertible_to<const Uuid&>; }
const Uuid& id_of(const N& node) {
    return node.id;
}

template <class NodeList>
std::vector<Uuid> node_ids(NodeList& nodes) {
    std::vector<Uuid> ids;
    ids.reserve(nodes.size());
    for (const auto& node : nodes) ids.push_back(id_of(node));
    return ids;
}

template <class EdgeList>
std::vector<EdgeEnds> edge_ends(EdgeList& edges) {
    std::vector<EdgeEnds> ends;
    ends.reserve(edges.size());
    for (const auto& edge : edges) ends.push_back(EdgeEnds{edge.source, edge.target});
    return ends;
}

// Unwraps a view read into `out`; false (with `error` set) when it failed.
template <class R, class List, class E>
bool take_read(R&& read, List& out, std::optional<E>& error) {
    if constexpr (is_result<std::remove_cvref_t<R>>::value) {
        if (!read) {
            error.emplace(std::move(read).error());
            return false;
        }
        out = std::move(*read);
    } else {
        out = std::forward<R>(read);
    }
    return true;
}

// Runs `compute` (returning Result<T, AlgorithmFailure> or a plain T) as one blocking-pool task
// and waits for it. `algorithm` names the task for the test hook; the error is the join-failure
// text under `join_label`.
template <class Compute>
auto run_blocking(std::string_view algorithm, std::string_view join_label, Compute compute) {
    using Raw = std::invoke_result_t<Compute&>;
    using Value = typename value_of<Raw>::type;
    using Out = base::Result<Value, std::string>;
    auto handle = runtime::spawn_blocking([algorithm, compute = std::move(compute)]() mutable {
        call_task_hook(algorithm);
        return compute();
    });
    const std::uint64_t task_id = handle.id();
    auto joined = handle.join();
    if (!joined) return Out(base::fail(join_failure_text(join_label, joined.error())));
    if constexpr (is_result<Raw>::value) {
        if (!*joined) {
            // A failed computation ends its task like a panic carrying the failure's message.
            runtime::JoinError failed{task_id, false, std::move(joined->error().message)};
            return Out(base::fail(join_failure_text(join_label, failed)));
        }
        return Out(std::move(**joined));
    } else {
        return Out(std::move(*joined));
    }
}

// The common steps of every entry that reads a node list. `compute` takes the node ids and edge
// ends (as vectors it may consume) and returns the map or a failure. `Map` is the result map type.
template <class Map, class View, class Compute>
base::Result<Map, typename view_error<View>::type> run_on_view(View& view, std::string_view algorithm,
                                                               std::string_view join_label,
                                                               Compute compute) {
    using E = typename view_error<View>::type;
    std::optional<E> error;
    typename list_of<node_read_t<View>>::type nodes;
    if (!take_read(view.nodes(), nodes, error)) return base::fail(std::move(*error));
    if (nodes.empty()) return Map{};
    typename list_of<edge_read_t<View>>::type edges;
    if (!take_read(view.edges(), edges, error)) return base::fail(std::move(*error));
    auto outcome = run_blocking(algorithm, join_label, [nodes = std::move(nodes), edges = std::move(edges),
                                            compute = std::move(compute)]() mutable {
        std::vector<Uuid> ids = node_ids(nodes);
        std::vector<EdgeEnds> ends = edge_ends(edges);
        // The task owns the full records; only the ids are needed from here on.
        std::exchange(nodes, {});
        std::exchange(edges, {});
        return compute(std::move(ids), std::move(ends));
    });
    if (!outcome) return base::fail(ErrorTraits<E>::other(std::move(outcome.error())));
    return std::move(*outcome);
}

}  // namespace detail
}  // namespace vetchdb::algorithms
