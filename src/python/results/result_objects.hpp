// The result classes of a VTQL statement: VtqlResult (one executor result of any kind),
// QueryResult (columns and rows), ProfileResult (what PROFILE measured) and the row iterator
// PyResultIterator, which the module does not export.
//
// All four are read-only views built by the library, never by Python code. Each object owns its
// record by value and never touches the database, so a result stays readable after its graph
// is closed. Every getter builds fresh Python objects; rows become dicts only when asked for.
// Every member runs with the interpreter lock held.
#pragma once

#include "python/binding/binding.hpp"
#include "query/vtql/executor/result.hpp"

namespace vetchdb::python::results {

namespace executor = vetchdb::query::vtql::executor;

LazyType& vtql_result_type();
LazyType& query_result_type();
LazyType& profile_result_type();
LazyType& result_iterator_type();

// A new VtqlResult object owning `result` (moved in unchanged).
PyRef create_vtql_result_object(executor::VtqlResult result);

}  // namespace vetchdb::python::results
