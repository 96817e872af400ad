// MmapDirectory: opening, the mapping cache, disk writers, atomic replacement and flock locks.
#include "wendex/directory/mmap_directory/mmap_directory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>

#include "base/file_identity.hpp"
#include "base/fork_locks.hpp"
#include "base/log.hpp"
#include "base/read_open.hpp"
#include "base/uuid.hpp"
#include "wendex/directory/mmap_directory/file_watcher.hpp"

namespace wendex {

namespace {

// Serves the files of one real folder. open() resolves the path once and records the folder's
// device and inode, and handles cloned from the result share one Inner with the cache, the
// counters and the watcher. A read joins the path to the root, looks for a live mapping under the
// cache lock and otherwise loads the file and stores only a weak reference, so the views handed
// out keep the bytes alive, not the cache. Operations that create, replace or delete files first
// check that the root path still leads to the recorded folder. To make a new file durable,
// terminate its writer, then call sync_directory.
constexpr const char* kTarget = "wendex::directory::mmap_directory";
// Bounds the name search in atomic_write, so a folder where every name drawn is taken ends in an
// AlreadyExists error instead of an endless loop.
constexpr int kMaxTempNameAttempts = 65536;
constexpr std::size_t kTempNameRandomChars = 6;

// Reads errno at the moment of the call, so it has to run before close() or anything else that may
// overwrite errno.
IoError last_os_error() { return IoError::from_errno(errno); }

// The operating system takes NUL-terminated names: a path holding a NUL byte would silently name
// a different file (its prefix), so it is refused before any call.
bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

IoError nul_byte_error() {
    return IoError::custom(IoErrorKind::InvalidInput, "file name contained an unexpected NUL byte");
}

// An OS error whose text names the file it concerns: "<error> at path \"<path>\"".
IoError os_error_at_path(int code, const std::string& path) {
    // The kind survives the rewording, so a caller can still branch on it.
    const IoError os = IoError::from_errno(code);
    return IoError::custom(os.kind(), os.to_string() + " at path " + debug_quote(path));
}

// The whole contents of one file, shared by every view over it: a read-only shared mapping,
// unmapped when the last view dies, or for a small file a copy read into memory.
class Mapping {
public:
    // Takes over a region returned by mmap: the destructor hands exactly this address and length
    // to munmap.
    Mapping(const std::uint8_t* data, std::size_t len) : data_(data), len_(len) {}
    // data_ is declared before copy_ and so is initialized first, while `copy` still owns the
    // buffer. With copy_ declared ahead of data_, get() would run after the move and yield null.
    explicit Mapping(std::unique_ptr<std::uint8_t[]> copy, std::size_t len)
        : data_(copy.get()), len_(len), copy_(std::move(copy)) {}
    ~Mapping() {
        // An empty copy_ marks a mapped region; a buffer on the heap is freed by the unique_ptr
        // instead.
        if (!copy_) ::munmap(const_cast<std::uint8_t*>(data_), len_);
    }
    // A copied object would unmap the same region a second time.
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;

