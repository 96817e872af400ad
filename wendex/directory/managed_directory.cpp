// ManagedDirectory: the managed-file list, footers on streamed files, garbage collection.
#include "wendex/directory/managed_directory.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>
#include <mutex>
#include <shared_mutex>

#include "base/log.hpp"
#include "wendex/common/json.hpp"
#include "wendex/directory/footer.hpp"
#include "wendex/directory/utf8_text.hpp"

namespace wendex {

namespace {

constexpr const char* kTarget = "wendex::directory::managed_directory";

std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The text of ".managed.json": ["a","b"] and a line feed.
base::Result<std::string, IoError> serialize_managed_paths(const std::set<std::string>& paths) {
    std::string out = "[";
    bool first = true;
    for (const std::string& path : paths) {
        if (!is_valid_utf8(path)) {
            return base::fail(
                IoError::custom(IoErrorKind::InvalidData, "path contains invalid UTF-8 characters"));
        }
        if (!first) out.push_back(',');
        first = false;
        json::write_escaped_string(out, path);
    }
    out += "]\n";
    return out;
}

base::Result<std::vector<std::string>, json::Error> parse_managed_paths(std::string_view text) {
    const json::Value root = TRY(json::parse(text));
    if (root.type != json::Type::Array) return base::fail(json::invalid_type(root, "a sequence"));
    std::vector<std::string> paths;
    paths.reserve(root.items.size());
    for (const json::Value& item : root.items) {
        if (item.type != json::Type::String) {
            return base::fail(json::invalid_type(item, "path string"));
        }
        paths.push_back(item.string);
    }
    return paths;
}

}  // namespace

base::Result<std::string, IoError> managed_list_text(const std::set<std::string>& paths) {
    return serialize_managed_paths(paths);
}

std::optional<std::set<std::string>> managed_list_paths(std::string_view text) {
    auto paths = parse_managed_paths(text);
    if (!paths) return std::nullopt;
    return std::set<std::string>(std::make_move_iterator(paths->begin()), std::make_move_iterator(paths->end()));
}

struct ManagedDirectory::MetaInformation {
    mutable std::shared_mutex lock;
    std::set<std::string> managed_paths;
    // The text of ".managed.json" for `managed_paths` as serialize_managed_paths writes it, kept
    // while every path is plain (see below) and updated by registrations; none when it is to be
    // built again in full.
    std::optional<std::string> text;
};

namespace {

// A path whose text needs no escape and holds no comma: in a list of such paths every quote
// delimits a path and every comma separates two, so `,"p"` or `["p"` is found where `p` begins
// only. The index's own file names are all plain.
bool is_plain(std::string_view path) {
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || c == '"' || c == '\\' || c == ',') return false;
    }
    return is_valid_utf8(path);
}

// The list's full text, and whether it may be kept for splicing.
std::optional<std::string> kept_text(const std::set<std::string>& paths, const std::string& text) {
    if (!std::all_of(paths.begin(), paths.end(), [](const std::string& p) { return is_plain(p); })) return std::nullopt;
    return text;
}

std::string quoted(std::string_view path) { return "\"" + std::string(path) + "\""; }

// Puts the newly registered `added` (iterators into `paths`, plain, none of them in `text` yet)
// into `text`, the list's text for the other (plain) paths, each before the path that follows
// it in the set. False when a place is not found, which cannot happen.
bool splice_paths(std::string& text, const std::set<std::string>& paths,
                  std::vector<std::set<std::string>::const_iterator> added) {
    // From the greatest down: each path's successor is already in the text.
    std::sort(added.begin(), added.end(), [](auto a, auto b) { return *a > *b; });
    for (const auto it : added) {
        const std::string element = quoted(*it);
        const auto next = std::next(it);
        if (next == paths.end()) {
            // Before "]\n", after a comma unless the list was empty.
            const std::size_t end = text.size() - 2;
            text.insert(end, end == 1 ? element : "," + element);
            continue;
        }
        const std::string following = quoted(*next);
        std::size_t at = std::string::npos;
        if (text.compare(1, following.size(), following) == 0) at = 1;
        else if (const std::size_t found = text.find("," + following); found != std::string::npos) at = found + 1;
        if (at == std::string::npos) return false;
        text.insert(at, element + ",");
    }
    return true;
}

}  // namespace

