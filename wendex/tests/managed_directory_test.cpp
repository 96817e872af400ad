// ManagedDirectory: the managed-file list and its ".managed.json", footers on streamed files,
// garbage collection (with fault injection, the meta lock, and forged lists that must not delete
// anything outside the index's own files), and composite-file reads through a mapped directory.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <random>
#include <set>

#include "base/log.hpp"
#include "wendex/directory/composite_file.hpp"
#include "wendex/directory/managed_directory.hpp"
#include "wendex/directory/mmap_directory/mmap_directory.hpp"
#include "wendex/directory/ram_directory.hpp"
#include "wendex/index/living_files.hpp"
#include "wendex/index/segment_component.hpp"
#include "wendex/tests/faulty_directory.hpp"
#include "wendex/tests/temp_folder.hpp"

namespace wendex {
namespace {

using namespace std::chrono_literals;
using testing::as_bytes;
using testing::FaultSwitches;
using testing::FaultyDirectory;
using testing::folder_entries;
using testing::read_file;
using testing::TempFolder;
using testing::write_file;
using Names = std::vector<std::string>;

// Stacks a ManagedDirectory on a FaultyDirectory on a clone of ram. The switches make calls fail
// and count writes and syncs, while ram gives a way to look at or change the files underneath
// without passing either layer.
struct Faulty {
    std::shared_ptr<FaultSwitches> switches = std::make_shared<FaultSwitches>();
    RamDirectory ram;
    // Has to stay the last member: its initializer calls wrap(), which uses switches and ram, and
    // members are initialized in the order of their declaration.
    ManagedDirectory managed = wrap();

