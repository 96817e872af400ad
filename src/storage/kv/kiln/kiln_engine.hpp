// The KvEngine over the embedded engine kiln.
//
// Adds three things to the engine: the name "default" means the engine's own default tree (no
// tree of that name is ever created), every key and value that leaves the engine is an owned
// copy, and every engine error becomes DbError::Storage with the engine's own text as message.
// The KilnEngine owns the kiln Db; releasing the last handle of the engine (and of its trees and
// iterators) flushes and stops the engine and frees the directory's lock.
#pragma once

#include "kiln/db.hpp"
#include "storage/kv/kv.hpp"

namespace vetchdb::storage {

class KilnEngine final : public KvEngine {
public:
    explicit KilnEngine(kiln::Db db) : db_(std::move(db)) {}

    std::string_view name() const override { return "kiln"; }
    DbResult<KvTreeHandle> open_tree(std::string_view name) override;
    DbResult<void> transaction(std::vector<KvTreeWrites>&& trees) override;
    DbResult<void> flush() override;
    // The engine's read gate and reclamation pin, entered once (kiln::ReadScope).
    std::unique_ptr<KvReadHold> hold_reads() const override;

    const kiln::Db& db() const { return db_; }

private:
    DbResult<kiln::Tree> resolve(std::string_view name) const;

    kiln::Db db_;
};

// The storage layer's error for an engine error: the engine's text, and its class.
DbError from_kiln_error(const kiln::Error& error);

}  // namespace vetchdb::storage
