// WriteBehindDirectory: the memory overlay, its file writer and the flusher.
#include "wendex/directory/write_behind_directory.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_set>

#include "base/log.hpp"
#include "base/thread.hpp"
#include "wendex/directory/managed_directory.hpp"

namespace wendex {

namespace {

constexpr const char* kTarget = "wendex::directory::write_behind_directory";

// A view, not a copy: the text must outlive the span.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

FileSlice copy_slice(std::span<const std::uint8_t> bytes) { return FileSlice::from_bytes(OwnedBytes::copy_of(bytes)); }

}  // namespace

// The record shared by the handles, the open writers and the flusher. The name of a new file moves
// from writing to pending when its writer ends, and leaves pending once a flush has put the file
// in the folder; a spilled file goes from writing straight to the folder. The mutex guards the
// maps and counters but is released while a flush does its disk work, so reads and writes go on
// meanwhile.
struct WriteBehindDirectory::State {
    // A file the folder does not have yet (or has in an older form when `on_disk`).
    struct Pending {
        FileSlice bytes;
        std::uint64_t version = 0;  // finishing order
        bool on_disk = false;       // the name may exist in the folder: replace it, never create
    };

    // Set once in wrap before the flusher starts and not replaced afterwards, so it is used
    // without the mutex.
    std::unique_ptr<Directory> disk;
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, Pending> pending;       // key: normalize_path
    std::set<std::string> writing;                // open writers not yet finished (nor spilled)
    std::set<std::string> doomed;                 // deleted here, still in the folder
    // The flush may create these at any moment, so put and delete_file treat them as names the
    // folder may have, even where on_disk is still false.
    std::unordered_set<std::string> in_flight;    // pending files the running flush writes
    // The sum of the lengths in pending; bytes still collecting in an open writer are not counted.
    std::size_t pending_bytes = 0;
    std::uint64_t next_version = 0;
    // Unset means that no flush is scheduled, and the flusher then sleeps without a time limit.
    std::optional<std::chrono::steady_clock::time_point> due;  // when the flusher should run
    bool stop = false;
    // Names the folder may have at its top: those found there at the wrap and every name this
    // directory made there since, less those it deleted since. Unset: not known, ask the folder.
    std::optional<std::unordered_set<std::string>> folder_names;
    std::atomic<std::uint64_t> folder_lookups{0};

    // Under `mutex`: whether the folder is known not to have `key`.
    bool known_absent(const std::string& key) const {
        // The set speaks only for the top of the folder, so a name with a slash is not known
        // absent, nor is one that starts with a dot. With folder_names holding just "meta.json",
        // "a.idx" is known absent, while "sub/a.idx" and ".a.lock" have to be looked up.
        return folder_names && !key.empty() && key.front() != '.' && key.find('/') == std::string::npos &&
               !folder_names->contains(key);
    }
    // Before the folder gets a file of this name.
    void note_made(const std::string& key) {
        // The name goes in before the file exists, so open_write cannot take it for absent while
        // it is being created. If the creation then fails, the name left behind costs no more than
        // a lookup.
        std::lock_guard l(mutex);
        if (folder_names) folder_names->insert(key);
    }

    // Serialises flushes and spills (both write the folder's ".managed.json"); taken before `mutex`.
    std::mutex flush_mutex;
    // Guarded by flush_mutex, not by mutex; wrap fills it before any other thread can see the
    // record.
    std::set<std::string> disk_managed;  // the folder's ".managed.json", as last read or written
    std::thread flusher;

    ~State() {
        {
            // Setting stop under the mutex keeps the flusher from missing it between its test of
            // stop and its wait, which would leave the join below hanging.
            std::lock_guard l(mutex);
            stop = true;
        }
        changed.notify_all();
        if (flusher.joinable()) flusher.join();
        // The flusher leaves its loop without a last flush, so what is still pending is written
        // here, after the join.
        if (auto flushed = flush(); !flushed)
            VLOG_ERROR(kTarget, "The last flush of {} failed: {}", disk->debug_text(), flushed.error().to_string());
    }

    // Under `mutex`: a change is pending; wake the flusher at the latest after the delay.
    void note_pending() {
        // Only the first change sets the deadline; later ones do not move it, so a steady run of
        // small writes cannot put the flush off. Changes at 0 ms and 900 ms are both due at 1000
        // ms. With a deadline set, the flusher is woken early only when kFlushBytes is reached.
        if (!due) {
            due = std::chrono::steady_clock::now() + kFlushDelay;
            changed.notify_all();
        } else if (pending_bytes >= kFlushBytes) {
            changed.notify_all();
        }
    }

