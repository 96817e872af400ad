// The Python class Transaction: one explicit core transaction, handed out by
// Graph.begin_transaction.
//
// The object holds the core transaction until commit() or rollback() takes it out (at the start
// of the call, so the object is closed whatever the outcome); nothing puts one back. The core
// transaction holds its own Graph handle, so the Python Graph can be closed meanwhile. Destroying
// an object that still holds an active transaction rolls it back: its writes are dropped and its
// node locks handed back to the lock manager.
//
// add_node, commit and rollback release the interpreter lock while the core works (a
// serializable add_node may wait for a node lock); add_edge and repr keep it. Each call takes
// the object for exclusive use, so a second call on the same object from another thread fails
// at once with "Already borrowed".
#pragma once

#include <memory>

#include "python/binding/binding.hpp"
#include "transaction/transaction.hpp"

namespace vetchdb::python::transaction {

LazyType& transaction_type();

// A new Transaction object owning `tx` (active, its isolation level already set). On a failed
// allocation the transaction is rolled back (dropped) and the error raised.
PyRef create_transaction_object(std::unique_ptr<vetchdb::Transaction> tx);

}  // namespace vetchdb::python::transaction