    std::span<const std::uint8_t> bytes() const { return {data_, len_}; }

private:
    const std::uint8_t* data_;
    std::size_t len_;
    std::unique_ptr<std::uint8_t[]> copy_;
};

// Files below this size are read into memory rather than mapped: a small segment's files are
// read whole anyway, and each mapping's unmap interrupts every processor running one of the
// process's threads (a stream of one-document commits maps and unmaps six files each).
constexpr std::size_t kReadIntoMemoryBelow = 64 * 1024;

// Reads the `len` bytes of `fd` from offset 0; errno on failure (0 when the file got shorter).
base::Result<std::unique_ptr<std::uint8_t[]>, int> read_whole(int fd, std::size_t len) {
    // The buffer starts uninitialized, which is fine because it is returned only once pread has
    // filled all `len` bytes.
    auto out = std::make_unique_for_overwrite<std::uint8_t[]>(len);
    std::size_t done = 0;
    while (done < len) {
        // pread may deliver less than asked, so the loop continues from `done`: with len 10000 and
        // a first result of 4096, the next call asks for 5904 bytes at offset 4096.
        const ssize_t n = ::pread(fd, out.get() + done, len - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return base::fail(errno);
        // End of file before `len` bytes. Zero is no errno value, so get_file_handle can tell this
        // case apart and report UnexpectedEof.
        if (n == 0) return base::fail(0);
        done += static_cast<std::size_t>(n);
    }
    return out;
}

std::shared_ptr<const FileHandle> view_of(const std::shared_ptr<const Mapping>& mapping) {
    // The shared pointer travels with the view as its owner, so the bytes stay valid for as long
    // as a view exists, even after the cache entry is gone.
    return std::make_shared<const OwnedBytes>(mapping->bytes(),
                                              std::shared_ptr<const void>(mapping));
}

// Writes straight to the file descriptor; terminate() forces the data to the storage device
// when `sync` is set.
class DiskFileWriter final : public FileWriter {
public:
    // Takes ownership of `fd`, which the destructor closes without an fsync; only terminate()
    // forces data out.
    DiskFileWriter(int fd, bool sync) : fd_(fd), sync_(sync) {}
    ~DiskFileWriter() override { ::close(fd_); }
    DiskFileWriter(const DiskFileWriter&) = delete;
    DiskFileWriter& operator=(const DiskFileWriter&) = delete;

    base::Result<std::size_t, IoError> write(std::span<const std::uint8_t> bytes) override {
        while (true) {
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            // May be less than bytes.size(); the caller has to offer the rest again.
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) return base::fail(last_os_error());
        }
    }
    // Nothing is buffered in this class, so there is nothing to push on. Success here does not
    // mean that the data has reached the storage device.
    base::Result<void, IoError> flush() override { return {}; }
    base::Result<void, IoError> terminate() override {
        if (!sync_) return {};
        while (::fsync(fd_) != 0) {
            if (errno != EINTR) return base::fail(last_os_error());
        }
        return {};
    }

private:
    int fd_;
    bool sync_;
};

// Holds the open lock file; closing it releases the flock. A child of fork holds no lock through
// it (base::keep_lock_from_children), so a parent's release frees the folder whatever its
// children do.
class FileLockGuard final : public LockGuard {
public:
    FileLockGuard(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    ~FileLockGuard() override {
        VLOG_DEBUG(kTarget, "Releasing lock {}", debug_quote(path_));
        // Has to come before close(): once closed, the descriptor number may be reused at once by
        // another thread's open.
        base::forget_lock_holder(fd_);
        ::close(fd_);
    }
    FileLockGuard(const FileLockGuard&) = delete;
    FileLockGuard& operator=(const FileLockGuard&) = delete;

private:
    int fd_;
    std::string path_;
};

// Repeats write() until the span is empty: if 4 of 10 bytes are taken, the next round offers the
// remaining 6. Empty input succeeds without a system call.
base::Result<void, IoError> write_all_fd(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::fail(last_os_error());
        }
        // A write that takes nothing would leave the span unchanged and the loop spinning, so it
        // becomes an error.
        if (n == 0) return base::fail(write_zero_error());
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

base::Result<void, IoError> fsync_fd(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return base::fail(last_os_error());
    }
    return {};
}

std::string random_temp_name() {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::uint8_t random[kTempNameRandomChars];
    base::fill_random(random, sizeof random);
    std::string name = ".tmp";
    // sizeof counts the terminating NUL, hence the - 1, which leaves 62 characters. A random byte
    // of 200 gives 200 % 62 = 14, the letter 'O'. Six characters allow about 56.8 billion names,
    // and the exclusive open in atomic_write catches a name that is already taken.
    for (std::uint8_t r : random) name.push_back(kAlphabet[r % (sizeof kAlphabet - 1)]);
    return name;
}

}  // namespace

// The record behind every handle. root_path must stay declared before watcher, whose path is built
// from the member after the argument was moved into it. The slash test matters for the root folder
// itself: "/" gives "/meta.json", while "/data/idx" gives "/data/idx/meta.json".
struct MmapDirectory::Inner {
    Inner(std::string root, base::FileIdentity identity, bool sync_files)
        : root_path(std::move(root)),
          root_identity(identity),
          sync(sync_files),
          watcher(root_path + (root_path.ends_with('/') ? "" : "/") + std::string(kMetaFilepath)) {}