    // Each call makes a new ManagedDirectory over the current ram, which reads the stored list
    // anew, as reopening an index would.
    ManagedDirectory wrap() {
        auto result = ManagedDirectory::wrap(
            std::make_unique<FaultyDirectory>(ram.box_clone(), switches));
        EXPECT_TRUE(result.has_value());
        return std::move(*result);
    }
    // Reads through ram, so looking at the list changes no counter and is not affected by a
    // switch. The text for a missing file cannot be mistaken for a list, not even for an empty
    // one.
    std::string managed_json() {
        auto bytes = ram.atomic_read(".managed.json");
        return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<missing>");
    }
};

// The managed directory gets a clone of its own, so the local MmapDirectory can go away when this
// returns.
ManagedDirectory wrap_mmap(const std::filesystem::path& folder) {
    auto dir = MmapDirectory::open(folder.string());
    EXPECT_TRUE(dir.has_value());
    auto managed = ManagedDirectory::wrap(dir->box_clone());
    EXPECT_TRUE(managed.has_value()) << managed.error().to_string();
    return std::move(*managed);
}

// terminate comes after the last write because the footer stands behind the body. A failed ASSERT
// leaves only this helper, not the test that called it.
void write_footed(const Directory& dir, std::string_view path, std::string_view body) {
    auto handle = dir.open_write(path);
    ASSERT_TRUE(handle.has_value()) << path;
    ASSERT_TRUE(handle->write_all(as_bytes(body)).has_value());
    ASSERT_TRUE(handle->terminate().has_value());
}

TEST(ManagedDirectoryTest, ListIsCreatedSyncedOnceAndRewrittenPerNewPath) {
    Faulty f;
    EXPECT_TRUE(f.managed.managed_paths().empty());
    // Wrapping an empty directory writes nothing; the list file appears with the first registered
    // path.
    EXPECT_EQ(f.managed_json(), "<missing>");

    write_footed(f.managed, "a.idx", "x");
    EXPECT_EQ(f.managed_json(), "[\"a.idx\"]\n");
    // Creating the list file syncs the directory once. Replacing it for the second path adds no
    // sync, so the count is still 1 below.
    EXPECT_EQ(f.switches->syncs.load(), 1);

    write_footed(f.managed, "b.idx", "y");
    EXPECT_EQ(f.managed_json(), "[\"a.idx\",\"b.idx\"]\n");
    EXPECT_EQ(f.switches->syncs.load(), 1);

    // Names starting with '.' are not managed; "meta.json" is registered once.
    ASSERT_TRUE(f.managed.open_write(".wendex-writer.lock").has_value());
    ASSERT_TRUE(f.managed.atomic_write(".hidden", as_bytes("h")).has_value());
    // Taken after the write to ".hidden", which is itself an atomic write, so that only the writes
    // for meta.json are counted from here.
    const int writes_before_meta = f.switches->atomic_writes.load();
    ASSERT_TRUE(f.managed.atomic_write("meta.json", as_bytes("1")).has_value());
    EXPECT_EQ(f.switches->atomic_writes.load(), writes_before_meta + 2);  // list + meta.json
    ASSERT_TRUE(f.managed.atomic_write("meta.json", as_bytes("2")).has_value());
    EXPECT_EQ(f.switches->atomic_writes.load(), writes_before_meta + 3);  // meta.json only
    EXPECT_EQ(f.managed_json(), "[\"a.idx\",\"b.idx\",\"meta.json\"]\n");

    // A new wrap reads the list back; clones share it.
    Faulty again;
    again.ram = f.ram;
    // again.managed was built over the ram that again started with, so the assignment above needs
    // a fresh wrap to be seen.
    ManagedDirectory reopened = again.wrap();
    EXPECT_EQ(reopened.managed_paths(), (Names{"a.idx", "b.idx", "meta.json"}));
    auto clone = reopened.box_clone();
    // The path is registered through the clone and looked up through the original, which works
    // only if both use one list in memory.
    write_footed(*clone, "c.idx", "z");
    EXPECT_EQ(reopened.managed_paths(), (Names{"a.idx", "b.idx", "c.idx", "meta.json"}));
}

// A new segment's files registered together: one rewrite of the list (synced as the list's
// creation), after which their open_write calls write no list.
TEST(ManagedDirectoryTest, PathsRegisteredTogetherRewriteTheListOnce) {
    Faulty f;
    // ".lock" begins with a dot, so it is passed over without an error while the other three are
    // registered.
    const Names paths{"s.idx", "s.pos", ".lock", "s.store"};
    ASSERT_TRUE(f.managed.register_paths(paths).has_value());
    EXPECT_EQ(f.switches->atomic_writes.load(), 1);
    EXPECT_EQ(f.switches->syncs.load(), 1);  // the list was created
    EXPECT_EQ(f.managed_json(), "[\"s.idx\",\"s.pos\",\"s.store\"]\n");
    // Both paths are known by now, so opening them leaves the list alone, and streamed writes do
    // not count as atomic writes.
    write_footed(f.managed, "s.idx", "x");
    write_footed(f.managed, "s.store", "y");
    EXPECT_EQ(f.switches->atomic_writes.load(), 1);
    // Nothing new writes nothing; one new path among known ones rewrites the list once more.
    ASSERT_TRUE(f.managed.register_paths(Names{"s.idx", ".x"}).has_value());
    EXPECT_EQ(f.switches->atomic_writes.load(), 1);
    ASSERT_TRUE(f.managed.register_paths(Names{"s.idx", "t.idx"}).has_value());
    EXPECT_EQ(f.switches->atomic_writes.load(), 2);
    EXPECT_EQ(f.switches->syncs.load(), 1);
    // A failed save keeps the paths in memory, as open_write does.
    f.switches->fail_atomic_write = true;
    EXPECT_FALSE(f.managed.register_paths(Names{"u.idx"}).has_value());
    EXPECT_EQ(f.managed.managed_paths(), (Names{"s.idx", "s.pos", "s.store", "t.idx", "u.idx"}));
}

TEST(ManagedDirectoryTest, RegistrationFailures) {
    Faulty f;
    f.switches->fail_atomic_write = true;
    // The list is saved before the file is opened, so no file comes into being that the stored
    // list does not name. When that save fails the file is not created, but its path stays in the
    // list in memory.
    auto handle = f.managed.open_write("seg.idx");
    ASSERT_FALSE(handle.has_value());
    EXPECT_EQ(handle.error().kind, OpenWriteError::Kind::IoError);
    EXPECT_EQ(handle.error().filepath, "seg.idx");
    EXPECT_FALSE(*f.managed.exists("seg.idx"));  // nothing written to the file itself
    EXPECT_EQ(f.managed.managed_paths(), Names{"seg.idx"});

    // Lets writes through again, so that the next refusal can come only from the path.
    f.switches->fail_atomic_write = false;
    // 0xFF is not valid UTF-8. The path could not be stored in the JSON list, and it is refused as
    // invalid data.
    auto not_utf8 = f.managed.atomic_write("bad\xff", as_bytes("x"));
    ASSERT_FALSE(not_utf8.has_value());
    EXPECT_EQ(not_utf8.error().kind(), IoErrorKind::InvalidData);
    EXPECT_EQ(not_utf8.error().to_string(), "path contains invalid UTF-8 characters");
}

// Each registration adds its paths to the list text it keeps instead of serializing the whole
// list again: the file always holds what a full serialization of the paths gives, whatever the
// order of registration, the paths registered together, the collections in between and the
// characters to escape (paths with quotes, backslashes, commas or control characters, first
// left out, then now and then, until collections take them away again).
TEST(ManagedDirectoryTest, ListFileMatchesAFullSerializationAfterEveryChange) {
    Faulty f;
    // A fixed seed gives the same sequence on each run, so the step printed by a failure can be
    // reached again.
    std::mt19937 rng(89);
    // The brackets look like the list's own delimiters, the two-byte character tests text outside
    // ASCII, and a path that starts with ".x" must not be listed at all.
    const std::vector<std::string> plain{"a", "b", "z", "0", "[", "]", "\xc3\xa9", ".x"};
    const std::vector<std::string> special{"\"", "\\", ",", "\n", "\x01", ",\""};
    std::size_t collections = 0;
    for (int step = 0; step < 600; ++step) {
        // The first 300 steps use plain paths only, steps 300 to 449 mix in characters to escape,
        // and the last 150 are plain again while collections thin out the special ones.
        const bool specials = step >= 300 && step < 450;
        const auto random_path = [&] {
            std::string path;
            // Paths of one to five short pieces repeat often, so paths that are already known come
            // up by chance as well.
            const std::size_t length = 1 + rng() % 5;
            for (std::size_t i = 0; i < length; ++i) {
                // In the middle phase about one piece in four is special. Outside it the test for
                // specials comes first, so no random number is drawn for the choice.
                path += specials && rng() % 4 == 0 ? special[rng() % special.size()] : plain[rng() % plain.size()];
            }
            return path;
        };
        // About one step in 25 is a collection, some 24 in the 600 steps; the others register one
        // to three paths.
        if (rng() % 25 == 0) {
            // About half of the paths stay living.
            ManagedDirectory::LivingFiles living;
            for (const std::string& path : f.managed.managed_paths())
                if (rng() % 2) living.insert(path);
            ASSERT_TRUE(f.managed.garbage_collect([&] { return living; }).has_value());
            ++collections;
        } else {
            Names batch(1 + rng() % 3);
            for (std::string& path : batch) path = random_path();
            if (rng() % 4 == 0 && !f.managed.managed_paths().empty())
                batch.push_back(f.managed.managed_paths().front());  // already registered
            ASSERT_TRUE(f.managed.register_paths(batch).has_value());
        }
        const Names now = f.managed.managed_paths();
        // The reference text is built from scratch out of a set, which gives the order and drops
        // duplicates independently of the text the directory keeps up to date.
        const auto expected = managed_list_text(std::set<std::string>(now.begin(), now.end()));
        ASSERT_TRUE(expected.has_value());
        ASSERT_EQ(f.managed_json(), *expected) << "step " << step;
    }
    // These floors make sure that the random run did collect and that the list was long enough for
    // paths to be added in the middle of it.
    EXPECT_GT(collections, 10u);
    EXPECT_GT(f.managed.managed_paths().size(), 20u);
}

TEST(ManagedDirectoryTest, UnreadableListsAreDataCorruption) {
    // The second string decides the case. If it begins with "Data corrupted", the wrap must fail
    // with a message that starts like this; otherwise it is the one path expected, or none when
    // empty. The list with x.idx twice shows that duplicates collapse into one.
    for (const auto& [content, expected] : std::vector<std::pair<std::string, std::string>>{
             {"[]", ""},
             {" [\"x.idx\", \"x.idx\"]\n", "x.idx"},
             {"{}",
              "Data corrupted: 'Data corruption (in file `\".managed.json\"`): Managed file cannot "
              "be deserialized: Error(\"invalid type: map, expected a sequence\", line: 1, column: "
              "1). .'"},
             {"garbage", "Data corrupted: 'Data corruption (in file `\".managed.json\"`): Managed "
                         "file cannot be deserialized: "},
             {"[1]", "Data corrupted: 'Data corruption (in file `\".managed.json\"`): Managed file "
                     "cannot be deserialized: Error(\"invalid type: integer `1`, expected path "
                     "string\", line: 1, column: 2). .'"},
         }) {
        RamDirectory ram;
        // The list is planted before the wrap, since the wrap is what reads it.
        ASSERT_TRUE(ram.atomic_write(".managed.json", as_bytes(content)).has_value());
        auto managed = ManagedDirectory::wrap(ram.box_clone());
        if (expected.starts_with("Data corrupted")) {
            ASSERT_FALSE(managed.has_value()) << content;
            EXPECT_EQ(managed.error().kind(), WendexError::Kind::DataCorruption);
            // Only as many characters as the expected text has are compared, so a case can leave
            // out the parser's wording, as the "garbage" one does.
            EXPECT_EQ(managed.error().to_string().substr(0, expected.size()), expected) << content;
        } else {
            ASSERT_TRUE(managed.has_value()) << content;
            EXPECT_EQ(managed->managed_paths(), expected.empty() ? Names{} : Names{expected});
        }
    }
}

TEST(ManagedDirectoryTest, StreamedFilesCarryAFooterThatReadsStrip) {
    RamDirectory ram;
    auto managed = ManagedDirectory::wrap(ram.box_clone());
    ASSERT_TRUE(managed.has_value());
    write_footed(*managed, "seg.store", "abc");
    auto raw = ram.atomic_read("seg.store");
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->size(), 96u);  // "abc" + 85-byte footer JSON + 8 trailer bytes
    auto body = managed->open_read("seg.store");
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(body->read_bytes()->as_text(), "abc");
    auto handle = managed->get_file_handle("seg.store");
    ASSERT_TRUE(handle.has_value());
    // The handle reports the length of the body, so a caller that reads to the end does not run
    // into the footer.
    EXPECT_EQ((*handle)->len(), 3u);
    // atomic_read does not check or strip anything.
    EXPECT_EQ(managed->atomic_read("seg.store")->size(), 96u);