    void put(const std::string& key, FileSlice bytes, bool on_disk) {
        std::lock_guard l(mutex);
        auto [it, added] = pending.try_emplace(key);
        // A replaced file must stop counting before the new length is added: 100 bytes rewritten
        // as 40 take the total down by 100 and up by 40.
        if (!added) pending_bytes -= it->second.bytes.len();
        on_disk = on_disk || it->second.on_disk || doomed.erase(key) > 0 || in_flight.contains(key);
        pending_bytes += bytes.len();
        // Every put takes a new version, even for the same key; flush relies on this to tell a
        // file rewritten during its disk work from the one it wrote.
        it->second = Pending{std::move(bytes), next_version++, on_disk};
        // Done under the same lock as the insertion into pending, so no reader finds the name in
        // neither place.
        writing.erase(key);
        note_pending();
    }

    // Under `flush_mutex`: the folder's list gains `paths` before files of theirs are created.
    base::Result<void, IoError> list_on_disk(const std::set<std::string>& paths) {
        std::set<std::string> merged = disk_managed;
        merged.insert(paths.begin(), paths.end());
        // The union contains all of disk_managed, so equal sizes mean that nothing new was added
        // and the write can be skipped. For {a, b} plus {b, c} the sizes are 3 and 2, and the list
        // is written.
        if (merged.size() == disk_managed.size()) return {};
        const std::string text = TRY(managed_list_text(merged));
        TRY(disk->atomic_write(kManagedFilepath, as_bytes(text)));
        // Updated only after the write succeeded; otherwise a retry would find nothing to add and
        // create files that the folder's list does not name.
        disk_managed = std::move(merged);
        return {};
    }

    base::Result<void, IoError> write_file(const std::string& key, const Pending& file) {
        const OwnedBytes bytes = TRY(file.bytes.read_bytes());
        note_made(key);
        if (!file.on_disk) {
            auto created = disk->open_write(key);
            if (created) {
                TRY(created->write_all(bytes.as_slice()));
                return created->terminate();
            }
            // An existing file is not an error here. When a flush creates this file and fails at a
            // later step, the entry stays pending with on_disk false, and the retry arrives here
            // and replaces the file instead.
            if (created.error().kind != OpenWriteError::Kind::FileAlreadyExists) return base::fail(*created.error().io_error);
        }
        return disk->atomic_write(key, bytes.as_slice());
    }

