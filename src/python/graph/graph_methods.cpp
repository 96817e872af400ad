// Graph.execute_vtql, Graph.begin_transaction and Graph.bulk_loader: the statement entry and the
// two factories of the objects that write on their own road.
#include "python/graph/graph_methods.hpp"

#include <fmt/format.h>

#include <optional>

#include "python/bulk_loader/bulk_loader_object.hpp"
#include "python/graph/graph_object.hpp"
#include "python/graph/method_support.hpp"
#include "python/results/result_objects.hpp"
#include "python/transaction/transaction_object.hpp"
#include "python/value_object.hpp"
#include "query/vtql/executor/executor.hpp"
#include "runtime/runtime.hpp"
#include "transaction/transaction.hpp"

namespace vetchdb::python::graph {
namespace {

// Matches whole lower-case names, so the caller must lower the text first: "Serializable" as typed
// would give no level. Neither does "read committed", which lacks the underscore.
std::optional<IsolationLevel> isolation_level(const std::string& lowered) {
    if (lowered == "read_uncommitted") return IsolationLevel::ReadUncommitted;
    if (lowered == "read_committed") return IsolationLevel::ReadCommitted;
    if (lowered == "repeatable_read") return IsolationLevel::RepeatableRead;
    if (lowered == "serializable") return IsolationLevel::Serializable;
    return std::nullopt;
}

}  // namespace

const char kExecuteVtqlDoc[] =
    "execute_vtql($self, query)\n--\n\n"
    "Execute any VTQL statement and return a unified result.";

const char kBeginTransactionDoc[] =
    "begin_transaction($self, isolation=None)\n--\n\n"
    "Begin a transaction\n"
    "\n"
    "Returns:\n"
    "    An active Transaction\n"
    "\n"
    "Example:\n"
    "    tx = graph.begin_transaction()\n"
    "    tx.add_node(\"Person\", {\"name\": \"Alice\"})\n"
    "    tx.commit()\n"
    "\n"
    "Begin a transaction. isolation: 'read_uncommitted', 'read_committed', 'repeatable_read' or\n"
    "'serializable' (any case); None means read_committed. The guarantees of the stronger levels\n"
    "depend on a build option.\n";

const char kBulkLoaderDoc[] = "bulk_loader($self, batch_size)\n--\n\n";

// The text is copied out of Python before the interpreter lock is released; the executor then
// works on that copy and on a cloned handle.
PyObject* graph_execute_vtql(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Param kParams[] = {{"query"}};
        auto bound = bind_arguments("Graph.execute_vtql", kParams, args, nargs, kwnames);
        BorrowCell::Shared borrow(graph_borrow(self));
        std::string text = to_string_arg(bound[0], "query");
        auto result = run_released(lock_graph(self), [&](const vetchdb::Graph& graph) {
            return query::vtql::executor::execute_statement(graph, text);
        });
        // The result may be dereferenced only after this test. It is then moved, so the new Python
        // object owns it and no second copy of the result is made.
        if (!result) raise_db_error(result.error());
        return results::create_vtql_result_object(std::move(*result)).release();
    });
}

PyObject* graph_begin_transaction(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Param kParams[] = {{"isolation", false}};
        auto bound = bind_arguments("Graph.begin_transaction", kParams, args, nargs, kwnames);
        BorrowCell::Shared borrow(graph_borrow(self));
        // Stays empty for an omitted argument and for None, in which case no level is set and the
        // transaction keeps the one it began with. An empty text counts as given and is refused
        // below.
        std::optional<std::string> isolation;
        if (bound[0] != nullptr && bound[0] != Py_None) isolation = to_string_arg(bound[0], "isolation");
        // An argument that is no text has already raised above, so that mistake begins no
        // transaction.
        std::unique_ptr<vetchdb::Transaction> tx =
            run_released(lock_graph(self), [](const vetchdb::Graph& graph) { return graph.begin_transaction(); });
        if (isolation) {
            // Examined only now, so a refused text has used up a transaction id; the begun
            // transaction rolls back.
            const std::string lowered = ascii_lower(*isolation);
            std::optional<IsolationLevel> level = isolation_level(lowered);
            if (!level) {
                // Dropped ahead of the raise, so that the rollback runs without the interpreter
                // lock instead of during unwinding with the lock held.
                release_without_gil(std::move(tx));
                raise(PyExc_ValueError, fmt::format("Invalid isolation level '{}'. Use 'read_uncommitted' | "
                                                    "'read_committed' | 'repeatable_read' | 'serializable'",
                                                    lowered));
            }
            tx->set_isolation(*level);
        }
        // Ownership passes to the Python object, with the isolation level already set.
        return transaction::create_transaction_object(std::move(tx)).release();
    });
}

PyObject* graph_bulk_loader(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Param kParams[] = {{"batch_size"}};
        auto bound = bind_arguments("Graph.bulk_loader", kParams, args, nargs, kwnames);
        BorrowCell::Shared borrow(graph_borrow(self));
        // Converted before the graph is looked at, so a wrong batch size is reported even on a
        // closed graph.
        std::uint64_t batch_size = to_index_arg(bound[0], "batch_size");
        // The state receives its own clone of the handle and no reference to the Python Graph
        // object.
        bulk_loader::BulkLoadState state(lock_graph(self), batch_size);
        return bulk_loader::create_bulk_loader_object(std::move(state)).release();
    });
}

}  // namespace vetchdb::python::graph
