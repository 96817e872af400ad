// WriteBehindDirectory: files held in memory until a flush, the folder consistent after every
// single operation a flush or a spill makes (what a killed process would leave), deletes and
// names written again, large files spilled at once, and the last handle's flush.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "wendex/directory/managed_directory.hpp"
#include "wendex/directory/mmap_directory/mmap_directory.hpp"
#include "wendex/directory/ram_directory.hpp"
#include "wendex/directory/write_behind_directory.hpp"
#include "wendex/tests/temp_folder.hpp"

namespace wendex {
namespace {

using testing::as_bytes;
using testing::read_file;
using testing::TempFolder;

std::set<std::string> words(std::string_view text) {
    std::set<std::string> out;
    std::istringstream in{std::string(text)};
    for (std::string w; in >> w;) out.insert(w);
    return out;
}

// The folder under the write-behind directory: forwards to an MmapDirectory and, at every change,
// checks what a process killed right after it would leave: every file present is listed in
// ".managed.json", and "meta.json" (in these tests: the live file names, spaced) names only files
// present. Counts the files created.
class CheckedFolder final : public Directory {
public:
    CheckedFolder(const TempFolder& folder, std::vector<std::string>* faults, int* creates)
        : root_(folder.path()), disk_(*MmapDirectory::open(folder.str(), MmapDirectory::Durability::Unsynced)),
          faults_(faults), creates_(creates) {}

    std::unique_ptr<Directory> box_clone() const override { return disk_.box_clone(); }
    std::string debug_text() const override { return "CheckedFolder"; }
    base::Result<std::shared_ptr<const FileHandle>, OpenReadError> get_file_handle(std::string_view p) const override {
        return disk_.get_file_handle(p);
    }
    base::Result<void, DeleteFileError> delete_file(std::string_view p) const override {
        if (words(read_file(root_ / kMetaFilepath)).contains(std::string(p)))
            faults_->push_back("deleted " + std::string(p) + " that meta.json names");
        auto r = disk_.delete_file(p);
        check();
        return r;
    }
    base::Result<bool, OpenReadError> exists(std::string_view p) const override { return disk_.exists(p); }
    base::Result<WriteHandle, OpenWriteError> open_write(std::string_view p) const override {
        ++*creates_;
        auto r = disk_.open_write(p);
        check();
        return r;
    }
    base::Result<std::vector<std::uint8_t>, OpenReadError> atomic_read(std::string_view p) const override {
        return disk_.atomic_read(p);
    }
    base::Result<void, IoError> atomic_write(std::string_view p, std::span<const std::uint8_t> b) const override {
        auto r = disk_.atomic_write(p, b);
        check();
        return r;
    }
    base::Result<void, IoError> sync_directory() const override { return {}; }
    base::Result<CallbackRegistration, WendexError> watch(ChangeCallback c) const override {
        return disk_.watch(std::move(c));
    }

private:
    void check() const {
        const auto listed = managed_list_paths(read_file(root_ / kManagedFilepath));
        for (const auto& entry : std::filesystem::directory_iterator(root_)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with('.')) continue;
            if (!listed || !listed->contains(name)) faults_->push_back(name + " present but not listed");
        }
        for (const std::string& name : words(read_file(root_ / kMetaFilepath)))
            if (!std::filesystem::exists(root_ / name)) faults_->push_back("meta.json names the missing " + name);
    }

    std::filesystem::path root_;
    MmapDirectory disk_;
    std::vector<std::string>* faults_;
    int* creates_;
};

struct Fixture {
    TempFolder folder;
    std::vector<std::string> faults;
    int creates = 0;
    std::unique_ptr<WriteBehindDirectory> behind =
        WriteBehindDirectory::wrap(std::make_unique<CheckedFolder>(folder, &faults, &creates));
    ManagedDirectory managed = *ManagedDirectory::wrap(behind->box_clone());

