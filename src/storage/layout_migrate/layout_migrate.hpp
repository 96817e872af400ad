// The storage layout migration: moves a database from the legacy layout (text keys, everything
// in the tree "default") to the current one (byte keys in "entities", "history", "catalog",
// "adjacency", "indexes"), in place, during the open.
//
// The migration is resumable. Its progress is the catalog meta "layout_migration_state" (the
// last phase reached); each phase can run again from its start without harm, so an open that
// dies or fails part-way is continued by the next open. The legacy data stay in "default" until
// the current layout has been proved identical to them and activated.
//
// Before it writes anything, the migration reads all the legacy data it will need (every node
// key, every version record, every current pointer, every meta name, every stored edge). Data it
// cannot read stop the open with a migration error and leave the database exactly as it was.
//
// Runs inside the open, before the database is handed out, on the opening thread; takes no
// locks. Log lines go to "vetchdb::storage::layout_migrate" at info level.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "storage/storage.hpp"

namespace vetchdb::storage::layout_migrate {

enum class LayoutMigrationPhase : std::uint8_t { Copying, Rebuilding, Verified, Complete };

// The stored text: "copying", "rebuilding", "verified", "complete".
std::string_view phase_text(LayoutMigrationPhase phase);
// The name in log lines: "Copying", "Rebuilding", "Verified", "Complete".
std::string_view phase_name(LayoutMigrationPhase phase);
std::optional<LayoutMigrationPhase> parse_phase(std::string_view stored);

// Writes, copies, rebuilds and purges go in batches of this many keys.
inline constexpr std::size_t kBatchKeys = 10'000;

// Decides from the catalog whether a migration is needed and runs or resumes it.
DbResult<void> ensure_layout_v2(Storage& storage);

// The phases, in the order the driver runs them. Each returns the first failure unchanged.
DbResult<void> set_state(Storage& storage, LayoutMigrationPhase phase);
// Reads the legacy data and the stored edges without writing: fails on the first key, record,
// pointer or name the later phases could not handle.
DbResult<void> check_legacy_readable(Storage& storage);
DbResult<void> copy_phase(Storage& storage);
DbResult<void> verify_identity(Storage& storage);
DbResult<void> rebuild_timestamp_index(Storage& storage);
DbResult<void> activate(Storage& storage);
DbResult<void> cleanup_legacy(Storage& storage);

}  // namespace vetchdb::storage::layout_migrate
