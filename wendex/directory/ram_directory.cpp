// RamDirectory and its RamFileWriter.
#include "wendex/directory/ram_directory.hpp"

#include <mutex>

#include "base/log.hpp"

namespace wendex {

// Keeps files in memory as a map from normalized path to byte slice, shared by a directory, its
// clones and their open writers. open_write reserves the name with an empty file, the writer
// gathers bytes privately, and flush publishes them under the exclusive lock, so readers do not
// see unflushed data. atomic_write stores the whole content in one step and, for the meta file,
// then notifies the subscribed callbacks. The same lock guards the map and the router.
struct RamDirectory::Shared {
    mutable std::shared_mutex lock;
    std::map<std::string, FileSlice> fs;  // key: normalize_path(path)
    WatchEventRouter router;
};

namespace {

class RamFileWriter final : public FileWriter {
public:
    RamFileWriter(std::string path, std::shared_ptr<RamDirectory::Shared> shared)
        : path_(std::move(path)), shared_(std::move(shared)) {}

    ~RamFileWriter() override {
        // Only a warning: the bytes written since the last flush are lost, and the file keeps what
        // was last published.
        if (!is_flushed_) {
            VLOG_WARN("wendex::directory::ram_directory",
                      "You forgot to flush {} before its writer got Drop. Do not rely on drop. This "
                      "also occurs when the indexer crashed, so you may want to check the logs for "
                      "the root cause.",
                      debug_quote(path_));
        }
    }

    base::Result<std::size_t, IoError> write(std::span<const std::uint8_t> bytes) override {
        is_flushed_ = false;
        data_.insert(data_.end(), bytes.begin(), bytes.end());
        return bytes.size();
    }

    // Publishes a copy of everything written so far, not just the new part: after writing 3 bytes,
    // flushing, writing 2 and flushing again, the file holds 5. As insert_or_assign also adds
    // missing keys, a file deleted in the meantime reappears.
    base::Result<void, IoError> flush() override {
        is_flushed_ = true;
        std::unique_lock lock(shared_->lock);
        shared_->fs.insert_or_assign(normalize_path(path_),
                                     FileSlice::from_bytes(OwnedBytes::copy_of(data_)));
        return {};
    }

    base::Result<void, IoError> terminate() override { return flush(); }

private:
    std::string path_;
    std::shared_ptr<RamDirectory::Shared> shared_;
    std::vector<std::uint8_t> data_;
    // Starts true because a writer that received nothing has nothing to lose; open_write has
    // already stored the empty file.
    bool is_flushed_ = true;
};

}  // namespace

RamDirectory::RamDirectory() : shared_(std::make_shared<Shared>()) {}

std::unique_ptr<Directory> RamDirectory::box_clone() const {
    return std::unique_ptr<Directory>(new RamDirectory(shared_));
}

base::Result<FileSlice, OpenReadError> RamDirectory::open_read(std::string_view path) const {
    std::shared_lock lock(shared_->lock);
    auto it = shared_->fs.find(normalize_path(path));
    if (it == shared_->fs.end()) {
        return base::fail(OpenReadError::file_does_not_exist(std::string(path)));
    }
    // The slice is copied out while the shared lock is held, so the caller reads it later without
    // any lock.
    return it->second;
}

base::Result<std::shared_ptr<const FileHandle>, OpenReadError> RamDirectory::get_file_handle(
    std::string_view path) const {
    FileSlice slice = TRY(open_read(path));
    return std::shared_ptr<const FileHandle>(std::make_shared<const FileSlice>(std::move(slice)));
}

base::Result<bool, OpenReadError> RamDirectory::exists(std::string_view path) const {
    std::shared_lock lock(shared_->lock);
    return shared_->fs.contains(normalize_path(path));
}

base::Result<std::vector<std::uint8_t>, OpenReadError> RamDirectory::atomic_read(
    std::string_view path) const {
    FileSlice slice = TRY(open_read(path));
    auto bytes = slice.read_bytes();
    if (!bytes) return base::fail(OpenReadError::io(bytes.error(), std::string(path)));
    return bytes->to_vector();
}

base::Result<WriteHandle, OpenWriteError> RamDirectory::open_write(std::string_view path) const {
    // One exclusive lock covers both the check and the insertion, so two callers cannot both
    // create the same path.
    std::unique_lock lock(shared_->lock);
    std::string key = normalize_path(path);
    if (shared_->fs.contains(key)) {
        return base::fail(OpenWriteError::file_already_exists(std::string(path)));
    }
    // The empty entry makes the file exist from now on: exists() returns true and a second
    // open_write fails, even before the first flush.
    shared_->fs.emplace(std::move(key), FileSlice());
    return WriteHandle(std::make_unique<RamFileWriter>(std::string(path), shared_));
}

base::Result<void, DeleteFileError> RamDirectory::delete_file(std::string_view path) const {
    std::unique_lock lock(shared_->lock);
    if (shared_->fs.erase(normalize_path(path)) == 0) {
        return base::fail(DeleteFileError::file_does_not_exist(std::string(path)));
    }
    return {};
}

base::Result<void, IoError> RamDirectory::atomic_write(std::string_view path,
                                                       std::span<const std::uint8_t> bytes) const {
    const std::string key = normalize_path(path);
    {
        // The inner scope releases the lock before it is taken again below, as a shared_mutex must
        // not be locked twice by the same thread. The map is updated first, so a callback that
        // reads the file finds the new content or something later.
        std::unique_lock lock(shared_->lock);
        shared_->fs.insert_or_assign(key, FileSlice::from_bytes(OwnedBytes::copy_of(bytes)));
    }
    // Both sides are normalized, so another spelling of the same path triggers the callbacks too.
    if (key == normalize_path(kMetaFilepath)) {
        std::unique_lock lock(shared_->lock);
        // The result is dropped: callbacks run in the background.
        (void)shared_->router.broadcast();
    }
    return {};
}

base::Result<CallbackRegistration, WendexError> RamDirectory::watch(ChangeCallback callback) const {
    // Exclusive because subscribing changes the router, which atomic_write uses under the same
    // lock.
    std::unique_lock lock(shared_->lock);
    return shared_->router.subscribe(std::move(callback));
}

}  // namespace wendex