    base::Result<void, IoError> flush() {
        // Held for the whole flush, so a spill or a second flush waits. The mutex is taken only
        // for the snapshot, for single name updates and for settling the result.
        std::lock_guard f(flush_mutex);
        const std::string meta_key = normalize_path(kMetaFilepath);
        const std::string list_key = normalize_path(kManagedFilepath);
        std::vector<std::pair<std::string, Pending>> files;
        std::optional<std::pair<std::string, Pending>> meta, list;
        std::vector<std::string> deletes;
        {
            std::lock_guard l(mutex);
            // Cleared together with the snapshot, so a change that arrives during the disk work
            // sets a deadline of its own.
            due.reset();
            for (const auto& [key, file] : pending) {
                if (key == meta_key) meta.emplace(key, file);
                else if (key == list_key) list.emplace(key, file);
                else files.emplace_back(key, file);
                // The entries stay in pending during the flush, so reads are served from memory
                // until the folder has the files.
                in_flight.insert(key);
            }
            deletes.assign(doomed.begin(), doomed.end());
        }
        // The map yields the files by name; the sort restores finishing order. With "a" at version
        // 7 and "b" at version 3, "b" is written first.
        std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.second.version < b.second.version; });
        // The disk steps sit in a lambda so that an early exit through TRY still reaches the code
        // below that clears in_flight and sets the next deadline.
        auto written = [&]() -> base::Result<void, IoError> {
            std::optional<std::set<std::string>> listed;
            if (list) {
                const OwnedBytes text = TRY(list->second.bytes.read_bytes());
                listed = managed_list_paths(text.as_text());
                // Checked before the first write, so a list that does not parse leaves the folder
                // untouched by this flush.
                if (!listed) return base::fail(IoError::custom(IoErrorKind::InvalidData, "the managed list does not parse"));
                TRY(list_on_disk(*listed));
            }
            for (const auto& [key, file] : files) TRY(write_file(key, file));
            if (meta) TRY(write_file(meta->first, meta->second));
            // The deletes wait for the new "meta.json", because the old one may still name these
            // files.
            for (const std::string& key : deletes) {
                auto deleted = disk->delete_file(key);
                // A file already gone counts as deleted: an earlier flush may have removed it and
                // then failed at a later step.
                if (!deleted && deleted.error().kind != DeleteFileError::Kind::FileDoesNotExist)
                    return base::fail(*deleted.error().io_error);
                // Files are made in the folder only under flush_mutex, held here.
                std::lock_guard l(mutex);
                if (folder_names) folder_names->erase(key);
            }
            if (list) {
                // Names are dropped from the list only after their files are gone. With {a, b} in
                // the folder's list and {b, c} pending, the list is first {a, b, c}, then c is
                // created and a deleted, and only now does the list become {b, c}.
                TRY(write_file(list->first, list->second));
                disk_managed = std::move(*listed);
            }
            return {};
        }();
        std::lock_guard l(mutex);
        in_flight.clear();
        if (!written) {
            // Retried later; the folder is left in one of the states the order allows.
            due = std::chrono::steady_clock::now() + kFlushDelay;
            return written;
        }
        const auto settle = [&](const std::pair<std::string, Pending>& done) {
            auto it = pending.find(done.first);
            // Deleted while the flush ran; delete_file saw the name in in_flight and doomed it, so
            // the next flush removes the copy just written.
            if (it == pending.end()) return;
            // The same version means that the folder has the current bytes and memory can let go
            // of them. If the flush took version 4 and the file was put again as version 9, the
            // newer entry stays.
            if (it->second.version == done.second.version) {
                pending_bytes -= it->second.bytes.len();
                pending.erase(it);
            } else {
                it->second.on_disk = true;  // written again meanwhile: the folder has the older form
            }
        };
        for (const auto& file : files) settle(file);
        if (meta) settle(*meta);
        if (list) settle(*list);
        for (const std::string& key : deletes) doomed.erase(key);
        // What came in during the flush still needs a deadline; one that is already set is kept.
        if (!pending.empty() || !doomed.empty()) note_pending();
        return {};
    }

    void run_flusher() {
        base::set_current_thread_name("wendex-flusher");
        std::unique_lock l(mutex);
        while (!stop) {
            // The conditions are tested again after each wait, so a spurious or early wake-up does
            // no harm.
            if (!due) {
                changed.wait(l);
                continue;
            }
            // A flush starts at the deadline or as soon as 8388608 bytes are pending, whichever
            // comes first.
            if (pending_bytes < kFlushBytes && std::chrono::steady_clock::now() < *due) {
                changed.wait_until(l, *due);
                continue;
            }
            // flush takes flush_mutex and then this mutex itself; calling it with the mutex held
            // would deadlock.
            l.unlock();
            if (auto flushed = flush(); !flushed)
                VLOG_WARN(kTarget, "Flushing {} failed (retried later): {}", disk->debug_text(), flushed.error().to_string());
            l.lock();
        }
    }
};

namespace {

// Collects a file's bytes in memory; past kSpillBytes it lists the file in the folder and goes on
// writing there.
class WriteBehindFileWriter final : public FileWriter {
public:
    WriteBehindFileWriter(std::string key, std::shared_ptr<WriteBehindDirectory::State> state)
        : key_(std::move(key)), state_(std::move(state)) {}

    // The put also takes the name out of writing; without it open_write would go on refusing the
    // name. A WriteHandle dropped without terminate hands over its buffer before this runs, so
    // those bytes are included.
    ~WriteBehindFileWriter() override {
        // As a file on disk would: whatever was written stays.
        if (!finished_ && !disk_) state_->put(key_, copy_slice(data_), false);
    }

    base::Result<std::size_t, IoError> write(std::span<const std::uint8_t> bytes) override {
        if (disk_) return disk_->write(bytes);
        // Appended before the size test, so that a spill carries the bytes of this call too. A
        // file of exactly 1048576 bytes stays in memory; one byte more sends it to the folder.
        data_.insert(data_.end(), bytes.begin(), bytes.end());
        if (data_.size() > WriteBehindDirectory::kSpillBytes) TRY(spill());
        return bytes.size();
    }

    base::Result<void, IoError> flush() override { return disk_ ? disk_->flush() : base::Result<void, IoError>{}; }