    // Files are made, replaced and removed by name under `root_path`. When the folder found
    // there is no longer the one opened (it was moved, removed or replaced while open), those
    // names lead elsewhere, possibly into another index: every change of files is refused then.
    base::Result<void, IoError> check_root_in_place() const {
        // Looks the path up afresh and compares what it finds with the identity taken at open,
        // since an unchanged path text says nothing about which folder is there now.
        if (base::identity_of(root_path) == root_identity) return {};
        return base::fail(IoError::custom(
            IoErrorKind::NotFound,
            "the index directory " + debug_quote(root_path) + " was moved, removed or replaced while open"));
    }

    // Canonical and absolute, so a later change of the working directory or of a link in the path
    // given to open() does not redirect it.
    const std::string root_path;
    const base::FileIdentity root_identity;
    const bool sync;  // Durability::Synced
    mutable std::mutex cache_mutex;
    // Joined path -> the mapping handed out last; dead entries are dropped when next looked up.
    mutable std::map<std::string, std::weak_ptr<const Mapping>> mappings;
    mutable CacheCounters counters;  // guarded by cache_mutex
    MetaFileWatcher watcher;
};

base::Result<MmapDirectory, OpenDirectoryError> MmapDirectory::open(std::string_view path, Durability durability) {
    const std::string given(path);
    if (has_nul(given)) return base::fail(OpenDirectoryError::io(nul_byte_error(), given));
    struct stat st {};
    if (::stat(given.c_str(), &st) != 0) return base::fail(OpenDirectoryError::does_not_exist(given));
    // With a null buffer realpath allocates the result with malloc, so it must be released with
    // free().
    char* resolved = ::realpath(given.c_str(), nullptr);
    if (resolved == nullptr) return base::fail(OpenDirectoryError::io(last_os_error(), given));
    std::string canonical(resolved);
    std::free(resolved);
    // Stats again through the canonical path, so that the type check and the identity below
    // describe the folder whose path is stored, even if `given` has changed its target since the
    // first stat.
    if (::stat(canonical.c_str(), &st) != 0) {
        return base::fail(OpenDirectoryError::io(last_os_error(), given));
    }
    if (!S_ISDIR(st.st_mode)) return base::fail(OpenDirectoryError::not_a_directory(given));
    const base::FileIdentity identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    return MmapDirectory(std::make_shared<Inner>(std::move(canonical), identity, durability == Durability::Synced));
}

const std::string& MmapDirectory::root_path() const { return inner_->root_path; }

MmapDirectory::Durability MmapDirectory::durability() const {
    return inner_->sync ? Durability::Synced : Durability::Unsynced;
}

// Adds the separator only when the root lacks one, so a root of "/" does not give "//a". The
// result is also the cache key as it stands: under "/data", the paths "a" and "/a" become
// "/data/a" and "/data//a", two separate entries.
std::string MmapDirectory::join(std::string_view path) const {
    std::string joined = inner_->root_path;
    if (!joined.ends_with('/')) joined.push_back('/');
    joined.append(path);
    return joined;
}

std::unique_ptr<Directory> MmapDirectory::box_clone() const {
    return std::unique_ptr<Directory>(new MmapDirectory(inner_));
}

std::string MmapDirectory::debug_text() const {
    return "MmapDirectory(" + debug_quote(inner_->root_path) + ")";
}

base::Result<std::shared_ptr<const FileHandle>, OpenReadError> MmapDirectory::get_file_handle(
    std::string_view path) const {
    VLOG_DEBUG(kTarget, "Open Read {}", debug_quote(path));
    if (has_nul(path)) return base::fail(OpenReadError::io(nul_byte_error(), std::string(path)));
    const std::string joined = join(path);
    // Held until the file is loaded and entered in the map, so two threads missing on the same
    // file end up sharing one mapping instead of making two.
    std::lock_guard lock(inner_->cache_mutex);
    if (auto it = inner_->mappings.find(joined); it != inner_->mappings.end()) {
        // lock() tests and takes a share in one step, so the mapping cannot die between the check
        // and its use. A hit does not look at the disk: while an older view lives, the bytes it
        // was loaded from are served, even if the name has since been deleted or replaced.
        if (auto mapping = it->second.lock()) {
            ++inner_->counters.hits;
            return view_of(mapping);
        }
        inner_->mappings.erase(it);
    }
    // Counted before the open, so failed opens count as misses too, as does each read of an empty
    // file, which is not cached.
    ++inner_->counters.misses;
    const int fd = base::open_for_reading(joined.c_str());
    if (fd < 0) {
        if (errno == ENOENT) return base::fail(OpenReadError::file_does_not_exist(std::string(path)));
        return base::fail(OpenReadError::io(last_os_error(), std::string(path)));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // The error is taken before close(), which may change errno.
        const IoError error = last_os_error();
        ::close(fd);
        return base::fail(OpenReadError::io(error, std::string(path)));
    }
    const auto len = static_cast<std::size_t>(st.st_size);
    // mmap rejects a length of zero, so an empty file gets an empty view and no cache entry.
    if (len == 0) {
        ::close(fd);
        return std::shared_ptr<const FileHandle>(std::make_shared<const OwnedBytes>());
    }
    // 65535 bytes are still copied; 65536 are mapped.
    if (len < kReadIntoMemoryBelow) {
        auto copy = read_whole(fd, len);
        ::close(fd);
        if (!copy) {
            const IoError error = copy.error() == 0 ? IoError::custom(IoErrorKind::UnexpectedEof, "file shrank while read")
                                                    : IoError::from_errno(copy.error());
            return base::fail(OpenReadError::io(error, std::string(path)));
        }
        // The copy goes into the cache just like a mapped region, so small files are shared
        // between readers in the same way.
        auto mapping = std::make_shared<const Mapping>(std::move(*copy), len);
        inner_->mappings[joined] = mapping;
        return view_of(mapping);
    }
    void* addr = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
    // Saved because close() may overwrite it. Closing the descriptor does not end the mapping,
    // which keeps its own reference to the file.
    const int map_errno = errno;
    ::close(fd);
    if (addr == MAP_FAILED) {
        return base::fail(OpenReadError::io(IoError::from_errno(map_errno), std::string(path)));
    }
    auto mapping = std::make_shared<const Mapping>(static_cast<const std::uint8_t*>(addr), len);
    inner_->mappings[joined] = mapping;
    return view_of(mapping);
}

std::size_t MmapDirectory::cached_mapping_count() const {
    std::lock_guard lock(inner_->cache_mutex);
    std::size_t live = 0;
    // The map's size would count too much: entries whose mapping has died remain until their path
    // is looked up again.
    for (const auto& [path, mapping] : inner_->mappings) live += mapping.expired() ? 0 : 1;
    return live;
}

MmapDirectory::CacheCounters MmapDirectory::cache_counters() const {
    std::lock_guard lock(inner_->cache_mutex);
    return inner_->counters;
}

base::Result<std::vector<std::string>, IoError> MmapDirectory::entry_names() const {
    DIR* folder = ::opendir(inner_->root_path.c_str());
    if (folder == nullptr) return base::fail(last_os_error());
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared before each call, as the work in the loop body may set it too.
    errno = 0;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") names.emplace_back(name);
        errno = 0;
    }
    // Saved before closedir(), which may change errno.
    const int error = errno;
    ::closedir(folder);
    if (error != 0) return base::fail(IoError::from_errno(error));
    return names;
}

