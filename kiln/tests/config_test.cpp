// Configuration: validation texts, the persisted conf file (exact bytes, mismatches, torn and
// odd files), the exclusive directory lock (same process and another process), the memory cap
// and temporary directories (exclusive, private, removed once).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "base/log.hpp"
#include "file_io.hpp"
#include "kiln/config.hpp"
#include "serialization.hpp"
#include "sys_limits.hpp"
#include "test_util.hpp"

namespace kiln {
namespace {

using testing::ScratchDir;

std::string file_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const std::filesystem::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string with_crc(std::string text) {
    std::uint8_t crc[4];
    write_u32_le(crc32({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}), crc);
    return text + std::string(reinterpret_cast<char*>(crc), 4);
}

TEST(ConfigValidateTest, Table) {
    struct Case {
        std::function<void(Config&)> setup;
        std::string error;  // empty: valid
    };
    const std::vector<Case> cases = {
        {[](Config& c) { c.segment_size(256); }, ""},
        {[](Config& c) { c.segment_size(16 * 1024 * 1024); }, ""},
        {[](Config& c) { c.segment_size(255); },
         "Unsupported: segment_size should be a power of 2"},
        {[](Config& c) { c.segment_size(128); },
         "Unsupported: segment_size should be hundreds of kb at minimum, and we won't start if below 256"},
        {[](Config& c) { c.segment_size(16 * 1024 * 1024 + 1); },
         "Unsupported: segment_size should be a power of 2"},
        {[](Config& c) { c.segment_size(32 * 1024 * 1024); }, "Unsupported: segment_size should be <= 16mb"},
        {[](Config& c) { c.segment_size(0); }, "Unsupported: segment_size should be a power of 2"},
        {[](Config& c) { c.segment_size(768); }, "Unsupported: segment_size should be a power of 2"},
        {[](Config& c) { c.use_compression(true); }, "Unsupported: the 'compression' feature must be enabled"},
        {[](Config& c) { c.compression_factor(0); }, "Unsupported: compression_factor must be >= 1"},
        {[](Config& c) { c.compression_factor(23); }, "Unsupported: compression_factor must be <= 22"},
        {[](Config& c) { c.idgen_persist_interval(0); }, "Unsupported: idgen_persist_interval must be above 0"},
        {[](Config& c) { c.cache_capacity(255); },
         "Unsupported: Please configure the cache capacity to be at least 256 bytes"},
    };
    for (const auto& c : cases) {
        Config config;
        c.setup(config);
        auto r = config->validate();
        if (c.error.empty()) {
            EXPECT_TRUE(r.has_value()) << r.error().to_string();
        } else {
            ASSERT_FALSE(r.has_value()) << c.error;
            EXPECT_EQ(r.error().to_string(), c.error);
        }
    }
}

TEST(ConfigTest, DefaultsAndPaths) {
    Config config;
    EXPECT_EQ(config->cache_capacity, 1024ull * 1024 * 1024);
    EXPECT_EQ(config->flush_every_ms, std::optional<std::uint64_t>(500));
    EXPECT_EQ(config->segment_size, 524288u);
    EXPECT_EQ(config->path, "default.kiln");
    EXPECT_EQ(config->version, (std::pair<std::uint64_t, std::uint64_t>{0, 34}));
    EXPECT_EQ(config->blob_path(4096), std::filesystem::path("default.kiln/blobs/4096"));
    auto name = config->tmp_path.filename().string();
    EXPECT_EQ(name.rfind("pagecache.tmp.", 0), 0u);
    EXPECT_TRUE(std::all_of(name.begin() + 14, name.end(), ::isdigit));
    EXPECT_NE(Config()->tmp_path, config->tmp_path);
    config.temporary(true);
    EXPECT_EQ(config->get_path(), config->tmp_path);
    config.path("default.kiln/");
    EXPECT_EQ(config->get_path(), config->tmp_path);
    config.path("elsewhere");
    EXPECT_EQ(config->get_path(), std::filesystem::path("elsewhere"));
}

TEST(ConfigOpenTest, EmptyDirectoryGetsExactConfFile) {
    ScratchDir dir;
    Config config;
    config.path(dir.path() / "db1");
    auto running = open_running_config(config);
    ASSERT_TRUE(running.has_value()) << running.error().to_string();
    const std::string text = "segment_size: 524288\nuse_compression: false\nversion: 0.34\n";
    EXPECT_EQ(text.size(), 58u);
    auto conf = file_text(dir.path() / "db1" / "conf");
    EXPECT_EQ(conf.size(), 62u);
    EXPECT_EQ(conf, with_crc(text));
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "db1" / "blobs"));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "db1" / "db"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "db1" / "conf.tmp"));
}