    base::Result<void, IoError> terminate() override {
        // Set first: data_ is moved out below, and the destructor would otherwise put an empty
        // file over the finished one.
        finished_ = true;
        if (disk_) return disk_->terminate();
        state_->put(key_, FileSlice::from_vector(std::move(data_)), false);
        data_.clear();
        return {};
    }

private:
    base::Result<void, IoError> spill() {
        // Keeps flushes out until the spill ends: both change the folder's list, and a running
        // flush might still have this name among its deletes.
        std::lock_guard f(state_->flush_mutex);
        TRY(state_->list_on_disk({key_}));
        state_->note_made(key_);
        const auto open = [&]() -> base::Result<void, OpenWriteError> {
            disk_.emplace(TRY(state_->disk->open_write(key_)));
            return {};
        };
        auto opened = open();
        if (!opened && opened.error().kind == OpenWriteError::Kind::FileAlreadyExists) {
            // Deleted here while the folder still has it (a stale file of a crashed writer).
            (void)state_->disk->delete_file(key_);
            opened = open();
        }
        if (!opened) return base::fail(*opened.error().io_error);
        TRY(disk_->write_all(data_));
        data_ = {};
        std::lock_guard l(state_->mutex);
        // The folder's file is now the new one; a name left in doomed would make the next flush
        // delete it.
        state_->doomed.erase(key_);
        // From here on reads of this name go to the folder instead of getting an empty slice.
        state_->writing.erase(key_);
        return {};
    }

    std::string key_;
    // A live writer keeps the record alive, so the last flush in the destructor of State waits for
    // open writers as well as handles.
    std::shared_ptr<WriteBehindDirectory::State> state_;
    std::vector<std::uint8_t> data_;
    // Set once the file has spilled; later writes, flush and terminate then go straight to it.
    std::optional<WriteHandle> disk_;
    bool finished_ = false;
};

}  // namespace

std::unique_ptr<WriteBehindDirectory> WriteBehindDirectory::wrap(std::unique_ptr<Directory> disk,
                                                                 std::optional<std::vector<std::string>> folder_names) {
    auto state = std::make_shared<State>();
    if (folder_names) {
        state->folder_names.emplace();
        // Normalised like the keys they are compared with; a raw spelling could make an existing
        // file look absent.
        for (std::string& name : *folder_names) state->folder_names->insert(normalize_path(name));
    }
    if (auto bytes = disk->atomic_read(kManagedFilepath)) {
        const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        if (auto paths = managed_list_paths(text)) state->disk_managed = std::move(*paths);
    }
    // Moved only after the list was read through it, and before the thread starts, since a flush
    // uses it.
    state->disk = std::move(disk);
    // The thread ends in the state's destructor, which joins it before anything else goes.
    state->flusher = base::start_thread([raw = state.get()] { raw->run_flusher(); });
    return std::unique_ptr<WriteBehindDirectory>(new WriteBehindDirectory(std::move(state)));
}

// If the flusher is in the middle of a flush, this waits for it and then writes what is left.
base::Result<void, IoError> WriteBehindDirectory::flush_pending() const { return state_->flush(); }

std::uint64_t WriteBehindDirectory::folder_lookups() const { return state_->folder_lookups.load(); }

std::size_t WriteBehindDirectory::pending_bytes() const {
    std::lock_guard l(state_->mutex);
    return state_->pending_bytes;
}

std::unique_ptr<Directory> WriteBehindDirectory::box_clone() const {
    return std::unique_ptr<Directory>(new WriteBehindDirectory(state_));
}

std::string WriteBehindDirectory::debug_text() const { return "WriteBehindDirectory(" + state_->disk->debug_text() + ")"; }

base::Result<FileSlice, OpenReadError> WriteBehindDirectory::open_read(std::string_view path) const {
    const std::string key = normalize_path(path);
    {
        std::lock_guard l(state_->mutex);
        if (auto it = state_->pending.find(key); it != state_->pending.end()) return it->second.bytes;
        if (state_->doomed.contains(key)) return base::fail(OpenReadError::file_does_not_exist(std::string(path)));
        if (state_->writing.contains(key)) return FileSlice();
    }
    // A flush takes a file out of pending only once the folder has it, so a name flushed before
    // the check above is found here.
    return state_->disk->open_read(path);
}

base::Result<std::shared_ptr<const FileHandle>, OpenReadError> WriteBehindDirectory::get_file_handle(
    std::string_view path) const {
    FileSlice slice = TRY(open_read(path));
    return std::shared_ptr<const FileHandle>(std::make_shared<const FileSlice>(std::move(slice)));
}