bool is_managed_path(std::string_view path) {
    if (!is_valid_utf8(path)) return true;
    return path.empty() || path.front() != '.';
}

bool is_collectable_file_name(std::string_view path) {
    return !path.empty() && path.front() != '.' && path.find('/') == std::string_view::npos &&
           path.find('\0') == std::string_view::npos;
}

WendexResult<ManagedDirectory> ManagedDirectory::wrap(std::unique_ptr<Directory> directory) {
    auto meta = std::make_shared<MetaInformation>();
    auto bytes = directory->atomic_read(kManagedFilepath);
    if (!bytes) {
        const OpenReadError& error = bytes.error();
        switch (error.kind) {
            case OpenReadError::Kind::FileDoesNotExist:
                return ManagedDirectory(std::move(directory), std::move(meta));
            case OpenReadError::Kind::IncompatibleIndex:
                return base::fail(WendexError(*error.incompatibility));
            case OpenReadError::Kind::IoError:
                return base::fail(WendexError(error));
        }
    }
    const std::string text = utf8_lossy(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    auto paths = parse_managed_paths(text);
    if (!paths) {
        return base::fail(WendexError(DataCorruption::in_file(
            std::string(kManagedFilepath),
            "Managed file cannot be deserialized: " + paths.error().debug() + ". ")));
    }
    for (std::string& path : *paths) {
        // A list from a copied or damaged index must not lead garbage collection outside the
        // index folder or onto the lock files and the list itself.
        if (!is_collectable_file_name(path)) {
            VLOG_WARN(kTarget, "Ignoring the entry {} of {}: not a file name of this directory",
                      debug_quote(path), debug_quote(kManagedFilepath));
            continue;
        }
        meta->managed_paths.insert(std::move(path));
    }
    return ManagedDirectory(std::move(directory), std::move(meta));
}

base::Result<void, IoError> ManagedDirectory::register_paths(std::span<const std::string> paths) const {
    std::unique_lock lock(meta_->lock);
    const bool was_empty = meta_->managed_paths.empty();
    std::vector<std::set<std::string>::const_iterator> added;
    for (const std::string& path : paths) {
        if (!is_managed_path(path)) continue;
        if (auto [it, inserted] = meta_->managed_paths.emplace(path); inserted) added.push_back(it);
    }
    if (added.empty()) return {};
    // A registration splices its paths into the kept text: serializing the whole list made each
    // new segment cost time in proportion to every file of the index.
    std::optional<std::string>& text = meta_->text;
    const bool plain = std::all_of(added.begin(), added.end(), [](auto it) { return is_plain(*it); });
    if (!text || !plain || !splice_paths(*text, meta_->managed_paths, std::move(added))) {
        text.reset();
        const std::string full = TRY(serialize_managed_paths(meta_->managed_paths));
        text = kept_text(meta_->managed_paths, full);
        TRY(directory_->atomic_write(kManagedFilepath, as_bytes(full)));
    } else {
        TRY(directory_->atomic_write(kManagedFilepath, as_bytes(*text)));
    }
    // The list file has just been created: make its directory entry durable.
    if (was_empty) TRY(directory_->sync_directory());
    return {};
}

std::unique_ptr<Directory> ManagedDirectory::box_clone() const {
    return std::unique_ptr<Directory>(new ManagedDirectory(directory_->box_clone(), meta_));
}

std::string ManagedDirectory::debug_text() const {
    std::string data;
    std::shared_lock lock(meta_->lock, std::try_to_lock);
    if (lock.owns_lock()) {
        data = "MetaInformation { managed_paths: {";
        bool first = true;
        for (const std::string& path : meta_->managed_paths) {
            if (!first) data += ", ";
            first = false;
            data += debug_quote(path);
        }
        data += "} }";
    } else {
        data = "<locked>";
    }
    return "ManagedDirectory { directory: " + directory_->debug_text() +
           ", meta_informations: RwLock { data: " + data + ", poisoned: false, .. } }";
}

base::Result<std::shared_ptr<const FileHandle>, OpenReadError> ManagedDirectory::get_file_handle(
    std::string_view path) const {
    FileSlice body = TRY(open_read(path));
    return std::shared_ptr<const FileHandle>(std::make_shared<const FileSlice>(std::move(body)));
}

base::Result<FileSlice, OpenReadError> ManagedDirectory::open_read(std::string_view path) const {
    const FileSlice file = TRY(directory_->open_read(path));
    return open_footed_body(file, path);
}

base::Result<void, DeleteFileError> ManagedDirectory::delete_file(std::string_view path) const {
    return directory_->delete_file(path);
}

base::Result<bool, OpenReadError> ManagedDirectory::exists(std::string_view path) const {
    return directory_->exists(path);
}

base::Result<WriteHandle, OpenWriteError> ManagedDirectory::open_write(std::string_view path) const {
    if (auto registered = register_paths(std::array{std::string(path)}); !registered) {
        return base::fail(OpenWriteError::io(registered.error(), std::string(path)));
    }
    WriteHandle handle = TRY(directory_->open_write(path));
    return WriteHandle(std::make_unique<FooterProxy>(handle.into_inner()));
}

base::Result<std::vector<std::uint8_t>, OpenReadError> ManagedDirectory::atomic_read(
    std::string_view path) const {
    return directory_->atomic_read(path);
}

base::Result<void, IoError> ManagedDirectory::atomic_write(
    std::string_view path, std::span<const std::uint8_t> bytes) const {
    TRY(register_paths(std::array{std::string(path)}));
    return directory_->atomic_write(path, bytes);
}

base::Result<void, IoError> ManagedDirectory::sync_directory() const {
    return directory_->sync_directory();
}

base::Result<std::unique_ptr<LockGuard>, LockAcquisitionError> ManagedDirectory::acquire_lock(
    const LockSpec& lock) const {
    return directory_->acquire_lock(lock);
}

base::Result<CallbackRegistration, WendexError> ManagedDirectory::watch(
    ChangeCallback callback) const {
    return directory_->watch(std::move(callback));
}

WendexResult<GarbageCollectionResult> ManagedDirectory::garbage_collect(
    const std::function<LivingFiles()>& get_living_files) const {
    VLOG_INFO(kTarget, "Garbage collect");
    std::vector<std::string> to_delete;
    {
        std::shared_lock read_lock(meta_->lock);
        auto meta_guard = directory_->acquire_lock(meta_lock());
        if (!meta_guard) {
            VLOG_ERROR(kTarget, "Failed to acquire lock for GC");
            return base::fail(WendexError::lock_failure(meta_guard.error(), std::nullopt));
        }
        const LivingFiles living = get_living_files();
        for (const std::string& path : meta_->managed_paths) {
            if (!living.contains(path)) to_delete.push_back(path);
        }
    }  // releases the meta lock, then the list lock

    GarbageCollectionResult result;
    for (const std::string& path : to_delete) {
        if (!is_collectable_file_name(path)) {
            VLOG_WARN(kTarget, "Not deleting {}: not a file name of this directory",
                      debug_quote(path));
            continue;
        }
        auto deleted = directory_->delete_file(path);
        if (deleted) {
            VLOG_INFO(kTarget, "Deleted {}", debug_quote(path));
            result.deleted_files.push_back(path);
        } else if (deleted.error().kind == DeleteFileError::Kind::FileDoesNotExist) {
            result.deleted_files.push_back(path);
        } else {
            VLOG_ERROR(kTarget, "Failed to delete {}", debug_quote(path));
            result.failed_to_delete_files.push_back(path);
        }
    }

    if (!result.deleted_files.empty()) {
        std::unique_lock write_lock(meta_->lock);
        for (const std::string& path : result.deleted_files) meta_->managed_paths.erase(path);
        meta_->text.reset();
        if (auto synced = directory_->sync_directory(); !synced) {
            return base::fail(WendexError(synced.error()));
        }
        auto text = serialize_managed_paths(meta_->managed_paths);
        if (!text) return base::fail(WendexError(text.error()));
        meta_->text = kept_text(meta_->managed_paths, *text);
        if (auto saved = directory_->atomic_write(kManagedFilepath, as_bytes(*text)); !saved) {
            return base::fail(WendexError(saved.error()));
        }
    }
    return result;
}

std::vector<std::string> ManagedDirectory::managed_paths() const {
    std::shared_lock lock(meta_->lock);
    return {meta_->managed_paths.begin(), meta_->managed_paths.end()};
}

}  // namespace wendex