base::Result<void, DeleteFileError> MmapDirectory::delete_file(std::string_view path) const {
    if (has_nul(path)) return base::fail(DeleteFileError::io(nul_byte_error(), std::string(path)));
    if (auto in_place = inner_->check_root_in_place(); !in_place)
        return base::fail(DeleteFileError::io(in_place.error(), std::string(path)));
    // Removes only the name. Views already handed out stay readable, because a mapping keeps the
    // unlinked file's data until it is unmapped.
    if (::unlink(join(path).c_str()) != 0) {
        if (errno == ENOENT) return base::fail(DeleteFileError::file_does_not_exist(std::string(path)));
        return base::fail(DeleteFileError::io(last_os_error(), std::string(path)));
    }
    return {};
}

base::Result<bool, OpenReadError> MmapDirectory::exists(std::string_view path) const {
    if (has_nul(path)) return base::fail(OpenReadError::io(nul_byte_error(), std::string(path)));
    struct stat st {};
    // stat follows links, so a link whose target is gone counts as absent.
    if (::stat(join(path).c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return base::fail(OpenReadError::io(last_os_error(), std::string(path)));
}

base::Result<WriteHandle, OpenWriteError> MmapDirectory::open_write(std::string_view path) const {
    VLOG_DEBUG(kTarget, "Open Write {}", debug_quote(path));
    if (has_nul(path)) return base::fail(OpenWriteError::io(nul_byte_error(), std::string(path)));
    if (auto in_place = inner_->check_root_in_place(); !in_place)
        return base::fail(OpenWriteError::io(in_place.error(), std::string(path)));
    // O_EXCL makes the existence check and the creation one step: of two concurrent callers just
    // one gets the file, and existing content is not overwritten.
    const int fd = ::open(join(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == EEXIST) return base::fail(OpenWriteError::file_already_exists(std::string(path)));
        return base::fail(OpenWriteError::io(last_os_error(), std::string(path)));
    }
    return WriteHandle(std::make_unique<DiskFileWriter>(fd, inner_->sync));
}

base::Result<std::vector<std::uint8_t>, OpenReadError> MmapDirectory::atomic_read(
    std::string_view path) const {
    if (has_nul(path)) return base::fail(OpenReadError::io(nul_byte_error(), std::string(path)));
    // Bypasses the mapping cache and so sees the file as it is now. The descriptor stays on the
    // file it opened, so a concurrent atomic_write cannot mix old and new bytes in the result.
    const int fd = base::open_for_reading(join(path).c_str());
    if (fd < 0) {
        if (errno == ENOENT) return base::fail(OpenReadError::file_does_not_exist(std::string(path)));
        return base::fail(OpenReadError::io(last_os_error(), std::string(path)));
    }
    std::vector<std::uint8_t> out;
    std::uint8_t buffer[8192];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            const IoError error = last_os_error();
            ::close(fd);
            return base::fail(OpenReadError::io(error, std::string(path)));
        }
        // End of file. The size is not asked for beforehand, so it does not matter how long the
        // file is.
        if (n == 0) break;
        out.insert(out.end(), buffer, buffer + n);
    }
    ::close(fd);
    return out;
}

