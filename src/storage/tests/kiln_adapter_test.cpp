// The kiln adapter on its own: the default tree, error mapping, durability across a crash of
// the writing process, and the directory lock.
#include <gtest/gtest.h>

#ifdef VETCH_KV_HAVE_KILN

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "kiln/config.hpp"
#include "storage/kv/kiln/kiln_engine.hpp"
#include "storage/storage.hpp"

namespace vetchdb::storage {
namespace {

namespace fs = std::filesystem;

struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/vetch-kiln-adapter-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
};

DbResult<std::shared_ptr<KilnEngine>> open_engine(const fs::path& dir) {
    auto db = kiln::Db::open(kiln::Config().path(dir).flush_every_ms(std::nullopt));
    if (!db) return base::fail(from_kiln_error(db.error()));
    return std::make_shared<KilnEngine>(std::move(*db));
}

Uuid id_of(std::uint32_t n) {
    Uuid id;
    for (int i = 0; i < 4; ++i) id.bytes[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
    return id;
}

TEST(KilnAdapter, DefaultMeansTheEnginesOwnTree) {
    TempDir dir;
    auto engine = open_engine(dir.path).value();
    EXPECT_EQ(engine->name(), "kiln");
    ASSERT_TRUE(engine->open_tree("default").value()->insert(as_view("k"), as_view("v")).has_value());
    EXPECT_EQ(engine->open_tree("default").value()->get(as_view("k")).value(), to_bytes("v"));
    EXPECT_EQ(engine->db().default_tree().get(kiln::ByteView("k")).value().has_value(), true);
    for (auto& name : engine->db().tree_names()) {
        auto bytes = name.bytes();
        EXPECT_NE(std::string(bytes.begin(), bytes.end()), "default") << "no tree named default is created";
    }
}

TEST(KilnAdapter, EngineErrorsKeepTheirTextAndClass) {
    struct Case { kiln::Error error; KvErrorKind kind; };
    Case cases[] = {
        {kiln::Error::unsupported("nope"), KvErrorKind::Unsupported},
        {kiln::Error::reportable_bug("bad"), KvErrorKind::Internal},
        {kiln::Error::io_custom(kiln::IoErrorKind::Other, "disk"), KvErrorKind::Io},
        {kiln::Error::corruption(), KvErrorKind::Corruption},
        {kiln::Error::collection_not_found(kiln::ByteView("abc").to_ivec()), KvErrorKind::General},
    };
    for (auto& c : cases) {
        auto err = from_kiln_error(c.error);
        EXPECT_EQ(err.kind(), DbErrorKind::Storage);
        EXPECT_EQ(err.kv_kind(), c.kind);
        EXPECT_EQ(err.to_string(), "Storage error: " + c.error.to_string());
    }
    EXPECT_EQ(from_kiln_error(kiln::Error::unsupported("x")).to_string(), "Storage error: Unsupported: x");
}

TEST(KilnAdapter, ASecondOpenOfTheDirectoryFailsAtOnceAndSucceedsAfterRelease) {
    TempDir dir;
    auto first = open_engine(dir.path).value();
    auto second = open_engine(dir.path);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kv_kind(), KvErrorKind::Io);
    first.reset();
    EXPECT_TRUE(open_engine(dir.path).has_value());
}

TEST(KilnAdapter, InternedIdsAreTheSameAfterReopeningTheDirectory) {
    TempDir dir;
    std::vector<std::uint32_t> ids(1000);
    {
        auto engine = open_engine(dir.path).value();
        auto storage = Storage::open(engine, StorageProfile::Default).value();
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < 1000; ++i) {
                    int n = (i * 13 + t * 97) % 1000;
                    auto id = storage->edge_types().intern(storage->catalog(), "type" + std::to_string(n));
                    ASSERT_TRUE(id.has_value());
                    ids[n] = *id;
                }
            });
        for (auto& th : threads) th.join();
        ASSERT_TRUE(engine->flush().has_value());
    }
    std::vector<std::uint32_t> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    for (std::uint32_t i = 0; i < 1000; ++i) ASSERT_EQ(sorted[i], i + 1) << "ids 1..1000 without a gap";
    auto engine = open_engine(dir.path).value();
    auto storage = Storage::open(engine, StorageProfile::Default).value();
    for (int n = 0; n < 1000; ++n)
        EXPECT_EQ(storage->edge_types().intern(storage->catalog(), "type" + std::to_string(n)).value(), ids[n]);
    EXPECT_EQ(storage->edge_types().intern(storage->catalog(), "new").value(), 1001u);
}

// A child process commits node versions, flushes, reports, and keeps writing until it is
// killed; everything written before the reported flush must be there after a reopen. The child
// is forked before this process touches the engine (CTest runs each case in a process of its
// own): the engine's IO threads would not exist in a child forked after that.
TEST(KilnAdapter, FlushedVersionCommitsSurviveAKilledWriter) {
    constexpr std::uint32_t kFlushed = 10'000;
    TempDir dir;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        auto engine = open_engine(dir.path);
        if (!engine) _exit(2);
        auto storage = Storage::open(*engine, StorageProfile::Default);
        if (!storage) _exit(3);
        auto commit = [&](std::uint32_t n) {
            Node node{id_of(n), "Item", {{"n", PropertyValue::integer(n)}}, NodeKind::Individual};
            VersionedNode v{node.id, 1, n, node, std::nullopt, n, std::nullopt};
            return (*storage)->commit_node_version(node, v, std::nullopt).has_value();
        };
        for (std::uint32_t n = 1; n <= kFlushed; ++n)
            if (!commit(n)) _exit(4);
        if (!(*engine)->flush()) _exit(5);
        char byte = 1;
        if (write(ready[1], &byte, 1) != 1) _exit(6);
        for (std::uint32_t n = kFlushed + 1;; ++n) commit(n);  // until killed
    }
    close(ready[1]);
    pollfd wait_for{ready[0], POLLIN, 0};
    if (poll(&wait_for, 1, 120'000) != 1) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        FAIL() << "the writer did not report its flush within two minutes";
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the writer died before its flush";
    usleep(20'000);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    close(ready[0]);

    auto engine = open_engine(dir.path).value();
    auto storage = Storage::open(engine, StorageProfile::Default).value();
    for (std::uint32_t n = 1; n <= kFlushed; ++n) {
        auto node = storage->get_node(id_of(n));
        ASSERT_TRUE(node.has_value()) << n << ": " << node.error().to_string();
        ASSERT_EQ(node->properties.at("n"), PropertyValue::integer(n));
        ASSERT_EQ(storage->get_current_version(id_of(n)).value(), 1u);
    }
    EXPECT_GE(Storage::get_meta_u64(storage->catalog(), "next_timestamp").value().value_or(0), kFlushed + 1);
}

}  // namespace
}  // namespace vetchdb::storage

#endif  // VETCH_KV_HAVE_KILN