    // Written through ram, this file gets no footer and is not registered. Reading it through the
    // managed directory is an IO error, distinct from the error for a missing file, and its name
    // stays out of the debug text below.
    ASSERT_TRUE(ram.atomic_write("plain", as_bytes("no footer here")).has_value());
    auto refused = managed->open_read("plain");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, OpenReadError::Kind::IoError);
    EXPECT_EQ(refused.error().filepath, "plain");
    auto missing = managed->open_read("nope");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, OpenReadError::Kind::FileDoesNotExist);

    EXPECT_EQ(managed->debug_text(),
              "ManagedDirectory { directory: RamDirectory, meta_informations: RwLock { data: "
              "MetaInformation { managed_paths: {\"seg.store\"} }, poisoned: false, .. } }");
}

TEST(ManagedGarbageCollectionTest, DeletesExactlyTheDeadFilesOfTheIndex) {
    base::log::CaptureSink capture(base::log::Level::Info);
    TempFolder folder;
    ManagedDirectory managed = wrap_mmap(folder.path());
    const SegmentId alive_a = SegmentId::generate_random();
    const SegmentId alive_b = SegmentId::generate_random();
    const SegmentId dead = SegmentId::generate_random();
    // Segment b has deletes at opstamp 12; its older delete generation (opstamp 5) is dead.
    for (const auto& [id, opstamp] : std::vector<std::pair<SegmentId, std::optional<std::uint64_t>>>{
             {alive_a, std::nullopt}, {alive_b, 12}, {dead, std::nullopt}}) {
        for (const std::string& name : segment_component_paths(id, opstamp)) {
            write_footed(managed, name, "data");
        }
    }
    // Segment b is alive, yet this file belongs to an earlier state of its deletes, so whether a
    // file stays is decided by its name and not by its segment.
    const std::string old_delete = segment_component_path(alive_b, SegmentComponent::Delete, 5);
    write_footed(managed, old_delete, "old");
    write_footed(managed, "stray.tmp-write", "left by a failed write");
    ASSERT_TRUE(managed.atomic_write("meta.json", as_bytes("{}")).has_value());
    // Put into the folder directly and so absent from the list. A collection considers listed
    // files only, so this one must survive although it is not living.
    write_file(folder / "foreign.txt", "not ours");

    ManagedDirectory::LivingFiles living{"meta.json"};
    for (const std::string& n : segment_component_paths(alive_a, std::nullopt)) living.insert(n);
    for (const std::string& n : segment_component_paths(alive_b, 12)) living.insert(n);
    // The callback must run exactly once, so that the whole collection works from a single picture
    // of what is living.
    int calls = 0;
    auto result = managed.garbage_collect([&] {
        ++calls;
        return living;
    });
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    EXPECT_EQ(calls, 1);

    // Everything registered but not named as living: all files of the dead segment, the old
    // deletes and the stray file.
    Names expected_deleted = segment_component_paths(dead, std::nullopt);
    expected_deleted.push_back(old_delete);
    expected_deleted.push_back("stray.tmp-write");
    Names deleted = result->deleted_files;
    // The order of deletion is not part of what is checked, so both sides are sorted.
    std::sort(deleted.begin(), deleted.end());
    std::sort(expected_deleted.begin(), expected_deleted.end());
    EXPECT_EQ(deleted, expected_deleted);
    EXPECT_TRUE(result->failed_to_delete_files.empty());
    EXPECT_TRUE(capture.contains(base::log::Level::Info, "Garbage collect"));
    EXPECT_TRUE(capture.contains(base::log::Level::Info, "Deleted \"stray.tmp-write\""));

    Names remaining(living.begin(), living.end());
    std::sort(remaining.begin(), remaining.end());
    EXPECT_EQ(managed.managed_paths(), remaining);
    // Builds the list by hand in sorted order, with a comma before every entry but the first, as
    // in ["a","b"].
    std::string expected_json = "[";
    for (std::size_t i = 0; i < remaining.size(); ++i) {
        expected_json += (i ? ",\"" : "\"") + remaining[i] + "\"";
    }
    expected_json += "]\n";
    EXPECT_EQ(read_file(folder / ".managed.json"), expected_json);

    Names on_disk = remaining;
    // The list itself and the lock file left by the collection are in the folder without being
    // managed, next to the foreign file.
    on_disk.insert(on_disk.end(), {".managed.json", ".wendex-meta.lock", "foreign.txt"});
    std::sort(on_disk.begin(), on_disk.end());
    EXPECT_EQ(folder_entries(folder.path()), on_disk);
}