base::Result<void, IoError> MmapDirectory::atomic_write(std::string_view path,
                                                        std::span<const std::uint8_t> bytes) const {
    VLOG_DEBUG(kTarget, "Atomic Write {}", debug_quote(path));
    if (has_nul(path)) return base::fail(nul_byte_error());
    TRY(inner_->check_root_in_place());
    const std::string joined = join(path);
    // Keeps the text up to and including the last slash: "/data/idx/meta.json" gives "/data/idx/".
    // The temporary file has to be in the target's folder because rename does not work across file
    // systems.
    const std::string parent = joined.substr(0, joined.rfind('/') + 1);

    std::string temp_path;
    int fd = -1;
    for (int attempt = 0; attempt < kMaxTempNameAttempts && fd < 0; ++attempt) {
        temp_path = parent + random_temp_name();
        // EEXIST alone leads to another name; other errors would only repeat. The mode 0600 stays
        // with the file through the rename, so the replaced target has it too.
        fd = ::open(temp_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) return base::fail(os_error_at_path(errno, temp_path));
    }
    if (fd < 0) {
        return base::fail(
            IoError::custom(IoErrorKind::AlreadyExists, "too many temporary files exist"));
    }

    // Shared exit for failures after the temporary file exists. The error arrives as a value, so
    // close() and unlink() cannot disturb it through errno.
    auto fail_and_remove = [&](IoError error) -> base::Result<void, IoError> {
        if (fd >= 0) ::close(fd);
        ::unlink(temp_path.c_str());
        return base::fail(std::move(error));
    };
    if (auto written = write_all_fd(fd, bytes); !written) {
        const IoError& e = written.error();
        return fail_and_remove(e.raw_os_error() ? os_error_at_path(*e.raw_os_error(), temp_path)
                                                : IoError::custom(e.kind(), e.to_string() +
                                                                                " at path " +
                                                                                debug_quote(temp_path)));
    }
    if (inner_->sync) {
        // Must precede the rename. Otherwise a machine crash could leave the target's name on a
        // file whose data never reached the device.
        if (auto synced = fsync_fd(fd); !synced) return fail_and_remove(synced.error());
    }
    // The result is checked because some file systems report a failed write only at close.
    const int closed = ::close(fd);
    // Marks the descriptor as gone, so that fail_and_remove does not close a number that may
    // already belong to another file.
    fd = -1;
    if (closed != 0 && errno != EINTR) return fail_and_remove(last_os_error());
    // The step that makes the new content visible: a reader opening the target finds either the
    // old file or the complete new one. The changed folder entry itself is forced out only by
    // sync_directory.
    if (::rename(temp_path.c_str(), joined.c_str()) != 0) return fail_and_remove(last_os_error());
    return {};
}

