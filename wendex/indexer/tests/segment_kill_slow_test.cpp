// A process killed (SIGKILL) while it writes segments: "meta.json" is untouched, the index
// reopens, and garbage collection removes every file the dead writer left.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "wendex/directory/mmap_directory/mmap_directory.hpp"
#include "wendex/index/living_files.hpp"
#include "wendex/indexer/segment_writer.hpp"
#include "wendex/tests/temp_folder.hpp"

namespace wendex {
namespace {

Schema make_schema() {
    SchemaBuilder builder;
    TextFieldIndexing positions{RecordOption::WithFreqsAndPositions, true, TokenizerName()};
    builder.add_text_field("body", TextOptions{positions, true, {}, false});
    builder.add_field({"n", FieldType::u64({.indexed = true, .fieldnorms = true, .fast = true, .stored = true})});
    return std::move(builder).build();
}

// Shared by the parent, which creates the index and later reopens it, and by the child. All use
// the same schema and settings, so the later calls find the index as it was created.
WendexResult<WendexIndex> open_index(const std::string& path) {
    auto directory = TRY(MmapDirectory::open(path));
    IndexSettings settings;
    settings.docstore_compress_dedicated_thread = false;
    return WendexIndex::open_or_create(std::make_unique<MmapDirectory>(std::move(directory)), make_schema(),
                                       settings);
}

// Child: writes segments of 3,000 documents one after another until it is killed.
[[noreturn]] void write_forever(const std::string& path) {
    auto index = open_index(path);
    // The child leaves through _exit, which skips the exit handlers and stream flushing inherited
    // from the test process. The codes 2 and 3 tell a failed open from a failed write in the
    // parent's message.
    if (!index) _exit(2);
    // The process number as seed gives the children of different rounds different documents.
    std::mt19937_64 rng(static_cast<std::uint64_t>(getpid()));
    while (true) {
        AddBatch batch(3000);
        for (auto& op : batch) {
            std::string body;
            for (int w = 0; w < 30; ++w) body += "w" + std::to_string(rng() % 5000) + " ";
            op.document.add_entry(Field(0), ValueView::str(body));
            op.document.add_entry(Field(1), ValueView::u64(rng()));
        }
        if (!index_documents(30'000'000, index->new_segment(), std::move(batch), [] { return std::nullopt; })) {
            _exit(3);
        }
    }
}

TEST(SegmentKill, KilledWriterLeavesMetaUnchangedAndGarbageCollectable) {
    for (int round = 0; round < 10; ++round) {
        testing::TempFolder folder;
        // Creates the index before the fork, so that "meta.json" exists to be compared and the
        // child merely opens it.
        ASSERT_TRUE(open_index(folder.str()).has_value());
        const std::string meta_before = testing::read_file(folder / "meta.json");
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) write_forever(folder.str());
        // The delay grows from 150 ms in round 0 to 1,023 ms in round 9, so the kill falls at
        // different points of the writing.
        std::this_thread::sleep_for(std::chrono::milliseconds(150 + 97 * round));
        ASSERT_EQ(kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // A child that ended by itself had an error, and the round would then say nothing about
        // being killed.
        ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own with " << status;

        EXPECT_EQ(testing::read_file(folder / "meta.json"), meta_before);
        auto index = open_index(folder.str());
        ASSERT_TRUE(index.has_value()) << index.error().to_string();
        auto metas = index->load_metas();
        ASSERT_TRUE(metas.has_value());
        // The child does not commit, so the segments it completed are unknown to the reopened
        // index as well.
        EXPECT_TRUE(metas->segments.empty());
        const auto& inventory = index->inventory();
        // The living files are worked out from the inventory of the reopened index. It has no
        // segments, so the dead writer's files are not among them and can be removed.
        auto collected = index->directory().garbage_collect(
            [&] { return ManagedDirectory::LivingFiles(living_segment_files(inventory)); });
        ASSERT_TRUE(collected.has_value());
        // Something must have been deleted, or the child was killed before it wrote a file and the
        // round tested nothing.
        EXPECT_FALSE(collected->deleted_files.empty()) << "round " << round;
        for (const std::string& name : testing::folder_entries(folder.path())) {
            // Names with a leading dot are allowed to stay; a leftover segment file has no such
            // name and is reported.
            EXPECT_TRUE(name == "meta.json" || name.starts_with(".")) << name << " left in round " << round;
        }
    }
}

}  // namespace
}  // namespace wendex