TEST(ManagedGarbageCollectionTest, LivingFilesFollowTheReferencedSegmentMetas) {
    RamDirectory ram;
    auto managed = ManagedDirectory::wrap(ram.box_clone());
    ASSERT_TRUE(managed.has_value());
    SegmentMetaInventory inventory;
    // Held in an optional so that reset() can drop the handle later; the inventory counts a
    // segment's files as living while a handle to its meta exists.
    std::optional<SegmentMeta> before_deletes =
        inventory.new_segment_meta(SegmentId::generate_random(), 10);
    const SegmentMeta kept = before_deletes->with_delete_meta(2, 12);  // a new delete generation
    std::optional<SegmentMeta> merged_away =
        inventory.new_segment_meta(SegmentId::generate_random(), 4);
    // The vector holds copies of the metas, which count as handles too. It is a temporary that
    // ends with the loop, so the copies do not keep anything alive afterwards.
    for (const SegmentMeta& meta : std::vector<SegmentMeta>{*before_deletes, kept, *merged_away}) {
        for (const std::string& name : meta.list_files()) {
            // The two metas of the first segment share all files but the delete file, so the
            // shared ones already exist on the second pass.
            if (!*managed->exists(name)) write_footed(*managed, name, "x");
        }
    }
    ASSERT_TRUE(managed->atomic_write("meta.json", as_bytes("{}")).has_value());

    // While every handle lives, nothing is garbage.
    auto first = managed->garbage_collect([&] { return living_segment_files(inventory); });
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->deleted_files.empty());

    // The names have to be gathered before the resets, as they are asked of the very handles that
    // are about to go.
    Names expected = merged_away->list_files();
    expected.push_back(before_deletes->relative_path(SegmentComponent::Delete));  // the ".0.del"
    std::sort(expected.begin(), expected.end());
    merged_away.reset();
    before_deletes.reset();
    // kept still refers to the first segment, so of that segment only the old delete file becomes
    // garbage, while the second one loses everything.
    auto second = managed->garbage_collect([&] { return living_segment_files(inventory); });
    ASSERT_TRUE(second.has_value());
    Names deleted = second->deleted_files;
    std::sort(deleted.begin(), deleted.end());
    EXPECT_EQ(deleted, expected);
    for (const std::string& name : kept.list_files()) EXPECT_TRUE(*managed->exists(name)) << name;
    // meta.json is listed but belongs to no segment, so living_segment_files has to name it itself
    // for it to stay.
    EXPECT_TRUE(*managed->exists("meta.json"));
}

