// Opening the key-value engine of a database: the engine choice, the profile's engine settings,
// the removal of a half-created database directory, the open with its wait for the directory
// lock, the temporary engine of an in-memory database, and `Storage` over the result.
//
// The functions block the calling thread (the lock wait sleeps) and keep no state; they may be
// called from any thread. A failure leaves nothing open: the engine and its directory lock are
// released before the error is returned.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "storage/kv/kv.hpp"
#include "storage/storage.hpp"

namespace vetchdb::storage {

// Engines a database can be opened with. Only Kiln is built; Marl is refused.
enum class StorageEngine : std::uint8_t { Kiln = 0, Marl = 1 };

// "Kiln", "Marl".
std::string_view storage_engine_name(StorageEngine engine);

// Engine settings of each profile, indexed by the StorageProfile number.
inline constexpr std::array<std::uint64_t, 3> kProfileFlushEveryMs = {1000, 3000, 500};
inline constexpr std::array<std::uint64_t, 3> kProfileCacheCapacity = {
    1'073'741'824ull,  // Default: 1 GiB
    16'777'216ull,     // Mobile: 16 MiB
    268'435'456ull,    // Server: 256 MiB
};

// How long an open waits for a directory lock held elsewhere, and how often it tries again.
inline constexpr std::chrono::milliseconds kLockRetryWindow{1500};
inline constexpr std::chrono::milliseconds kLockRetryInterval{20};

// Refuses an engine that is not built (Storage error of kind Unsupported). Touches nothing.
DbResult<void> check_engine(StorageEngine engine);

// Removes the debris of a database whose creation died after the engine wrote "conf" and
// before its log "db" existed: when "conf" exists, "db" does not, "blobs" is absent or an empty
// directory, "vetch.wal" does not exist and no entry is named "snap.*", deletes "conf" and
// "blobs" and returns true. Otherwise changes nothing and returns false.
//
// Only "no such file" answers a question with "absent": any other failure to examine a file
// (permissions, an IO error, "blobs" not a directory) fails with Io and deletes nothing, since a
// guess would destroy a database that merely could not be read.
DbResult<bool> discard_half_created(const std::filesystem::path& dir);

// Opens the kiln database in `dir` with the profile's settings. While another handle holds the
// directory's lock, tries again every 20 ms; after 1.5 s fails with the already-open message
// (Storage, kind Unsupported). Other engine failures keep the engine's text and class.
DbResult<KvEngineHandle> open_kiln_engine(const std::string& dir, StorageProfile profile);
// How many times open_kiln_engine has asked the engine to open a database, over the process's
// life: the lock wait's retries are counted, not timed.
std::uint64_t kiln_open_attempts();

// A kiln database in a private temporary location that the engine removes when its last
// handle drops. No lock wait: nothing else can hold that location.
DbResult<KvEngineHandle> open_temporary_kiln_engine(StorageProfile profile);

// The whole first stretch of opening a directory: engine check, half-created discard, engine
// open with the lock wait, Storage::open.
DbResult<std::shared_ptr<Storage>> open_directory_storage(const std::string& dir, StorageEngine engine,
                                                          StorageProfile profile);

// Engine check, temporary engine, Storage::open.
DbResult<std::shared_ptr<Storage>> open_temporary_storage(StorageEngine engine, StorageProfile profile);

}  // namespace vetchdb::storage
