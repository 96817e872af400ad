// Configuration of one database: the builder record (`Config`), the checks and file steps of
// opening (validation, the memory cap, `blobs/`, the persisted `conf` file, the exclusive lock
// on the data file), the paths derived from the directory, the engine-wide error slot and the
// removal of a temporary database directory.
//
// Thread safety: a Config handle is filled by one thread and then shared read-only; every copy
// of a record descending from one Config shares the same engine-wide error slot, which is safe
// to use from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/file_identity.hpp"
#include "kiln/error.hpp"

namespace kiln {

class DataFile;

enum class Mode : std::uint8_t { LowSpace, HighThroughput };

// The first error of background work (a failed buffer write, a failed segment allocation).
// Later errors are discarded; every writer and flush returns a copy of the stored one.
class GlobalErrorSlot {
public:
    // Stores `error` when the slot is empty; a later error does not replace the first.
    void record(const Error& error);
    // Success when empty, otherwise a copy of the stored error.
    Result<void> check() const;
    bool is_set() const { return set_.load(std::memory_order_acquire); }
    void clear();

private:
    mutable std::mutex mu_;
    std::optional<Error> error_;
    std::atomic<bool> set_{false};
};

// Removes a temporary database directory exactly once, when the last record holding it goes.
class TempDirOwner {
public:
    explicit TempDirOwner(std::filesystem::path dir) : dir_(std::move(dir)) {}
    ~TempDirOwner();
    TempDirOwner(const TempDirOwner&) = delete;
    TempDirOwner& operator=(const TempDirOwner&) = delete;
    const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path dir_;
};

struct ConfigInner {
    std::uint64_t cache_capacity = 1024ull * 1024 * 1024;
    std::optional<std::uint64_t> flush_every_ms = 500;
    std::uint64_t segment_size = 512 * 1024;
    std::filesystem::path path = "default.kiln";
    bool create_new = false;
    Mode mode = Mode::LowSpace;
    bool temporary = false;
    bool use_compression = false;
    std::int32_t compression_factor = 5;
    bool print_profile_on_drop = false;
    std::uint64_t idgen_persist_interval = 1'000'000;
    std::pair<std::uint64_t, std::uint64_t> version{0, 34};
    std::filesystem::path tmp_path;
    std::shared_ptr<GlobalErrorSlot> global_error = std::make_shared<GlobalErrorSlot>();
    // Set by opening a temporary database; shared by copy-on-write copies.
    std::shared_ptr<TempDirOwner> temp_dir_owner;
    // The data file this database holds open and locked; set by `Config::open` for a database
    // on disk.
    std::optional<base::FileIdentity> data_file;

    // The effective database directory D.
    std::filesystem::path get_path() const;
    std::filesystem::path blob_path(std::int64_t lsn) const;
    std::filesystem::path db_path() const { return get_path() / "db"; }
    std::filesystem::path conf_path() const { return get_path() / "conf"; }
    Result<void> check_global_error() const { return global_error->check(); }
    // Fails when D/"db" is no longer the data file this database holds (the directory was moved,
    // removed or replaced while open): files made, read or removed by name under D would then be
    // another directory's, or another database's. Call before each of them.
    Result<void> check_directory_in_place() const;
    // Checks of opening that need no file; Unsupported with the engine's texts.
    Result<void> validate() const;
};

// "pagecache.tmp.<salt>" under the system temporary directory, with a fresh decimal salt.
std::filesystem::path fresh_tmp_path();

// Builder handle: a shared reference to one ConfigInner.
class Config {
public:
    Config();  // defaults, with a fresh tmp_path

    Config& cache_capacity(std::uint64_t bytes);
    Config& flush_every_ms(std::optional<std::uint64_t> ms);
    Config& temporary(bool temporary);
    Config& path(std::filesystem::path path);
    Config& segment_size(std::uint64_t bytes);
    Config& create_new(bool create_new);
    Config& use_compression(bool use);
    Config& compression_factor(std::int32_t factor);
    Config& idgen_persist_interval(std::uint64_t interval);
    Config& version(std::uint64_t major, std::uint64_t minor);

    // Copy-on-write access: copies the record when it has other holders.
    ConfigInner& make_mut();
    const ConfigInner& operator*() const { return *inner_; }
    const ConfigInner* operator->() const { return inner_.get(); }
    long use_count() const { return inner_.use_count(); }

private:
    void warn_if_shared() const;
    std::shared_ptr<ConfigInner> inner_;
};

// A started database's configuration: the record plus the open, locked data file.
struct RunningConfig {
    Config config;
    std::shared_ptr<DataFile> file;

    const ConfigInner& operator*() const { return *config; }
    const ConfigInner* operator->() const { return config.operator->(); }
};

struct PersistedParameters {
    std::uint64_t segment_size = 0;
    bool use_compression = false;
    std::pair<std::uint64_t, std::uint64_t> version{0, 0};

    // The three lines of `conf`, without the CRC.
    std::string text() const;
    // The whole file: text plus its CRC-32, little-endian.
    std::vector<std::uint8_t> file_bytes() const;
    static Result<PersistedParameters> parse(std::span<const std::uint8_t> bytes);
};

// Reads D/conf: nothing when absent or too short to hold parameters.
Result<std::optional<PersistedParameters>> read_persisted_config(const ConfigInner& config);
// Writes D/conf through a synced temporary file renamed over it.
Result<void> write_persisted_config(const ConfigInner& config);

// The steps of opening before the engine starts: validation, the memory cap, `blobs/`, `conf`,
// opening and locking `db`. Returns the running configuration the engine is started with.
Result<RunningConfig> open_running_config(const Config& config);

}  // namespace kiln
