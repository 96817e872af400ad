// MmapDirectory: opening a folder, the shared mapping cache, disk writes, atomic replacement,
// operating-system locks (within one process and across a fork) and error values.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "base/log.hpp"
#include "wendex/directory/mmap_directory/mmap_directory.hpp"
#include "wendex/tests/temp_folder.hpp"

namespace wendex {
namespace {

using namespace std::chrono_literals;
using testing::as_bytes;
using testing::folder_entries;
using testing::read_file;
using testing::TempFolder;
using testing::write_file;

// Returns a bare directory and checks that the requested durability reached it. The checks are
// EXPECT because ASSERT macros return without a value and so can't be used in a function that
// returns one. The move takes the directory out of its result wrapper; returning `*dir` directly
// would ask for a copy.
MmapDirectory open_dir(const TempFolder& folder,
                       MmapDirectory::Durability durability = MmapDirectory::Durability::Synced) {
    auto dir = MmapDirectory::open(folder.str(), durability);
    EXPECT_TRUE(dir.has_value());
    EXPECT_EQ(dir->durability(), durability);
    return std::move(*dir);
}

// Unsynced leaves out the fsyncs only: what a reader of the folder sees is the same.
constexpr MmapDirectory::Durability kDurabilities[] = {MmapDirectory::Durability::Synced,
                                                       MmapDirectory::Durability::Unsynced};

// Copies the handle's whole content into a string, so the result stays valid after the bytes and
// the handle are gone. A failed read is recorded as a test failure and gives an empty string, so
// the caller's comparison still runs.
std::string text_of(const FileHandle& handle) {
    auto bytes = handle.read_bytes(0, handle.len());
    EXPECT_TRUE(bytes.has_value());
    return bytes ? std::string(bytes->as_text()) : std::string();
}

// Covers a missing path, a regular file and a path with a NUL byte, each with its own folder entry
// or none. The messages are compared in full, with the path spelled exactly as the caller passed
// it.
TEST(MmapDirectoryOpenTest, ErrorsCarryThePathAsGiven) {
    TempFolder folder;
    const std::string missing = (folder / "nothing-here").string();
    auto absent = MmapDirectory::open(missing);
    ASSERT_FALSE(absent.has_value());
    EXPECT_EQ(absent.error().kind, OpenDirectoryError::Kind::DoesNotExist);
    EXPECT_EQ(absent.error().to_string(), "Directory does not exist: '" + missing + "'.");
    EXPECT_FALSE(std::filesystem::exists(missing));  // nothing created

    write_file(folder / "plain", "x");
    const std::string plain = (folder / "plain").string();
    auto file = MmapDirectory::open(plain);
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error().kind, OpenDirectoryError::Kind::NotADirectory);
    EXPECT_EQ(file.error().to_string(), "Path exists but is not a directory: '" + plain + "'.");

