// Opening the key-value engine: engine check, half-created discard, lock wait, temporary engine.
#include "storage/kv/kiln/kiln_open.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/log.hpp"
#include "kiln/config.hpp"
#include "kiln/db.hpp"
#include "storage/kv/kiln/kiln_engine.hpp"

namespace vetchdb::storage {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "vetchdb::storage::kv::kiln";

DbError io_error(int err) { return DbError::io(IoError::from_errno(err)); }

// Whether `path` exists. Only ENOENT means no; every other failure is the caller's error.
DbResult<bool> path_exists(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return base::fail(io_error(errno));
}

// Calls `visit(name)` for each entry of `dir` but "." and ".."; stops early when it returns
// false. Failing to open or read the directory is an error.
template <class Visit>
DbResult<void> for_each_entry(const fs::path& dir, Visit visit) {
    DIR* handle = ::opendir(dir.c_str());
    if (!handle) return base::fail(io_error(errno));
    struct Closer {
        DIR* d;
        ~Closer() { ::closedir(d); }
    } closer{handle};
    for (;;) {
        errno = 0;
        struct dirent* entry = ::readdir(handle);
        if (!entry) {
            if (errno != 0) return base::fail(io_error(errno));
            return {};
        }
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (!visit(name)) return {};
    }
}

// "blobs" holds nothing: absent, or a directory without entries. A "blobs" that exists but is
// not a directory cannot be judged and is an error (ENOTDIR).
DbResult<bool> blobs_empty(const fs::path& blobs) {
    struct stat st {};
    if (::stat(blobs.c_str(), &st) != 0) {
        if (errno == ENOENT) return true;
        return base::fail(io_error(errno));
    }
    if (!S_ISDIR(st.st_mode)) return base::fail(io_error(ENOTDIR));
    bool empty = true;
    TRY(for_each_entry(blobs, [&](std::string_view) {
        empty = false;
        return false;
    }));
    return empty;
}

DbResult<bool> has_snapshot(const fs::path& dir) {
    bool found = false;
    TRY(for_each_entry(dir, [&](std::string_view name) {
        // Names are compared as bytes: "snap." is ASCII, so replacing invalid UTF-8 elsewhere
        // in the name could not change the outcome.
        found = name.size() >= 5 && name.starts_with("snap.");
        return !found;
    }));
    return found;
}

kiln::Config engine_config(StorageProfile profile) {
    auto index = static_cast<std::size_t>(profile);
    kiln::Config config;
    config.cache_capacity(kProfileCacheCapacity[index]).flush_every_ms(kProfileFlushEveryMs[index]);
    return config;
}

bool is_lock_held(const kiln::Error& error) {
    return error.kind() == kiln::Error::Kind::Io && error.to_string().find("could not acquire lock") != std::string::npos;
}

}  // namespace

std::string_view storage_engine_name(StorageEngine engine) {
    return engine == StorageEngine::Kiln ? "Kiln" : "Marl";
}

DbResult<void> check_engine(StorageEngine engine) {
    if (engine == StorageEngine::Kiln) return {};
    return base::fail(DbError::storage(
        {fmt::format("storage engine {} was not compiled into this build; rebuild with the `{}` build feature enabled",
                     storage_engine_name(engine), "storage-marl"),
         KvErrorKind::Unsupported}));
}

DbResult<bool> discard_half_created(const fs::path& dir) {
    if (!TRY(path_exists(dir / "conf"))) return false;
    if (TRY(path_exists(dir / "db"))) return false;
    if (!TRY(blobs_empty(dir / "blobs"))) return false;
    if (TRY(path_exists(dir / "vetch.wal"))) return false;
    if (TRY(has_snapshot(dir))) return false;

    VLOG_WARN(kTarget,
              "descartando una creación de base incompleta en {} (hay `conf` pero no `db`): un arranque anterior "
              "murió antes de terminar de crearla y no llegó a guardarse ningún dato",
              dir.string());
    if (::unlink((dir / "conf").c_str()) != 0) return base::fail(io_error(errno));
    if (TRY(path_exists(dir / "blobs"))) {
        std::error_code ec;
        fs::remove_all(dir / "blobs", ec);
        if (ec) return base::fail(io_error(ec.value()));
    }
    return true;
}

namespace {
std::atomic<std::uint64_t> open_attempts{0};
}  // namespace

std::uint64_t kiln_open_attempts() { return open_attempts.load(std::memory_order_relaxed); }

DbResult<KvEngineHandle> open_kiln_engine(const std::string& dir, StorageProfile profile) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        // A fresh configuration for every attempt: a failed open may have consumed the old one.
        kiln::Config config = engine_config(profile);
        config.path(dir);
        open_attempts.fetch_add(1, std::memory_order_relaxed);
        auto db = kiln::Db::open(config);
        if (db) return KvEngineHandle(std::make_shared<KilnEngine>(std::move(*db)));
        if (!is_lock_held(db.error())) return base::fail(from_kiln_error(db.error()));
        // steady_clock never runs backwards, so the elapsed time is never negative.
        if (std::chrono::steady_clock::now() - start >= kLockRetryWindow) {
            return base::fail(DbError::storage(
                {fmt::format("la base kiln en {} ya está abierta por otro proceso (VetchDB admite un solo escritor "
                             "por directorio). Cerrar el otro proceso, o abrir una copia.",
                             dir),
                 KvErrorKind::Unsupported}));
        }
        std::this_thread::sleep_for(kLockRetryInterval);
    }
}

DbResult<KvEngineHandle> open_temporary_kiln_engine(StorageProfile profile) {
    kiln::Config config = engine_config(profile);
    config.temporary(true);
    auto db = kiln::Db::open(config);
    if (!db) return base::fail(from_kiln_error(db.error()));
    return KvEngineHandle(std::make_shared<KilnEngine>(std::move(*db)));
}

DbResult<std::shared_ptr<Storage>> open_directory_storage(const std::string& dir, StorageEngine engine,
                                                          StorageProfile profile) {
    TRY(check_engine(engine));
    TRY(discard_half_created(dir));
    auto kv = TRY(open_kiln_engine(dir, profile));
    return Storage::open(std::move(kv), profile);
}

DbResult<std::shared_ptr<Storage>> open_temporary_storage(StorageEngine engine, StorageProfile profile) {
    TRY(check_engine(engine));
    auto kv = TRY(open_temporary_kiln_engine(profile));
    return Storage::open(std::move(kv), profile);
}

}  // namespace vetchdb::storage
