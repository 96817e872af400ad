// The analysis pass of recovery: which logged transactions committed, which never finished,
// and the largest timestamp and transaction id the log has seen.
//
// Pure over the records (plus log lines under "vetchdb::wal"); safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "storage/records/wal_record.hpp"
#include "types/db_error.hpp"

namespace vetchdb {

class Wal;

struct RecoveryInfo {
    // Ids with a Commit record and no later Abort; order not significant.
    std::vector<std::uint64_t> committed;
    // Ids with a Begin record and neither a later Commit nor a later Abort; order not
    // significant.
    std::vector<std::uint64_t> uncommitted;
    std::uint64_t total_records = 0;
    // Largest timestamp of Begin, Commit and Checkpoint records; 0 when none.
    std::uint64_t max_timestamp = 0;
    // Largest transaction id of every record but Checkpoint; 0 when none.
    std::uint64_t max_tx_id = 0;
};

// Walks `records` in file order. A Begin opens (or reopens) a transaction, a Commit marks it
// committed and closes it, an Abort closes it and withdraws an earlier Commit.
RecoveryInfo analyze_records(std::span<const WalRecord> records);

// The transaction id of a record; 0 for a Checkpoint, which has none.
std::uint64_t record_tx_id(const WalRecord& record);

// Checks that every operation and every Commit lies inside its transaction: after the
// transaction's Begin and before its Commit or Abort. Every writer logs a transaction that way
// (several may interleave), so a record outside its transaction is damage that still decodes,
// such as a changed transaction id, which would make replay drop a committed transaction or
// attribute its operations to another one. Errors: Io "WAL corrupted: ..." naming the record.
base::Result<void, DbError> check_transaction_brackets(std::span<const WalRecord> records);

// Reads the whole log and analyses it; logs "Starting WAL recovery..." first and
// "WAL is empty, nothing to recover" for an empty log. Errors: those of Wal::read_all.
base::Result<RecoveryInfo, DbError> analyze_wal(Wal& wal);

}  // namespace vetchdb