    // The explicit length 2 keeps the NUL, since a plain C string would end before it. Cut at the
    // NUL, this path would name the existing folder, so an open that ignored the byte would
    // succeed instead of failing.
    const std::string with_nul = folder.str() + std::string("\0x", 2);
    auto nul = MmapDirectory::open(with_nul);
    ASSERT_FALSE(nul.has_value());
    EXPECT_EQ(nul.error().kind, OpenDirectoryError::Kind::IoError);
    EXPECT_EQ(nul.error().path, with_nul);
    EXPECT_EQ(nul.error().io_error->to_string(), "file name contained an unexpected NUL byte");
}

TEST(MmapDirectoryOpenTest, RootIsCanonicalAndOpensAreIndependent) {
    TempFolder folder;
    std::filesystem::create_directory(folder / "real");
    std::filesystem::create_directory_symlink(folder / "real", folder / "link");
    // Computed with `canonical` rather than by joining names, because the temporary folder may
    // itself lie behind a symbolic link.
    const std::string canonical = std::filesystem::canonical(folder / "real").string();

    // Goes into the link, up again and back through the link, so the root only matches if both the
    // dot components and the link are resolved.
    auto through_link = MmapDirectory::open((folder / "link" / "." / ".." / "link").string());
    ASSERT_TRUE(through_link.has_value());
    EXPECT_EQ(through_link->root_path(), canonical);
    EXPECT_EQ(through_link->debug_text(), "MmapDirectory(\"" + canonical + "\")");

    const auto cwd = std::filesystem::current_path();
    // The working directory belongs to the whole process. It is restored before the ASSERT below,
    // because a failing ASSERT leaves the test at once and later tests would run in the wrong
    // folder.
    std::filesystem::current_path(folder.path());
    auto relative = MmapDirectory::open("real");
    std::filesystem::current_path(cwd);
    ASSERT_TRUE(relative.has_value());
    // An absolute root also lets `relative` go on working after the working directory has changed
    // back, as the read of "f" further down needs.
    EXPECT_EQ(relative->root_path(), canonical);

    // Two opens of one folder keep separate mapping caches.
    write_file(folder / "real" / "f", "abc");
    auto a = through_link->get_file_handle("f");
    auto b = relative->get_file_handle("f");
    ASSERT_TRUE(a.has_value() && b.has_value());
    // The cast is an unchecked downcast and relies on these handles really being OwnedBytes. Both
    // handles are still held, so two live mappings of the same file are being compared.
    EXPECT_NE(static_cast<const OwnedBytes&>(**a).owner_identity(),
              static_cast<const OwnedBytes&>(**b).owner_identity());
}

// Follows one file through a miss, a hit by way of a clone, and a second miss once nothing refers
// to the mapping any more. The counters and the mapping count together show that the cache shares
// mappings but doesn't keep them alive.
TEST(MmapDirectoryReadTest, OneMappingPerFileWhileItsViewsLive) {
    TempFolder folder;
    MmapDirectory dir = open_dir(folder);
    write_file(folder / "seg.idx", "0123456789");
    EXPECT_EQ(dir.cache_counters().hits, 0u);
    EXPECT_EQ(dir.cache_counters().misses, 0u);
    {
        auto first = dir.get_file_handle("seg.idx");
        // Unlike a second open of the folder, a clone uses the same cache, so its request counts
        // as a hit on `dir`.
        auto clone = dir.box_clone();
        auto second = clone->get_file_handle("seg.idx");
        ASSERT_TRUE(first.has_value() && second.has_value());
        const auto& one = static_cast<const OwnedBytes&>(**first);
        const auto& two = static_cast<const OwnedBytes&>(**second);
        EXPECT_EQ(one.owner_identity(), two.owner_identity());
        EXPECT_EQ(one.data(), two.data());
        EXPECT_EQ(text_of(**first), "0123456789");
        EXPECT_EQ(dir.cached_mapping_count(), 1u);
        EXPECT_EQ(dir.cache_counters().hits, 1u);
        EXPECT_EQ(dir.cache_counters().misses, 1u);

        // A slice outlives the handles it came from and keeps the mapping alive.
        auto slice = dir.open_read("seg.idx");
        ASSERT_TRUE(slice.has_value());
        // Resets the pointers inside the two results, which drops the handles and leaves the slice
        // as the remaining user of the mapping.
        first->reset();
        second->reset();
        EXPECT_EQ(dir.cached_mapping_count(), 1u);
        // The range is half open: 2 to 5 covers offsets 2, 3 and 4, which hold "234".
        EXPECT_EQ(std::string(slice->slice(2, 5).read_bytes()->as_text()), "234");
    }
    // The slice ended with the block, so the mapping is gone although `dir` and its cache still
    // exist.
    EXPECT_EQ(dir.cached_mapping_count(), 0u);
    auto again = dir.get_file_handle("seg.idx");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(dir.cached_mapping_count(), 1u);
    // One miss from the first request and one from this reopening. The `open_read` inside the
    // block added none, since the mapping was live then.
    EXPECT_EQ(dir.cache_counters().misses, 2u);
}

TEST(MmapDirectoryReadTest, EmptyMissingAndDeletedFiles) {
    TempFolder folder;
    MmapDirectory dir = open_dir(folder);
    write_file(folder / "empty", "");
    auto empty = dir.get_file_handle("empty");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ((*empty)->len(), 0u);
    // A mapping of length zero is refused by mmap, so an empty file is served without one and
    // leaves no entry in the cache.
    EXPECT_EQ(dir.cached_mapping_count(), 0u);

    auto missing = dir.get_file_handle("nope");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, OpenReadError::Kind::FileDoesNotExist);
    EXPECT_EQ(missing.error().filepath, "nope");
    auto missing_atomic = dir.atomic_read("nope");
    ASSERT_FALSE(missing_atomic.has_value());
    EXPECT_EQ(missing_atomic.error().kind, OpenReadError::Kind::FileDoesNotExist);

    // A file deleted while mapped stays readable through the mapping.
    write_file(folder / "doomed", "still here");
    // Must be opened before the deletion. Removing the name leaves the file's data in place until
    // the last mapping of it goes away.
    auto mapped = dir.open_read("doomed");
    ASSERT_TRUE(mapped.has_value());
    ASSERT_TRUE(dir.delete_file("doomed").has_value());
    EXPECT_FALSE(*dir.exists("doomed"));
    EXPECT_EQ(std::string(mapped->read_bytes()->as_text()), "still here");