TEST(ManagedGarbageCollectionTest, ForgedListDeletesNothingOutsideTheIndexFiles) {
    base::log::CaptureSink capture(base::log::Level::Warn);
    TempFolder top;
    // The index lies one level below the top folder, so that "../outside" and the absolute path
    // point at real files whose loss would be noticed.
    std::filesystem::create_directory(top / "index");
    std::filesystem::create_directory(top / "index" / "sub");
    const auto index = top / "index";
    write_file(top / "outside", "precious");
    write_file(top / "abs-target", "precious too");
    write_file(index / "sub" / "x", "nested");
    write_file(index / "own.idx", "ours");
    write_file(index / ".wendex-writer.lock", "");
    const std::string absolute = (top / "abs-target").string();
    write_file(index / ".managed.json",
               "[\"../outside\",\"" + absolute +
                   "\",\".wendex-writer.lock\",\".managed.json\",\"..\",\"sub/x\",\"own.idx\"]");

    ManagedDirectory managed = wrap_mmap(index);
    // Of the seven names in the list only own.idx survives the load. Names that leave the folder,
    // go into a subfolder or begin with a dot are dropped.
    EXPECT_EQ(managed.managed_paths(), Names{"own.idx"});
    EXPECT_TRUE(capture.contains(base::log::Level::Warn, "\"../outside\""));
    EXPECT_TRUE(capture.contains(base::log::Level::Warn, "\".wendex-writer.lock\""));

    // A non-plain name registered in this process is refused again right before deleting.
    ASSERT_TRUE(managed.atomic_write("sub/x", as_bytes("registered")).has_value());
    // An empty living set marks every listed file as dead, so what remains is owed to the checks
    // on names alone.
    auto result = managed.garbage_collect([] { return ManagedDirectory::LivingFiles{}; });
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->deleted_files, Names{"own.idx"});
    EXPECT_EQ(read_file(top / "outside"), "precious");
    EXPECT_EQ(read_file(top / "abs-target"), "precious too");
    // The content is that of the last write through the managed directory, so the write went
    // through and the deletion did not.
    EXPECT_EQ(read_file(index / "sub" / "x"), "registered");
    EXPECT_TRUE(std::filesystem::exists(index / ".wendex-writer.lock"));
    EXPECT_TRUE(std::filesystem::exists(index / ".managed.json"));
    EXPECT_FALSE(std::filesystem::exists(index / "own.idx"));
    EXPECT_TRUE(capture.contains(base::log::Level::Warn, "Not deleting \"sub/x\""));
}

