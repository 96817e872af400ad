// The Transaction class: add_node, add_edge, commit, rollback and repr over one core
// transaction.
#include "python/transaction/transaction_object.hpp"

#include "python/graph/convert.hpp"
#include "python/graph/graph_object.hpp"
#include "python/value_object.hpp"
#include "runtime/runtime.hpp"

namespace vetchdb::python::transaction {
namespace {

using TxPtr = std::unique_ptr<vetchdb::Transaction>;
using TxObject = ValueObject<TxPtr>;

constexpr const char kClosed[] = "Transaction already committed or rolled back";

TxObject* as_tx(PyObject* self) { return as_value_object<TxPtr>(self); }

// An active transaction rolls back when dropped (with the interpreter lock released).
void transaction_dealloc(PyObject* self) {
    // In a child forked since, the parent's transaction is left unreleased (made_before_fork),
    // and so is a transaction dropped where it cannot be released (ready_to_release).
    if (leave_unreleased(as_tx(self)->born)) return free_instance(self);
    release_without_gil(std::move(as_tx(self)->value));
    value_dealloc<TxPtr>(self);
}

// A properties argument: a dict or a subclass (None too where `allow_none`).
void check_properties(PyObject* value, bool allow_none) {
    if (allow_none && value == Py_None) return;
    if (!PyDict_Check(value)) raise_wrong_type(value, "dict", "properties");
}

vetchdb::Transaction& held(TxObject* object) {
    if (!object->value) raise(PyExc_RuntimeError, kClosed);
    return *object->value;
}

PyObject* tx_add_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Param kParams[] = {{"label"}, {"properties"}};
        auto bound = bind_arguments("Transaction.add_node", kParams, args, nargs, kwnames);
        TxObject* object = as_tx(self);
        refuse_if_forked(object->born, "Transaction");
        BorrowCell::Exclusive borrow(object->borrow);
        std::string label = to_string_arg(bound[0], "label");
        check_properties(bound[1], false);
        vetchdb::Transaction& tx = held(object);
        Node node{Uuid::new_v4(), std::move(label), graph::dict_to_properties(bound[1]), NodeKind::Individual};
        // Only a serializable transaction's add takes a lock (and may wait for it); any other
        // files the node in its buffer, which is done sooner than handing the interpreter lock
        // over and taking it back.
        DbResult<Uuid> added = [&] {
            if (tx.isolation() != IsolationLevel::Serializable)
                return tx.add_node(std::move(node), storage::BatchIds::New);
            ReleaseGil released;
            return runtime::block_on([&] { return tx.add_node(std::move(node), storage::BatchIds::New); });
        }();
        if (!added) graph::raise_db_error(added.error());
        return graph::uuid_to_py(*added).release();
    });
}

PyObject* tx_add_edge(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Param kParams[] = {{"source"}, {"target"}, {"edge_type"}, {"properties", false}};
        auto bound = bind_arguments("Transaction.add_edge", kParams, args, nargs, kwnames);
        TxObject* object = as_tx(self);
        refuse_if_forked(object->born, "Transaction");
        BorrowCell::Exclusive borrow(object->borrow);
        std::string_view source = to_str_view_arg(bound[0], "source");
        std::string_view target = to_str_view_arg(bound[1], "target");
        std::string_view edge_type = to_str_view_arg(bound[2], "edge_type");
        PyObject* properties = bound[3] ? bound[3] : Py_None;
        check_properties(properties, true);
        vetchdb::Transaction& tx = held(object);
        Edge edge;
        edge.source = graph::parse_endpoint(source, "source");
        edge.target = graph::parse_endpoint(target, "target");
        edge.id = Uuid::new_v4();
        edge.edge_type = edge_type;
        if (properties != Py_None) edge.properties = graph::dict_to_properties(properties);
        // Files the edge in the write set only: no wait, so the interpreter lock is kept.
        DbResult<Uuid> added = tx.add_edge(std::move(edge), storage::BatchIds::New);
        if (!added) graph::raise_db_error(added.error());
        return graph::uuid_to_py(*added).release();
    });
}