    // The second deletion must report the missing file rather than succeed quietly, even though
    // `mapped` still holds the old content.
    auto gone = dir.delete_file("doomed");
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().kind, DeleteFileError::Kind::FileDoesNotExist);
    EXPECT_EQ(gone.error().filepath, "doomed");

    // A folder is not a mappable file: an I/O error, not a crash.
    std::filesystem::create_directory(folder / "sub");
    auto folder_read = dir.get_file_handle("sub");
    ASSERT_FALSE(folder_read.has_value());
    EXPECT_EQ(folder_read.error().kind, OpenReadError::Kind::IoError);
    auto folder_delete = dir.delete_file("sub");
    ASSERT_FALSE(folder_delete.has_value());
    EXPECT_EQ(folder_delete.error().kind, DeleteFileError::Kind::IoError);
}

TEST(MmapDirectoryReadTest, ExistsBelowARegularFileIsAnError) {
    TempFolder folder;
    MmapDirectory dir = open_dir(folder);
    write_file(folder / "file", "x");
    EXPECT_TRUE(*dir.exists("file"));
    EXPECT_FALSE(*dir.exists("other"));
    // Here a parent component is a regular file, so the lookup fails with "not a directory". That
    // is passed on as an error, while a name that is simply absent, like "other", gives false.
    auto below = dir.exists("file/inner");
    ASSERT_FALSE(below.has_value());
    EXPECT_EQ(below.error().kind, OpenReadError::Kind::IoError);
    EXPECT_EQ(below.error().filepath, "file/inner");
    EXPECT_EQ(below.error().io_error->kind(), IoErrorKind::NotADirectory);
}

TEST(MmapDirectoryWriteTest, OpenWriteCreatesExclusivelyAndWritesThrough) {
    for (const auto durability : kDurabilities) {
        SCOPED_TRACE(static_cast<int>(durability));
        TempFolder folder;
        MmapDirectory dir = open_dir(folder, durability);
        {
            // The file appears as soon as it is opened, before a byte is written, which the next
            // check relies on.
            auto handle = dir.open_write("seg.store");
            ASSERT_TRUE(handle.has_value());
            EXPECT_TRUE(std::filesystem::exists(folder / "seg.store"));
            std::string big(20000, 'q');  // larger than the write buffer
            // The short write goes first so that the large one has to follow it in the file; a
            // write that overtook buffered bytes would break the comparison below.
            ASSERT_TRUE(handle->write_all(as_bytes("head:")).has_value());
            ASSERT_TRUE(handle->write_all(as_bytes(big)).has_value());
            // Ends the write explicitly and checks the result, so an error at this last step fails
            // the test. The content is read back only afterwards.
            ASSERT_TRUE(handle->terminate().has_value());
        }
        EXPECT_EQ(read_file(folder / "seg.store"), "head:" + std::string(20000, 'q'));

        auto again = dir.open_write("seg.store");
        ASSERT_FALSE(again.has_value());
        EXPECT_EQ(again.error().kind, OpenWriteError::Kind::FileAlreadyExists);
        EXPECT_EQ(again.error().filepath, "seg.store");
        // 5 bytes of "head:" plus 20000 make 20005, so the refused second open did not truncate
        // the file.
        EXPECT_EQ(read_file(folder / "seg.store").size(), 20005u);

        auto no_parent = dir.open_write("missing/x");
        ASSERT_FALSE(no_parent.has_value());
        EXPECT_EQ(no_parent.error().kind, OpenWriteError::Kind::IoError);
        EXPECT_EQ(no_parent.error().filepath, "missing/x");
        EXPECT_TRUE(dir.sync_directory().has_value());
    }
}

TEST(MmapDirectoryWriteTest, AtomicWriteReplacesWholeAndLeavesNoTemporaryFile) {
    for (const auto durability : kDurabilities) {
        SCOPED_TRACE(static_cast<int>(durability));
        TempFolder folder;
        MmapDirectory dir = open_dir(folder, durability);
        ASSERT_TRUE(dir.atomic_write("meta.json", as_bytes("first version")).has_value());
        // Comparing the full listing, not just the presence of the target, is what would reveal a
        // leftover temporary file.
        EXPECT_EQ(folder_entries(folder.path()), std::vector<std::string>{"meta.json"});
        // Taken between the two writes, so that the first version is mapped when the second one
        // replaces it.
        auto old_view = dir.open_read("meta.json");
        ASSERT_TRUE(old_view.has_value());

        ASSERT_TRUE(dir.atomic_write("meta.json", as_bytes("v2")).has_value());
        EXPECT_EQ(folder_entries(folder.path()), std::vector<std::string>{"meta.json"});
        auto bytes = dir.atomic_read("meta.json");
        ASSERT_TRUE(bytes.has_value());
        EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "v2");
        // The rename left the mapped old content intact for its reader.
        EXPECT_EQ(std::string(old_view->read_bytes()->as_text()), "first version");
    }
}