TEST(ManagedGarbageCollectionTest, DeletionFailuresAndVanishedFiles) {
    base::log::CaptureSink capture(base::log::Level::Error);
    Faulty f;
    write_footed(f.managed, "busy.idx", "1");
    write_footed(f.managed, "gone.idx", "2");
    write_footed(f.managed, "dead.idx", "3");
    ASSERT_TRUE(f.ram.delete_file("gone.idx").has_value());  // vanished behind our back
    // Deletion fails for this one name; the other files can still be removed in the same
    // collection.
    f.switches->fail_delete.insert("busy.idx");
    const int syncs_before = f.switches->syncs.load();

    auto result = f.managed.garbage_collect([] { return ManagedDirectory::LivingFiles{}; });
    ASSERT_TRUE(result.has_value());
    // gone.idx was no longer there, which is the state a deletion wants, so it counts as deleted
    // and leaves the list. Only the file that could not be removed stays listed.
    EXPECT_EQ(result->deleted_files, (Names{"dead.idx", "gone.idx"}));
    EXPECT_EQ(result->failed_to_delete_files, Names{"busy.idx"});
    EXPECT_TRUE(capture.contains(base::log::Level::Error, "Failed to delete \"busy.idx\""));
    EXPECT_EQ(f.managed_json(), "[\"busy.idx\"]\n");
    // Two files went but the directory is synced once, after the deletions.
    EXPECT_EQ(f.switches->syncs.load(), syncs_before + 1);

    // Nothing to delete: the list and the folder are left alone.
    const int writes_before = f.switches->atomic_writes.load();
    // The one file still listed is living this time, so there is nothing to delete.
    auto quiet = f.managed.garbage_collect([] { return ManagedDirectory::LivingFiles{"busy.idx"}; });
    ASSERT_TRUE(quiet.has_value());
    EXPECT_TRUE(quiet->deleted_files.empty());
    EXPECT_EQ(f.switches->atomic_writes.load(), writes_before);
    EXPECT_EQ(f.switches->syncs.load(), syncs_before + 1);

    // The failed one is tried again by the next collection.
    f.switches->fail_delete.clear();
    auto retry = f.managed.garbage_collect([] { return ManagedDirectory::LivingFiles{}; });
    ASSERT_TRUE(retry.has_value());
    EXPECT_EQ(retry->deleted_files, Names{"busy.idx"});
    // An emptied list is written as an empty array; the file itself stays.
    EXPECT_EQ(f.managed_json(), "[]\n");
}

