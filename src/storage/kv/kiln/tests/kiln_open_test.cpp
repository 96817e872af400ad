// Opening the key-value engine: which directories count as half-created (and which failures
// must never be taken for absence), the wait for a held directory lock, the refused engine, the
// profile settings and the temporary engine.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/log.hpp"
#include "kiln/db.hpp"
#include "storage/kv/kiln/kiln_engine.hpp"
#include "storage/kv/kiln/kiln_open.hpp"

namespace vetchdb::storage {
namespace {

namespace fs = std::filesystem;

// Owns one fresh directory for a scope and deletes it with everything below it at the end. Declare
// it before any engine opened inside it, so that the engine handles are destroyed first.
struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/vetch-kiln-open-XXXXXX";
        path = mkdtemp(tmpl);
    }
    // remove_all deletes symbolic links without following them, so the self-referring links some
    // cases create are removed like plain files.
    ~TempDir() { fs::remove_all(path); }
};

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

// Discarded expects true and an emptied directory, Kept expects false and an unchanged one, and
// Fails expects an Io error, also with nothing changed.
enum class Outcome { Discarded, Kept, Fails };

struct DiscardCase {
    const char* name;
    std::function<void(const fs::path&)> setup;
    Outcome outcome;
};

TEST(DiscardHalfCreated, OnlyAConfWithoutAnythingElseIsDebris) {
    DiscardCase cases[] = {
        {"conf alone", [](const fs::path& d) { touch(d / "conf"); }, Outcome::Discarded},
        {"conf and an empty blobs", [](const fs::path& d) { touch(d / "conf"); fs::create_directory(d / "blobs"); },
         Outcome::Discarded},
        {"conf and db", [](const fs::path& d) { touch(d / "conf"); touch(d / "db"); }, Outcome::Kept},
        {"a blob stored", [](const fs::path& d) {
             touch(d / "conf");
             fs::create_directory(d / "blobs");
             // One entry is enough: blobs_empty stops its listing there and answers false, so
             // "conf" stays.
             touch(d / "blobs" / "1");
         }, Outcome::Kept},
        {"a log", [](const fs::path& d) { touch(d / "conf"); touch(d / "vetch.wal"); }, Outcome::Kept},
        {"a snapshot", [](const fs::path& d) { touch(d / "conf"); touch(d / "snap.0000001"); }, Outcome::Kept},
        {"no conf", [](const fs::path& d) { fs::create_directory(d / "blobs"); }, Outcome::Kept},
        // Failures other than "no such file" must not be read as absence.
        {"db that cannot be examined", [](const fs::path& d) {
             touch(d / "conf");
             fs::create_symlink("db", d / "db");  // a loop: stat fails with ELOOP
         }, Outcome::Fails},
        {"blobs that cannot be examined", [](const fs::path& d) {
             touch(d / "conf");
             // "db" is absent here, so the check gets as far as blobs_empty, whose own stat
             // follows the link to itself and fails with something other than ENOENT.
             fs::create_symlink("blobs", d / "blobs");
         }, Outcome::Fails},
        {"blobs that is not a directory", [](const fs::path& d) { touch(d / "conf"); touch(d / "blobs"); },
         Outcome::Fails},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        c.setup(dir.path);
        std::vector<fs::path> before;
        // The iterator does not follow directory links by default, so a looping link is listed as
        // an entry. Paths are kept in iteration order, unsorted, and compared that way below.
        for (auto& e : fs::recursive_directory_iterator(dir.path)) before.push_back(e.path());
        base::log::CaptureSink logs;

        auto result = discard_half_created(dir.path);

        std::vector<fs::path> after;
        for (auto& e : fs::recursive_directory_iterator(dir.path)) after.push_back(e.path());
        switch (c.outcome) {
            case Outcome::Discarded:
                // A failed ASSERT returns from the whole test, so the cases after it do not run;
                // it has to come before the result is dereferenced.
                ASSERT_TRUE(result.has_value()) << result.error().to_string();
                EXPECT_TRUE(*result);
                // An empty listing also proves that the empty "blobs" directory went along with
                // "conf".
                EXPECT_TRUE(after.empty());
                EXPECT_TRUE(logs.contains(base::log::Level::Warn, "descartando una creación de base incompleta en " +
                                                                      dir.path.string() + " (hay `conf` pero no `db`)"));
                break;
            case Outcome::Kept:
                ASSERT_TRUE(result.has_value()) << result.error().to_string();
                EXPECT_FALSE(*result);
                EXPECT_EQ(after, before);
                break;
            case Outcome::Fails:
                ASSERT_FALSE(result.has_value());
                EXPECT_EQ(result.error().kind(), DbErrorKind::Io);
                EXPECT_EQ(after, before) << "nothing is deleted when a file cannot be examined";
                break;
        }
    }
}

TEST(DiscardHalfCreated, AMissingDirectoryIsNotDebrisAndTheEngineCreatesIt) {
    TempDir parent;
    auto dir = parent.path / "new";
    // stat reports ENOENT for a missing parent directory too, so the first question, whether
    // "conf" exists, already answers false.
    EXPECT_FALSE(discard_half_created(dir).value());
    auto storage = open_directory_storage(dir.string(), StorageEngine::Kiln, StorageProfile::Default);
    ASSERT_TRUE(storage.has_value()) << storage.error().to_string();
    EXPECT_TRUE(fs::exists(dir / "conf"));
    EXPECT_TRUE(fs::exists(dir / "db"));
}