base::Result<std::vector<std::uint8_t>, OpenReadError> WriteBehindDirectory::atomic_read(std::string_view path) const {
    const std::string key = normalize_path(path);
    {
        std::lock_guard l(state_->mutex);
        if (auto it = state_->pending.find(key); it != state_->pending.end()) {
            auto bytes = it->second.bytes.read_bytes();
            if (!bytes) return base::fail(OpenReadError::io(bytes.error(), std::string(path)));
            return bytes->to_vector();
        }
        if (state_->doomed.contains(key)) return base::fail(OpenReadError::file_does_not_exist(std::string(path)));
    }
    return state_->disk->atomic_read(path);
}

base::Result<bool, OpenReadError> WriteBehindDirectory::exists(std::string_view path) const {
    const std::string key = normalize_path(path);
    {
        std::lock_guard l(state_->mutex);
        if (state_->pending.contains(key) || state_->writing.contains(key)) return true;
        if (state_->doomed.contains(key)) return false;
    }
    return state_->disk->exists(path);
}

base::Result<WriteHandle, OpenWriteError> WriteBehindDirectory::open_write(std::string_view path) const {
    std::string key = normalize_path(path);
    {
        // A name that is doomed or known absent is reserved at once without touching the disk,
        // since a doomed file already counts as gone. Other names need the lookup below, which
        // runs without the mutex so that a slow disk does not hold up other threads.
        std::lock_guard l(state_->mutex);
        if (state_->pending.contains(key) || state_->writing.contains(key))
            return base::fail(OpenWriteError::file_already_exists(std::string(path)));
        if (!state_->doomed.contains(key) && !state_->known_absent(key)) {
            // Asked outside the lock below: only this directory creates files in the folder, and
            // it creates none of this name meanwhile unless another writer of it is opened.
        } else {
            state_->writing.insert(key);
            return WriteHandle(std::make_unique<WriteBehindFileWriter>(std::move(key), state_));
        }
    }
    ++state_->folder_lookups;
    auto present = state_->disk->exists(path);
    if (!present) return base::fail(OpenWriteError::io(*present.error().io_error, std::string(path)));
    if (*present) return base::fail(OpenWriteError::file_already_exists(std::string(path)));
    std::lock_guard l(state_->mutex);
    if (!state_->writing.insert(key).second || state_->pending.contains(key))
        return base::fail(OpenWriteError::file_already_exists(std::string(path)));
    return WriteHandle(std::make_unique<WriteBehindFileWriter>(std::move(key), state_));
}

base::Result<void, IoError> WriteBehindDirectory::atomic_write(std::string_view path,
                                                               std::span<const std::uint8_t> bytes) const {
    // Whatever the folder has under this name is replaced, never created anew.
    state_->put(normalize_path(path), copy_slice(bytes), true);
    return {};
}

base::Result<void, DeleteFileError> WriteBehindDirectory::delete_file(std::string_view path) const {
    const std::string key = normalize_path(path);
    {
        std::lock_guard l(state_->mutex);
        if (auto it = state_->pending.find(key); it != state_->pending.end()) {
            // The folder has this file, or the running flush may be creating it from its snapshot,
            // so a later flush must delete it. Otherwise the file existed in memory alone and
            // dropping the entry is enough.
            if (it->second.on_disk || state_->in_flight.contains(key)) state_->doomed.insert(key);
            state_->pending_bytes -= it->second.bytes.len();
            state_->pending.erase(it);
            if (state_->doomed.contains(key)) state_->note_pending();
            return {};
        }
        if (state_->doomed.contains(key)) return base::fail(DeleteFileError::file_does_not_exist(std::string(path)));
    }
    auto present = state_->disk->exists(path);
    if (!present) return base::fail(DeleteFileError::io(*present.error().io_error, std::string(path)));
    if (!*present) return base::fail(DeleteFileError::file_does_not_exist(std::string(path)));
    std::lock_guard l(state_->mutex);
    // The file stays in the folder until the next flush; until then doomed hides it from reads.
    state_->doomed.insert(key);
    state_->note_pending();
    return {};
}

base::Result<std::unique_ptr<LockGuard>, LockAcquisitionError> WriteBehindDirectory::acquire_lock(
    const LockSpec& lock) const {
    return state_->disk->acquire_lock(lock);
}

base::Result<CallbackRegistration, WendexError> WriteBehindDirectory::watch(ChangeCallback callback) const {
    return state_->disk->watch(std::move(callback));
}

}  // namespace wendex