// Takes the transaction out (closing the object whatever follows) and runs `end` on it with
// the interpreter lock released; the transaction is released there too.
template <class End>
PyObject* finish(PyObject* self, End&& end) {
    return guarded([&] {
        TxObject* object = as_tx(self);
        refuse_if_forked(object->born, "Transaction");
        BorrowCell::Exclusive borrow(object->borrow);
        TxPtr tx = std::move(object->value);
        if (!tx) raise(PyExc_RuntimeError, kClosed);
        DbResult<void> ended = consume_without_gil(std::move(tx), end);
        if (!ended) graph::raise_db_error(ended.error());
        return PyRef::borrow(Py_None).release();
    });
}

PyObject* tx_commit(PyObject* self, PyObject*) {
    return finish(self, [](vetchdb::Transaction& tx) { return tx.commit(); });
}

// The synchronous rollback: the buffered writes are discarded, the node locks handed back, no
// Abort record is written.
PyObject* tx_rollback(PyObject* self, PyObject*) {
    return finish(self, [](vetchdb::Transaction& tx) { return tx.rollback(); });
}

PyObject* tx_repr(PyObject* self) {
    return guarded([&] {
        TxObject* object = as_tx(self);
        BorrowCell::Shared borrow(object->borrow);
        return make_str(object->value ? "<Transaction: active>" : "<Transaction: closed>").release();
    });
}

#define VETCH_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(fn))

constexpr const char kAddNodeDoc[] =
    "add_node($self, label, properties)\n--\n\n"
    "Add a node to the graph\n"
    "\n"
    "Args:\n"
    "    label: the node's label\n"
    "    properties: a dict of str keys to None, bool, int, float, str, bytes, list, tuple or dict\n"
    "\n"
    "Returns:\n"
    "    The new node's id (UUID text)\n"
    "\n"
    "Example:\n"
    "    node_id = tx.add_node(\"Person\", {\"name\": \"Alice\"})\n";

constexpr const char kAddEdgeDoc[] =
    "add_edge($self, source, target, edge_type, properties=None)\n--\n\n"
    "Add an edge between two nodes\n"
    "\n"
    "Args:\n"
    "    source: id of the source node (UUID text)\n"
    "    target: id of the target node (UUID text)\n"
    "    edge_type: the edge's type\n"
    "    properties: an optional dict, converted as for add_node\n"
    "\n"
    "Returns:\n"
    "    The new edge's id (UUID text)\n"
    "\n"
    "Example:\n"
    "    tx.add_edge(alice, bob, \"KNOWS\", {\"since\": 2020})\n";

constexpr const char kCommitDoc[] =
    "commit($self)\n--\n\n"
    "Commit the transaction\n"
    "\n"
    "Args:\n"
    "    none\n"
    "\n"
    "Returns:\n"
    "    None; the transaction is closed afterwards, also when the commit fails\n"
    "\n"
    "Example:\n"
    "    tx.commit()\n";

constexpr const char kRollbackDoc[] =
    "rollback($self)\n--\n\n"
    "Rollback the transaction\n"
    "\n"
    "Args:\n"
    "    none\n"
    "\n"
    "Returns:\n"
    "    None; the buffered writes are discarded and the transaction is closed\n"
    "\n"
    "Example:\n"
    "    tx.rollback()\n";

PyMethodDef g_methods[] = {
    {"add_node", VETCH_FASTCALL(tx_add_node), METH_FASTCALL | METH_KEYWORDS, kAddNodeDoc},
    {"add_edge", VETCH_FASTCALL(tx_add_edge), METH_FASTCALL | METH_KEYWORDS, kAddEdgeDoc},
    {"commit", tx_commit, METH_NOARGS, kCommitDoc},
    {"rollback", tx_rollback, METH_NOARGS, kRollbackDoc},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

LazyType& transaction_type() {
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>("Python wrapper for Transaction")},
        {Py_tp_dealloc, reinterpret_cast<void*>(transaction_dealloc)},
        {Py_tp_repr, reinterpret_cast<void*>(tx_repr)},
        {Py_tp_methods, g_methods},
        {0, nullptr}};
    static PyType_Spec spec = {"builtins.Transaction", sizeof(TxObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    static LazyType type(&spec);
    return type;
}

PyRef create_transaction_object(std::unique_ptr<vetchdb::Transaction> tx) {
    return create_value_object(transaction_type(), std::move(tx), release_without_gil<TxPtr>);
}

}  // namespace vetchdb::python::transaction
