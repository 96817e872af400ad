// Recovery analysis over the records of the write-ahead log.
#include "wal/recovery_analysis.hpp"

#include <algorithm>
#include <type_traits>
#include <unordered_set>

#include "base/log.hpp"
#include "wal/wal.hpp"

namespace vetchdb {
namespace {
// Derives from the log's records which transactions committed and which stayed open, and
// separately checks that the records are bracketed properly. analyze_wal reads the log and hands
// the records to analyze_records, which tolerates records outside a transaction.
// check_transaction_brackets is the strict counterpart, and analyze_wal does not run it. Both
// passes depend on the records being in log order.
constexpr const char* kTarget = "vetchdb::wal";
}

RecoveryInfo analyze_records(std::span<const WalRecord> records) {
    RecoveryInfo info;
    info.total_records = records.size();
    // The operations of open transactions are never needed here (replay reads the log again),
    // so only their ids are kept.
    std::unordered_set<std::uint64_t> active;
    std::unordered_set<std::uint64_t> committed;
    // Keeps a running maximum, so ids and timestamps need not rise through the log.
    auto raise = [](std::uint64_t& slot, std::uint64_t v) { slot = std::max(slot, v); };

    for (const WalRecord& record : records) {
        std::visit(
            [&](const auto& r) {
                using R = std::decay_t<decltype(r)>;
                if constexpr (std::is_same_v<R, wal::Begin>) {
                    raise(info.max_tx_id, r.tx_id);
                    raise(info.max_timestamp, r.timestamp);
                    // Does not touch `committed`: an id that is begun again after its Commit, with
                    // nothing further, ends up in both result lists.
                    active.insert(r.tx_id);
                } else if constexpr (std::is_same_v<R, wal::Commit>) {
                    raise(info.max_tx_id, r.tx_id);
                    raise(info.max_timestamp, r.timestamp);
                    committed.insert(r.tx_id);
                    active.erase(r.tx_id);
                } else if constexpr (std::is_same_v<R, wal::Abort>) {
                    raise(info.max_tx_id, r.tx_id);
                    active.erase(r.tx_id);
                    // Begin 7, Commit 7, Abort 7 leaves 7 in neither list. An Abort for an unknown
                    // id changes only the maximum.
                    committed.erase(r.tx_id);
                } else if constexpr (std::is_same_v<R, wal::Checkpoint>) {
                    raise(info.max_timestamp, r.timestamp);
                    VLOG_DEBUG(kTarget, "Found checkpoint in WAL");
                } else {
                    // Data operations count towards the largest id but do not open a transaction.
                    // Any record type that reaches this branch must have a tx_id, or the code does
                    // not compile.
                    raise(info.max_tx_id, r.tx_id);
                }
            },
            record.v);
    }
    info.uncommitted.assign(active.begin(), active.end());
    info.committed.assign(committed.begin(), committed.end());
    VLOG_INFO(kTarget, "Recovery analysis: {} total records, {} committed txs, {} uncommitted txs",
              info.total_records, info.committed.size(), info.uncommitted.size());
    return info;
}

std::uint64_t record_tx_id(const WalRecord& record) {
    return std::visit(
        [](const auto& r) -> std::uint64_t {
            // Decided at compile time for each record type, so a new type with a tx_id is picked
            // up without a change here. A result of 0 does not tell a missing id from a real id 0.
            if constexpr (requires { r.tx_id; }) return r.tx_id;
            else return 0;
        },
        record.v);
}

base::Result<void, DbError> check_transaction_brackets(std::span<const WalRecord> records) {
    std::unordered_set<std::uint64_t> open;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const WalRecord& record = records[i];
        // Holds the reason the record is misplaced, or null when it is fine; the text is completed
        // into the error message below.
        const char* outside = std::visit(
            [&](const auto& r) -> const char* {
                using R = std::decay_t<decltype(r)>;
                if constexpr (std::is_same_v<R, wal::Begin>) {
                    // A repeated Begin is accepted and changes nothing. Transactions still open
                    // after the last record are no error either, since the log may end in the
                    // middle of one.
                    open.insert(r.tx_id);
                } else if constexpr (std::is_same_v<R, wal::Commit>) {
                    // erase returns how many ids it removed, so one call both tests and closes.
                    // Begin 5 followed by Commit 6 fails at record 1, counting from 0, and so does
                    // a second Commit of the same id.
                    if (open.erase(r.tx_id) == 0) return "commits a transaction that is not open";
                } else if constexpr (std::is_same_v<R, wal::Abort>) {
                    open.erase(r.tx_id);  // a rollback logs a lone Abort
                } else if constexpr (!std::is_same_v<R, wal::Checkpoint>) {
                    // Checkpoints belong to no transaction and may stand anywhere.
                    if (!open.contains(r.tx_id)) return "lies outside its transaction's Begin and Commit";
                }
                return nullptr;
            },
            record.v);
        if (outside != nullptr) {
            return base::fail(DbError::io(IoError::custom(fmt::format(
                "WAL corrupted: record {} ({} of transaction {}) {}; refusing to replay the log, "
                "which is left as it is",
                i, wal_variant_name(record), record_tx_id(record), outside))));
        }
    }
    return {};
}

base::Result<RecoveryInfo, DbError> analyze_wal(Wal& wal) {
    VLOG_INFO(kTarget, "Starting WAL recovery...");
    auto records = wal.read_all();
    if (!records) return base::fail(records.error());
    // An empty log returns the all-zero result early, without the summary line that
    // analyze_records logs.
    if (records->empty()) {
        VLOG_INFO(kTarget, "WAL is empty, nothing to recover");
        return RecoveryInfo{};
    }
    return analyze_records(*records);
}

}  // namespace vetchdb