TEST(ManagedGarbageCollectionTest, ErrorsOfLockSyncAndSave) {
    base::log::CaptureSink capture(base::log::Level::Error);
    Faulty f;
    write_footed(f.managed, "dead.idx", "1");
    f.switches->fail_lock = true;
    // Shows whether the callback ran. The lock comes first, since living files determined without
    // it could be out of date by the time of the deletion.
    bool asked = false;
    auto locked_out = f.managed.garbage_collect([&] {
        asked = true;
        return ManagedDirectory::LivingFiles{};
    });
    ASSERT_FALSE(locked_out.has_value());
    EXPECT_FALSE(asked);
    EXPECT_EQ(locked_out.error().to_string(), "Failed to acquire Lockfile: LockBusy. None");
    EXPECT_TRUE(capture.contains(base::log::Level::Error, "Failed to acquire lock for GC"));
    EXPECT_TRUE(*f.managed.exists("dead.idx"));

    f.switches->fail_lock = false;
    // The lock works again, so the collection gets as far as deleting and fails only at the sync
    // that follows.
    f.switches->fail_sync = true;
    auto unsynced = f.managed.garbage_collect([] { return ManagedDirectory::LivingFiles{}; });
    ASSERT_FALSE(unsynced.has_value());
    EXPECT_EQ(unsynced.error().kind(), WendexError::Kind::IoError);
    EXPECT_FALSE(*f.managed.exists("dead.idx"));      // deleted before the failure
    EXPECT_TRUE(f.managed.managed_paths().empty());  // and removed from the list in memory
}

