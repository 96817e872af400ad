// The Python classes of the module, in the order they are registered.
#pragma once

#include "python/binding/binding.hpp"
#include "python/bulk_loader/bulk_loader_object.hpp"
#include "python/graph/graph_object.hpp"
#include "python/reasoner/reasoner_object.hpp"
#include "python/results/result_objects.hpp"
#include "python/transaction/transaction_object.hpp"

namespace vetchdb::python {

using bulk_loader::bulk_loader_type;
using graph::graph_type;
using results::profile_result_type;
using results::query_result_type;
using results::vtql_result_type;
using transaction::transaction_type;
using reasoner::el_reasoner_type;
using reasoner::inference_type;

}  // namespace vetchdb::python