TEST(ConfigOpenTest, PersistedParameterMismatchesFailBeforeOpeningTheDataFile) {
    ScratchDir dir;
    {
        Config config;
        config.path(dir.path()).segment_size(4096);
        ASSERT_TRUE(open_running_config(config).has_value());
    }
    std::filesystem::remove(dir.path() / "db");
    Config other;
    other.path(dir.path()).segment_size(8192);
    auto r = open_running_config(other);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(),
              "Unsupported: cannot change the io buffer size across restarts. please change it back to 4096");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "db"));

    Config old_version;
    old_version.path(dir.path()).segment_size(4096).version(0, 33);
    auto v = open_running_config(old_version);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().to_string(),
              "Unsupported: This database was created using pagecache version 0.34, but our pagecache "
              "version is 0.33. Please perform an upgrade using the kiln::Db::export and "
              "kiln::Db::import methods.");
}

TEST(ConfigOpenTest, SecondLockFailsAtOnceInTheSameProcess) {
    ScratchDir dir;
    Config config;
    config.path(dir.path());
    auto first = open_running_config(config);
    ASSERT_TRUE(first.has_value());
    auto second = open_running_config(config);
    ASSERT_FALSE(second.has_value());
    ASSERT_TRUE(second.error().is_io());
    EXPECT_EQ(second.error().io_error()->kind(), IoErrorKind::Other);
    const std::string prefix = "IO error: could not acquire lock on " + (dir.path() / "db").string() + ": ";
    EXPECT_EQ(second.error().to_string().rfind(prefix, 0), 0u) << second.error().to_string();
    EXPECT_NE(second.error().to_string().find("could not acquire lock"), std::string::npos);
    // Releasing every holder of the file frees the lock.
    first = base::fail(Error::corruption());
    EXPECT_TRUE(open_running_config(config).has_value());
}