TEST(DiscardHalfCreated, ADirectoryWithOnlyConfOpensAsANewDatabase) {
    TempDir dir;
    touch(dir.path / "conf");  // not a valid engine configuration: opening it as is would fail
    base::log::CaptureSink logs;
    // The discard runs before the engine open, so the engine never reads the one-byte "conf" and
    // writes its own.
    auto storage = open_directory_storage(dir.path.string(), StorageEngine::Kiln, StorageProfile::Default);
    ASSERT_TRUE(storage.has_value()) << storage.error().to_string();
    int warnings = 0;
    // Each comparison adds 0 or 1, so the total is the number of discard warnings, and a repeated
    // one would fail the test.
    for (auto& r : logs.records()) warnings += r.message.starts_with("descartando una creación");
    EXPECT_EQ(warnings, 1);
}

TEST(OpenKilnEngine, MarlIsRefusedAndNothingIsCreated) {
    TempDir parent;
    auto dir = parent.path / "never";
    // check_engine comes first in open_directory_storage, ahead of the discard and the engine
    // open, which is why the directory must still be missing afterwards.
    auto storage = open_directory_storage(dir.string(), StorageEngine::Marl, StorageProfile::Default);
    ASSERT_FALSE(storage.has_value());
    EXPECT_EQ(storage.error().to_string(),
              "Storage error: storage engine Marl was not compiled into this build; rebuild with the "
              "`storage-marl` build feature enabled");
    EXPECT_EQ(storage.error().kv_kind(), KvErrorKind::Unsupported);
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_FALSE(open_temporary_storage(StorageEngine::Marl, StorageProfile::Default).has_value());
}

TEST(OpenKilnEngine, EachProfileSetsFlushIntervalAndCacheSize) {
    struct Case { StorageProfile profile; std::uint64_t flush_ms; std::uint64_t cache; };
    // The expected numbers are written out here and not taken from the header's tables, so a
    // changed table or a renumbered profile fails the test. For example, 16 << 20 is 16,777,216,
    // the Mobile cache size.
    Case cases[] = {
        {StorageProfile::Default, 1000, 1ull << 30},
        {StorageProfile::Mobile, 3000, 16ull << 20},
        {StorageProfile::Server, 500, 256ull << 20},
    };
    for (auto& c : cases) {
        TempDir dir;
        // Both engines are open at once for the whole loop. They do not compete for a lock,
        // because the temporary one has a location of its own.
        for (auto engine : {open_kiln_engine(dir.path.string(), c.profile), open_temporary_kiln_engine(c.profile)}) {
            ASSERT_TRUE(engine.has_value()) << engine.error().to_string();
            auto& kiln = dynamic_cast<KilnEngine&>(**engine);
            EXPECT_EQ(kiln.db().config()->flush_every_ms, c.flush_ms);
            EXPECT_EQ(kiln.db().config()->cache_capacity, c.cache);
        }
    }
}

// The failure after the whole window, with its text, is shown at the graph level
// (src/graph/tests/open_test.cpp).
TEST(OpenKilnEngine, ASecondOpenSucceedsWhenTheHolderLetsGoWithinTheWindow) {
    TempDir dir;
    auto first = open_kiln_engine(dir.path.string(), StorageProfile::Default);
    ASSERT_TRUE(first.has_value());
    // The holder lets go once the second open's third try has begun: an attempt is counted
    // before it asks the engine, so only then have two been refused.
    const std::uint64_t before = kiln_open_attempts();
    // The handle is moved into the closure, which leaves `first` with an empty pointer, so the
    // thread owns the only reference. The lambda is mutable because it resets that capture.
    std::thread release([holder = std::move(*first), before]() mutable {
        while (kiln_open_attempts() < before + 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // With a count of 1 before the second open, this runs once the count reaches 4. Two
        // refusals cost about two 20 ms sleeps, well inside the 1.5 s window.
        holder.reset();
    });
    auto second = open_kiln_engine(dir.path.string(), StorageProfile::Default);
    // Join before asserting: a failed ASSERT would return with the thread still joinable, and
    // destroying it then terminates the process.
    release.join();
    ASSERT_TRUE(second.has_value()) << second.error().to_string();
    // A lower bound only, since the release may come after the third try has been refused as well.
    EXPECT_GE(kiln_open_attempts() - before, 3u);
}

TEST(OpenKilnEngine, OtherEngineFailuresAreNotRetried) {
    TempDir dir;
    touch(dir.path / "db");
    std::ofstream(dir.path / "conf") << "not a configuration";  // with "db" present: no discard
    const std::uint64_t before = kiln_open_attempts();
    auto engine = open_kiln_engine(dir.path.string(), StorageProfile::Default);
    EXPECT_FALSE(engine.has_value());
    EXPECT_EQ(engine.error().kind(), DbErrorKind::Storage);
    // Exactly one attempt shows that an error other than the held lock leaves the loop at once,
    // without a sleep.
    EXPECT_EQ(kiln_open_attempts() - before, 1u);
}

TEST(OpenTemporaryKilnEngine, ItsLocationGoesWithTheLastHandle) {
    auto storage = open_temporary_storage(StorageEngine::Kiln, StorageProfile::Mobile);
    ASSERT_TRUE(storage.has_value()) << storage.error().to_string();
    auto& kiln = dynamic_cast<KilnEngine&>(*(*storage)->engine());
    // The path is copied out now because the `kiln` reference dangles once the storage is reset.
    fs::path location = kiln.db().config()->get_path();
    ASSERT_TRUE((*storage)->catalog().insert(as_view("k"), as_view("v")).has_value());
    EXPECT_TRUE(fs::exists(location));
    // The arrow on the result reaches the shared pointer itself, so this drops the storage and,
    // with it, the last engine handle.
    storage->reset();
    EXPECT_FALSE(fs::exists(location));
}

}  // namespace
}  // namespace vetchdb::storage