TEST(MmapDirectoryWriteTest, AtomicWriteFailureNamesTheTemporaryPath) {
    TempFolder folder;
    MmapDirectory dir = open_dir(folder);
    auto failed = dir.atomic_write("no-such-folder/meta.json", as_bytes("x"));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), IoErrorKind::NotFound);
    const std::string text = failed.error().to_string();
    // The temporary file is created beside its target, not in the root, so the missing subfolder
    // already stops its creation and the error names the `.tmp` path instead of `meta.json`.
    const std::string prefix = "No such file or directory (os error 2) at path \"" +
                               folder.str() + "/no-such-folder/.tmp";
    EXPECT_EQ(text.substr(0, prefix.size()), prefix) << text;
    EXPECT_EQ(text.size(), prefix.size() + 6 + 1) << text;  // six random characters and a quote

    // Renaming onto a non-empty folder fails; the temporary file is removed again.
    std::filesystem::create_directories(folder / "taken" / "inner");
    auto onto_folder = dir.atomic_write("taken", as_bytes("x"));
    ASSERT_FALSE(onto_folder.has_value());
    // The listing holds top-level names, so `inner` does not show up; a temporary file left beside
    // `taken` would.
    EXPECT_EQ(folder_entries(folder.path()), std::vector<std::string>{"taken"});
}

// Passes one path with an embedded NUL to each kind of operation. Cut at the NUL it would name
// `victim`, so a call that handed it on as a C string would delete, replace, read or lock the
// wrong file.
TEST(MmapDirectoryWriteTest, PathsWithANulByteNeverReachAnotherFile) {
    TempFolder folder;
    MmapDirectory dir = open_dir(folder);
    write_file(folder / "victim", "keep me");
    // 6 letters, the NUL and 5 more characters make the length 12.
    const std::string path("victim\0.tail", 12);
    const std::string nul_text = "file name contained an unexpected NUL byte";

    auto deleted = dir.delete_file(path);
    ASSERT_FALSE(deleted.has_value());
    EXPECT_EQ(deleted.error().kind, DeleteFileError::Kind::IoError);
    EXPECT_EQ(deleted.error().io_error->to_string(), nul_text);
    EXPECT_EQ(deleted.error().filepath, path);
    auto replaced = dir.atomic_write(path, as_bytes("overwritten"));
    ASSERT_FALSE(replaced.has_value());
    EXPECT_EQ(replaced.error().kind(), IoErrorKind::InvalidInput);
    auto opened = dir.open_write(path);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind, OpenWriteError::Kind::IoError);
    auto mapped = dir.get_file_handle(path);
    ASSERT_FALSE(mapped.has_value());
    EXPECT_EQ(mapped.error().kind, OpenReadError::Kind::IoError);
    auto read = dir.atomic_read(path);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, OpenReadError::Kind::IoError);
    auto found = dir.exists(path);
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().io_error->to_string(), nul_text);
    auto locked = dir.acquire_lock(LockSpec{path, false});
    ASSERT_FALSE(locked.has_value());
    EXPECT_EQ(locked.error().kind, LockAcquisitionError::Kind::IoError);

    // Checked after all the calls: the content shows that nothing was overwritten or deleted, and
    // the listing that neither the write nor the lock attempt created a file.
    EXPECT_EQ(read_file(folder / "victim"), "keep me");
    EXPECT_EQ(folder_entries(folder.path()), std::vector<std::string>{"victim"});
}