TEST(ManagedGarbageCollectionTest, WaitsForTheMetaLock) {
    TempFolder folder;
    ManagedDirectory managed = wrap_mmap(folder.path());
    write_footed(managed, "dead.idx", "1");
    // A reader's reload elsewhere holds the meta lock (an independent open of the folder).
    auto other = MmapDirectory::open(folder.str());
    ASSERT_TRUE(other.has_value());
    auto held = other->acquire_lock(meta_lock());
    ASSERT_TRUE(held.has_value());

    // Runs on a second thread because the call blocks until the lock is free, and this thread is
    // the one that has to free it.
    auto collection = std::async(std::launch::async, [&] {
        return managed.garbage_collect([] { return ManagedDirectory::LivingFiles{}; });
    });
    // The timeout is the expected result: a collection that ignored the lock would have finished
    // by now and removed dead.idx.
    EXPECT_EQ(collection.wait_for(300ms), std::future_status::timeout);
    EXPECT_TRUE(std::filesystem::exists(folder / "dead.idx"));
    // Releases the lock and must come before get(), which would otherwise wait for a collection
    // that cannot go on.
    held->reset();
    auto result = collection.get();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->deleted_files, Names{"dead.idx"});
}

TEST(ManagedDirectoryTest, LocksAndWatchesReachTheWrappedDirectory) {
    TempFolder folder;
    ManagedDirectory managed = wrap_mmap(folder.path());
    auto plain = MmapDirectory::open(folder.str());
    ASSERT_TRUE(plain.has_value());
    {
        // The block limits the life of the lock, so the second attempt inside it finds the lock
        // busy and the one after it succeeds.
        auto writer = managed.acquire_lock(writer_lock());
        ASSERT_TRUE(writer.has_value());
        // Asked through a separate open of the folder, which shows that the lock reaches the
        // folder and is not just state of the managed object.
        auto second = plain->acquire_lock(writer_lock());
        ASSERT_FALSE(second.has_value());
        EXPECT_EQ(second.error().kind, LockAcquisitionError::Kind::LockBusy);
    }
    EXPECT_TRUE(plain->acquire_lock(writer_lock()).has_value());
    EXPECT_TRUE(managed.managed_paths().empty());  // lock files are never managed

    // Shared with the callback, which may run on another thread and must still find the promise if
    // it outlives this scope.
    auto fired = std::make_shared<std::promise<void>>();
    std::future<void> first_run = fired->get_future();
    ASSERT_TRUE(managed.atomic_write("meta.json", as_bytes("{}")).has_value());
    // The callback may run more than once, and setting a promise twice throws, so the flag lets
    // only the first run through. No write follows the registration: the callback has to fire for
    // the meta.json already there.
    auto registration = managed.watch([fired, once = std::make_shared<std::once_flag>()] {
        std::call_once(*once, [&] { fired->set_value(); });
    });
    ASSERT_TRUE(registration.has_value());
    EXPECT_EQ(first_run.wait_for(2s), std::future_status::ready);
}

TEST(ManagedDirectoryTest, CompositeFieldReadsViewTheMapping) {
    TempFolder folder;
    ManagedDirectory managed = wrap_mmap(folder.path());
    {
        auto handle = managed.open_write("seg.term");
        ASSERT_TRUE(handle.has_value());
        // The writer takes over the handle. close() below ends the file, which has to happen
        // before it is opened for reading.
        CompositeWrite writer(std::make_unique<WriteHandle>(std::move(*handle)));
        ASSERT_TRUE(writer.for_field(1).write_all(as_bytes("abc")).has_value());
        ASSERT_TRUE(writer.for_field(2).write_all(as_bytes("defgh")).has_value());
        ASSERT_TRUE(writer.close().has_value());
    }
    auto body = managed.open_read("seg.term");
    ASSERT_TRUE(body.has_value());
    // The body comes without the managed footer, so the composite file sees only the bytes that
    // its own writer put down.
    auto composite = CompositeFile::open(*body);
    ASSERT_TRUE(composite.has_value());
    auto first = composite->read_field(2);
    auto second = composite->read_field(2);
    // Two levels are checked: the outer result tells whether the read worked, the inner optional
    // whether the field exists.
    ASSERT_TRUE(first.has_value() && first->has_value() && second.has_value() && *second);
    EXPECT_EQ((*first)->as_text(), "defgh");
    // Both reads are views of one mapping, not copies.
    EXPECT_EQ((*first)->data(), (*second)->data());
    EXPECT_EQ((*first)->owner_identity(), (*second)->owner_identity());
    // A field that was never written is not an error; the read succeeds with an empty optional.
    auto missing = composite->read_field(7);
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(missing->has_value());
}

}  // namespace
}  // namespace wendex