    void write(const std::string& name, const std::string& body) {
        auto handle = managed.open_write(name);
        ASSERT_TRUE(handle.has_value()) << name;
        ASSERT_TRUE(handle->write_all(as_bytes(body)).has_value());
        ASSERT_TRUE(handle->terminate().has_value());
    }
    std::string read(const std::string& name) {
        auto slice = managed.open_read(name);
        EXPECT_TRUE(slice.has_value()) << name;
        if (!slice) return {};
        return std::string(slice->read_bytes()->as_text());
    }
    // A commit naming `live` in meta.json, then the collection of every other file.
    void commit(const std::set<std::string>& live) {
        std::string text;
        for (const std::string& name : live) text += name + " ";
        ASSERT_TRUE(managed.atomic_write(kMetaFilepath, as_bytes(text)).has_value());
        ASSERT_TRUE(managed.garbage_collect([&] {
            ManagedDirectory::LivingFiles living(live.begin(), live.end());
            living.insert(std::string(kMetaFilepath));
            return living;
        }).has_value());
    }
};

std::string body_of(const std::string& name, std::size_t size = 100) {
    std::string body;
    while (body.size() < size) body += name;
    body.resize(size);
    return body;
}

TEST(WriteBehindDirectoryTest, AStreamOfCommitsLeavesTheFolderConsistentAtEveryStepAndWritesLittle) {
    auto f = std::make_unique<Fixture>();
    const std::filesystem::path root = f->folder.path();
    std::map<std::string, std::size_t> live;  // name: size
    int files_written = 0;
    for (int i = 0; i < 40; ++i) {
        // A one-document segment, then every fourth commit a merge of everything live (one of
        // them larger than what stays in memory).
        for (const char* ext : {".idx", ".pos"}) {
            const std::string name = "s" + std::to_string(i) + ext;
            f->write(name, body_of(name));
            live[name] = 100;
            ++files_written;
        }
        if (i % 4 == 3) {
            const std::string name = "m" + std::to_string(i) + ".idx";
            const std::size_t size = i == 19 ? WriteBehindDirectory::kSpillBytes + 10 : 300;
            f->write(name, body_of(name, size));
            ++files_written;
            EXPECT_EQ(std::filesystem::exists(root / name), size > WriteBehindDirectory::kSpillBytes) << name;
            live = {{name, size}};
        }
        std::set<std::string> names;
        for (const auto& [name, size] : live) names.insert(name);
        f->commit(names);
        for (const auto& [name, size] : live) EXPECT_EQ(f->read(name), body_of(name, size)) << name;
        if (i == 0) EXPECT_EQ(f->creates, 0) << "nothing of the first commit has reached the folder yet";
        if (i % 7 == 6) ASSERT_TRUE(f->behind->flush_pending().has_value());
    }
    EXPECT_LT(f->creates, files_written / 2) << "files merged away before a flush are never created";
    f->behind.reset();
    {
        // The fixture's managed directory holds the last handle: dropping it flushes.
        Fixture* raw = f.get();
        ManagedDirectory last = std::move(raw->managed);
        raw->managed = *ManagedDirectory::wrap(std::make_unique<RamDirectory>());
    }
    EXPECT_EQ(f->faults, std::vector<std::string>{});
    std::set<std::string> expected{std::string(kMetaFilepath)}, present;
    for (const auto& [name, size] : live) expected.insert(name);
    EXPECT_EQ(*managed_list_paths(read_file(root / kManagedFilepath)), expected);
    expected.insert(std::string(kManagedFilepath));
    for (const auto& entry : std::filesystem::directory_iterator(root)) present.insert(entry.path().filename().string());
    EXPECT_EQ(present, expected);
    auto reopened = ManagedDirectory::wrap(std::make_unique<MmapDirectory>(*MmapDirectory::open(root.string())));
    ASSERT_TRUE(reopened.has_value());
    for (const auto& [name, size] : live) {
        auto slice = reopened->open_read(name);
        ASSERT_TRUE(slice.has_value()) << name;
        EXPECT_EQ(slice->read_bytes()->as_text(), body_of(name, size)) << name;
    }
}

TEST(WriteBehindDirectoryTest, DeletesAndNamesWrittenAgainReachTheFolderInOrder) {
    Fixture f;
    f.write("a.idx", "first");
    f.commit({"a.idx"});
    ASSERT_TRUE(f.behind->flush_pending().has_value());
    const int created = f.creates;
    EXPECT_TRUE(std::filesystem::exists(f.folder / "a.idx"));

    // Deleted here: gone for readers at once, from the folder at the next flush.
    f.commit({});
    EXPECT_FALSE(*f.managed.exists("a.idx"));
    EXPECT_TRUE(std::filesystem::exists(f.folder / "a.idx"));
    // The name written again before that flush: the folder's file is replaced, not deleted.
    f.write("a.idx", "second");
    f.commit({"a.idx"});
    EXPECT_EQ(f.read("a.idx"), "second");
    // A file written and deleted between two flushes never reaches the folder.
    f.write("b.idx", "brief");
    f.commit({"a.idx"});
    ASSERT_TRUE(f.behind->flush_pending().has_value());
    EXPECT_EQ(f.creates, created) << "the replacement goes through a rename; b.idx is never created";
    EXPECT_FALSE(std::filesystem::exists(f.folder / "b.idx"));
    EXPECT_EQ(f.behind->pending_bytes(), 0u);
    EXPECT_EQ(f.read("a.idx"), "second");  // now from the folder
    EXPECT_EQ(f.faults, std::vector<std::string>{});
}

// With the folder's names given at the wrap, open_write looks a name up in the folder only when
// the folder may have it: found there at the wrap (a file a crashed writer left, listed or not,
// is refused as without the names) or made there by a flush and not deleted since. Without the
// names every new name is looked up.
TEST(WriteBehindDirectoryTest, OnlyNamesTheFolderMayHaveAreLookedUp) {
    TempFolder folder;
    std::ofstream(folder.path() / "stray.idx") << "left by a crash";
    auto disk = MmapDirectory::open(folder.str(), MmapDirectory::Durability::Unsynced);
    ASSERT_TRUE(disk.has_value());
    auto names = disk->entry_names();
    ASSERT_TRUE(names.has_value());
    EXPECT_EQ(*names, std::vector<std::string>{"stray.idx"});
    auto behind = WriteBehindDirectory::wrap(std::make_unique<MmapDirectory>(std::move(*disk)), *names);

    const auto create = [&](const std::string& name) -> std::string {
        auto handle = behind->open_write(name);
        if (!handle) return handle.error().kind == OpenWriteError::Kind::FileAlreadyExists ? "exists" : "error";
        EXPECT_TRUE(handle->write_all(as_bytes(name)).has_value());
        EXPECT_TRUE(handle->terminate().has_value());
        return "created";
    };
    struct Step {
        const char* name;
        std::function<std::string()> act;
        std::string result;
        std::uint64_t lookups_after;
    };
    const std::vector<Step> steps = {
        {"the crashed writer's file", [&] { return create("stray.idx"); }, "exists", 1},
        {"a fresh name", [&] { return create("a.idx"); }, "created", 1},
        {"a name held in memory", [&] { return create("a.idx"); }, "exists", 1},
        {"a name the flush made", [&] {
             EXPECT_TRUE(behind->flush_pending().has_value());
             return create("a.idx");
         }, "exists", 2},
        {"a name the flush deleted", [&] {
             EXPECT_TRUE(behind->delete_file("a.idx").has_value());
             EXPECT_TRUE(behind->flush_pending().has_value());
             EXPECT_FALSE(std::filesystem::exists(folder.path() / "a.idx"));
             return create("a.idx");
         }, "created", 2},
        {"the crashed writer's file after a flush", [&] {
             EXPECT_TRUE(behind->flush_pending().has_value());
             return create("stray.idx");
         }, "exists", 3},
    };
    for (const Step& step : steps) {
        EXPECT_EQ(step.act(), step.result) << step.name;
        EXPECT_EQ(behind->folder_lookups(), step.lookups_after) << step.name;
    }

    auto unnamed = WriteBehindDirectory::wrap(
        std::make_unique<MmapDirectory>(*MmapDirectory::open(folder.str(), MmapDirectory::Durability::Unsynced)));
    ASSERT_TRUE(unnamed->open_write("b.idx").has_value());
    EXPECT_EQ(unnamed->folder_lookups(), 1u);
}

}  // namespace
}  // namespace wendex