base::Result<void, IoError> MmapDirectory::sync_directory() const {
    if (!inner_->sync) return {};
    // Creating, renaming or removing a file changes the folder, and an fsync of the file does not
    // cover that, so the folder is opened and synced itself. This reaches the entries of the root
    // folder, not those of subfolders.
    const int fd = ::open(inner_->root_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return base::fail(last_os_error());
    auto synced = fsync_fd(fd);
    ::close(fd);
    return synced;
}

base::Result<std::unique_ptr<LockGuard>, LockAcquisitionError> MmapDirectory::acquire_lock(
    const LockSpec& lock) const {
    if (has_nul(lock.filepath)) return base::fail(LockAcquisitionError::io(nul_byte_error()));
    if (auto in_place = inner_->check_root_in_place(); !in_place)
        return base::fail(LockAcquisitionError::io(in_place.error()));
    const std::string lock_path = join(lock.filepath);
    // Non-blocking: a FIFO in place of the lock file, which no process reads, would otherwise keep
    // the open waiting for ever (it fails with ENXIO instead). flock's waiting is not affected.
    const int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0) return base::fail(LockAcquisitionError::io(last_os_error()));
    // Done before waiting for the lock, so both failure exits below have to undo it with
    // forget_lock_holder before closing.
    base::keep_lock_from_children(fd, lock_path);
    if (lock.is_blocking) {
        while (::flock(fd, LOCK_EX) != 0) {
            // A signal interrupts the wait without granting the lock, so the wait starts over.
            if (errno == EINTR) continue;
            const IoError error = last_os_error();
            base::forget_lock_holder(fd);
            ::close(fd);
            return base::fail(LockAcquisitionError::io(error));
        }
    } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        base::forget_lock_holder(fd);
        ::close(fd);
        return base::fail(LockAcquisitionError::lock_busy());
    }
    // From here the guard owns the descriptor, and the lock lasts as long as the guard. The path
    // it receives is the caller's relative one, used in its log message.
    return std::unique_ptr<LockGuard>(std::make_unique<FileLockGuard>(fd, lock.filepath));
}

base::Result<CallbackRegistration, WendexError> MmapDirectory::watch(ChangeCallback callback) const {
    return inner_->watcher.watch(std::move(callback));
}

}  // namespace wendex