TEST(ConfigOpenTest, SecondLockFailsAtOnceFromAnotherProcess) {
    ScratchDir dir;
    Config config;
    config.path(dir.path());
    auto first = open_running_config(config);
    ASSERT_TRUE(first.has_value());
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto r = open_running_config(config);
        bool refused = !r.has_value() &&
                       r.error().to_string().find("could not acquire lock on") != std::string::npos;
        ::_exit(refused ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ConfigOpenTest, ConfFileVariants) {
    struct Case {
        std::string name;
        std::string contents;  // written as is
        std::string error;     // empty: opens
        std::string warning;   // expected warn text, if any
    };
    const std::string good = "segment_size: 4096\nuse_compression: false\nversion: 0.34\n";
    const std::vector<Case> cases = {
        {"reordered with extras", with_crc("version: 0.34.7\nextra: x\nuse_compression: false\nsegment_size: +4096\n"), "", ""},
        {"crlf lines", with_crc("segment_size: 4096\r\nuse_compression: false\r\nversion: 0.34\r\n"), "", ""},
        {"bad crc", good + "XXXX", "", "crc for settings file"},
        {"torn to 8 bytes", good.substr(0, 8), "", "empty/corrupt configuration file found"},
        {"empty", "", "", "empty/corrupt configuration file found"},
        {"empty line", with_crc("segment_size: 4096\n\nuse_compression: false\nversion: 0.34\n"),
         "Read corrupted data at file offset None backtrace ()", ""},
        {"missing version", with_crc("segment_size: 4096\nuse_compression: false\n"),
         "Read corrupted data at file offset None backtrace ()", ""},
        {"bad boolean", with_crc("segment_size: 4096\nuse_compression: yes\nversion: 0.34\n"),
         "Read corrupted data at file offset None backtrace ()", ""},
        {"not utf-8", with_crc("segment_size: 4096\nuse_compression: false\nversion: 0.34\n\xff\xfe: x\n"),
         "Unsupported: failed to open database that may have been created using a kiln version earlier than 0.29", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        write_text(dir.path() / "conf", c.contents);
        base::log::CaptureSink capture(base::log::Level::Warn);
        Config config;
        config.path(dir.path()).segment_size(4096);
        auto r = open_running_config(config);
        if (c.error.empty()) {
            EXPECT_TRUE(r.has_value()) << r.error().to_string();
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().to_string(), c.error);
        }
        if (!c.warning.empty()) {
            EXPECT_TRUE(capture.contains(base::log::Level::Warn, c.warning));
        }
        if (c.warning == "empty/corrupt configuration file found") {
            EXPECT_EQ(file_text(dir.path() / "conf"), with_crc(good));
        }
    }
}

TEST(ConfigOpenTest, CacheCapacityIsCappedOnTheDatabaseCopyOnly) {
    auto limit = sys_limits::memory_limit();
    if (!limit) GTEST_SKIP() << "no memory limit known";
    ScratchDir dir;
    Config config;
    config.path(dir.path()).cache_capacity(~0ull);
    auto running = open_running_config(config);
    ASSERT_TRUE(running.has_value());
    EXPECT_EQ((*running)->cache_capacity, *limit);
    EXPECT_EQ(config->cache_capacity, ~0ull);
    // Both copies share one engine-wide error slot.
    EXPECT_EQ((*running)->global_error, config->global_error);
}

TEST(ConfigTest, MutatingASharedRecordLogsAndCopies) {
    base::log::CaptureSink capture(base::log::Level::Error);
    Config config;
    Config other = config;
    config.cache_capacity(1000);
    EXPECT_TRUE(capture.contains(base::log::Level::Error,
                                 "config has already been used to start the system and probably should not be mutated"));
    EXPECT_EQ(config->cache_capacity, 1000u);
    EXPECT_EQ(other->cache_capacity, 1024ull * 1024 * 1024);
    EXPECT_EQ(config->global_error, other->global_error);
}

TEST(GlobalErrorTest, FirstErrorStaysAndCopiesAreHandedOut) {
    GlobalErrorSlot slot;
    EXPECT_TRUE(slot.check().has_value());
    slot.record(Error::corruption(DiskPtr::inline_at(1)));
    slot.record(Error::unsupported("later"));
    auto r = slot.check();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::corruption(DiskPtr::inline_at(1)));
    slot.clear();
    EXPECT_TRUE(slot.check().has_value());
}

TEST(TemporaryDirectoryTest, CreatedPrivateAndExclusiveAndRemovedOnce) {
    Config config;
    config.temporary(true);
    // Someone else already holds the first name: it must be neither reused nor removed.
    const auto squatted = config->tmp_path;
    ASSERT_TRUE(std::filesystem::create_directory(squatted));
    write_text(squatted / "foreign", "keep me");

    std::filesystem::path dir;
    {
        auto running = open_running_config(config);
        ASSERT_TRUE(running.has_value()) << running.error().to_string();
        dir = (*running)->get_path();
        EXPECT_NE(dir, squatted);
        EXPECT_EQ(dir.parent_path(), squatted.parent_path());
        EXPECT_EQ(dir.filename().string().rfind("pagecache.tmp.", 0), 0u);
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_TRUE(std::filesystem::exists(dir / "conf"));
        EXPECT_TRUE(std::filesystem::exists(dir / "db"));
        // A second copy of the database's record does not remove it early.
        RunningConfig copy = *running;
        running = base::fail(Error::corruption());
        EXPECT_TRUE(std::filesystem::exists(dir / "db"));
    }
    // The database's record is gone (the caller's handle never owned the directory).
    EXPECT_FALSE(std::filesystem::exists(dir));
    EXPECT_EQ(file_text(squatted / "foreign"), "keep me");
    std::filesystem::remove_all(squatted);
}

TEST(TemporaryDirectoryTest, ExplicitPathIsUsedAndRemoved) {
    ScratchDir scratch;
    auto target = scratch.path() / "tmpdb";
    {
        Config config;
        config.temporary(true).path(target);
        auto running = open_running_config(config);
        ASSERT_TRUE(running.has_value());
        EXPECT_TRUE(std::filesystem::exists(target / "db"));
    }
    EXPECT_FALSE(std::filesystem::exists(target));
}

}  // namespace
}  // namespace kiln
