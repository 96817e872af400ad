// Snapshot files and recovery.
//
// File "snap.<stable lsn as 16 upper-case hex digits>" in the database directory:
//   data     the serialized Snapshot: u64 stable_lsn + 1 (0 = none), varint active_segment + 1
//            (0 = none), then one PageState per page id from 0: Free = u8 0, u64 lsn, DiskPtr;
//            Present = u8 (1 + frags), then (u64 lsn, DiskPtr, varint size) for base and frags
//   length   u64 size of data (not consulted when reading)
//   checksum u32 CRC-32 of data
// Written as "<name>.generating", synced, renamed; older snapshot files are then removed.
//
// Recovery (`recover_snapshot`) runs once per start-up, on the starting thread, before any
// other engine thread touches the data file.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include "kiln/config.hpp"
#include "pagecache/iterator.hpp"
#include "pagecache/page_state.hpp"

namespace kiln {

// Snapshot files of the directory (never ".generating" ones), unsorted.
Result<std::vector<std::filesystem::path>> snapshot_files(const ConfigInner& config);
std::filesystem::path snapshot_path(const ConfigInner& config, std::optional<Lsn> stable_lsn);

std::vector<std::uint8_t> serialize_snapshot(const Snapshot& snapshot);
Result<Snapshot> deserialize_snapshot(std::span<const std::uint8_t> data);

Result<Snapshot> read_snapshot(const ConfigInner& config);
Result<void> write_snapshot(const ConfigInner& config, const Snapshot& snapshot);

// Replays the log after the newest snapshot, repairs the tail, writes the advanced snapshot
// when it moved and removes blobs nothing kept points to. Only a torn tail (bytes above every
// stable lsn the log recorded) is cut; damage below one, or page states the data file cannot
// hold, fail with Corruption before anything is written. `check`, when given, vets the
// recovered snapshot before the first write too (the start-up reads pages of its own).
using SnapshotCheck = std::function<Result<void>(const Snapshot&)>;
Result<Snapshot> recover_snapshot(const RunningConfig& config, const SnapshotCheck& check = {});

// Where writing resumes: (offset, lsn) inside the active segment, (none, lsn) at a fresh
// segment, or (none, none) for an empty database.
std::pair<std::optional<LogOffset>, std::optional<Lsn>> recovered_coords(const Snapshot& snapshot,
                                                                         std::uint64_t segment_size);

}  // namespace kiln