TEST(MmapDirectoryLockTest, WriterLockIsBusyWithinTheProcessAndTheFileStays) {
    TempFolder folder;
    MmapDirectory dir = open_dir(folder);
    auto clone = dir.box_clone();
    {
        auto first = dir.acquire_lock(writer_lock());
        ASSERT_TRUE(first.has_value());
        EXPECT_TRUE(*dir.exists(".wendex-writer.lock"));
        // The list type is spelled out because the two elements have different pointer types and
        // must both become pointers to the base class.
        for (const Directory* d : std::initializer_list<const Directory*>{&dir, clone.get()}) {
            auto second = d->acquire_lock(writer_lock());
            ASSERT_FALSE(second.has_value());
            EXPECT_EQ(second.error().kind, LockAcquisitionError::Kind::LockBusy);
        }
        // Another, independently opened handle on the folder conflicts too.
        auto other = open_dir(folder).acquire_lock(writer_lock());
        ASSERT_FALSE(other.has_value());
        EXPECT_EQ(other.error().kind, LockAcquisitionError::Kind::LockBusy);
    }
    // Releasing the lock leaves its file behind, so the file's presence says nothing about whether
    // the lock is held.
    EXPECT_TRUE(*dir.exists(".wendex-writer.lock"));
    // The guard is a temporary that dies at the end of this statement, so the lock is free again
    // afterwards.
    EXPECT_TRUE(dir.acquire_lock(writer_lock()).has_value());
    EXPECT_EQ(read_file(folder / ".wendex-writer.lock"), "");
}

TEST(MmapDirectoryLockTest, ReleaseIsLogged) {
    // Has to exist before the guard is released, as the message is logged at that moment. The
    // guard lives in a block of its own so that the release comes before the check.
    base::log::CaptureSink capture(base::log::Level::Debug);
    TempFolder folder;
    MmapDirectory dir = open_dir(folder);
    { auto guard = dir.acquire_lock(meta_lock()); }
    EXPECT_TRUE(capture.contains(base::log::Level::Debug, "Releasing lock \".wendex-meta.lock\""));
}

// Exit code of a forked child that tries the non-blocking writer lock: 0 acquired, 1 busy,
// 2 other failure.
int child_try_writer_lock(const std::string& folder) {
    // The child opens the folder itself instead of using an object inherited from the parent, and
    // so competes for the lock like an unrelated process.
    const pid_t pid = ::fork();
    if (pid == 0) {
        auto dir = MmapDirectory::open(folder);
        // `_exit` ends the child without running destructors or exit handlers, so it can't go on
        // into the remaining tests or remove the parent's temporary folder.
        if (!dir) ::_exit(2);
        auto lock = dir->acquire_lock(writer_lock());
        // The guard's destructor is skipped here; the operating system drops the lock when the
        // child ends.
        if (lock) ::_exit(0);
        ::_exit(lock.error().kind == LockAcquisitionError::Kind::LockBusy ? 1 : 2);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal has no exit code. The -1 matches none of the codes 0 to 2, so the
    // caller's comparison fails.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(MmapDirectoryLockTest, WriterLockIsBusyFromAnotherProcess) {
    TempFolder folder;
    MmapDirectory dir = open_dir(folder);
    {
        auto held = dir.acquire_lock(writer_lock());
        ASSERT_TRUE(held.has_value());
        EXPECT_EQ(child_try_writer_lock(folder.str()), 1);
    }
    // The guard went out of scope with the block, so the same attempt that was busy before now
    // succeeds.
    EXPECT_EQ(child_try_writer_lock(folder.str()), 0);
    EXPECT_TRUE(std::filesystem::exists(folder / ".wendex-writer.lock"));
}

// Unlike the writer lock, which reports busy at once, the meta lock blocks. A second thread asks
// for it while this one holds it, and must get it only after the release.
TEST(MmapDirectoryLockTest, MetaLockWaitsForTheHolder) {
    TempFolder folder;
    MmapDirectory dir = open_dir(folder);
    auto held = dir.acquire_lock(meta_lock());
    ASSERT_TRUE(held.has_value());

    const auto start = std::chrono::steady_clock::now();
    // The async policy forces a separate thread. With the default policy the call could be
    // deferred until `get`, and `wait_for` would then report deferred instead of timing out.
    auto waiter = std::async(std::launch::async, [&] {
        auto guard = dir.acquire_lock(meta_lock());
        // The time is taken in the waiting thread while it still holds its guard, so a delay in
        // collecting the result does not distort it.
        return std::pair(guard.has_value(), std::chrono::steady_clock::now());
    });
    EXPECT_EQ(waiter.wait_for(300ms), std::future_status::timeout);
    // Read before the release, not after it: the waiter may wake at once, and a later reading
    // could then exceed `acquired_at`.
    const auto released_at = std::chrono::steady_clock::now();
    // Must come before `get`, which would otherwise wait for a thread that is itself waiting for
    // this lock.
    held->reset();
    const auto [acquired, acquired_at] = waiter.get();
    EXPECT_TRUE(acquired);
    EXPECT_GE(acquired_at, released_at);
    // `start` was taken before the thread was launched and the release came after the full 300 ms
    // wait, so the difference can't be smaller.
    EXPECT_GE(acquired_at - start, 300ms);
}

}  // namespace
}  // namespace wendex
