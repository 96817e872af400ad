// Serializable validation: the check a Serializable commit must pass, run where the commit is
// decided (the write applier's first pass, or the inline commit path) under commit_mutex.
#pragma once

#include <memory>
#include <unordered_set>

#include "transaction/transaction.hpp"

namespace vetchdb {

// A validator over the transaction's shared read set, write set and predicates, its deleted
// nodes and its snapshot. A node conflicts when its last commit, counting the commits accepted
// earlier in the same applier group, is later than the snapshot; a predicate conflicts when
// its lookup over committed data (with those earlier commits applied) returns another id set.
// Errors: TransactionConflict with the conflict's text; storage errors of the lookups.
std::shared_ptr<CommitValidator> make_serializable_validator(std::shared_ptr<const Transaction::SharedSets> sets,
                                                             std::unordered_set<Uuid> deleted_nodes,
                                                             std::uint64_t snapshot_timestamp);

}  // namespace vetchdb
