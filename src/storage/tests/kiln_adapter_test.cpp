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
#include <functional>
#include <thread>

#include "kiln/config.hpp"
#include "storage/kv/kiln/kiln_engine.hpp"
#include "storage/storage.hpp"

namespace vetchdb::storage {
namespace {

namespace fs = std::filesystem;

// Removes the whole directory when the test ends. Tests declare it before any engine, so reverse
// destruction order closes the engine first and deletes its files afterwards. A forked child is
// killed or leaves through _exit, so its copy of this destructor does not run and the parent still
// finds the data.
struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp replaces the trailing X characters in place, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/vetch-kiln-adapter-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
};

// Passes no flush interval, so the tests call flush() themselves at the points where they need
// durability. A failed open goes through from_kiln_error, which lets a caller check its
// KvErrorKind.
DbResult<std::shared_ptr<KilnEngine>> open_engine(const fs::path& dir) {
    auto db = kiln::Db::open(kiln::Config().path(dir).flush_every_ms(std::nullopt));
    if (!db) return base::fail(from_kiln_error(db.error()));
    return std::make_shared<KilnEngine>(std::move(*db));
}

// Writes n big-endian into the last four bytes, so ids sort by bytes as their numbers do. For n =
// 10'000 (0x2710), bytes[14] is 0x27 and bytes[15] is 0x10.
Uuid id_of(std::uint32_t n) {
    Uuid id;
    for (int i = 0; i < 4; ++i) id.bytes[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
    return id;
}

// Runs `body` in a forked child and kills it (SIGKILL) `grace_ms` after it calls its `report`
// argument. Fails when the child ends or stays silent for two minutes before reporting. The
// child may fork after earlier tests ran an engine here: kiln starts its own IO threads afresh
// in a forked child.
::testing::AssertionResult kill_child_when_it_reports(const std::function<void(const std::function<void()>&)>& body,
                                                      int grace_ms = 0) {
    int ready[2];
    if (pipe(ready) != 0) return ::testing::AssertionFailure() << "pipe failed";
    pid_t child = fork();
    if (child < 0) return ::testing::AssertionFailure() << "fork failed";
    if (child == 0) {
        close(ready[0]);
        body([&] {
            char byte = 1;
            // _exit skips the exit handlers and stream flushes copied from the parent, which would
            // otherwise run a second time in the child.
            if (write(ready[1], &byte, 1) != 1) _exit(100);
        });
        _exit(101);
    }
    // The parent must drop its own write end. Then a child that dies closes the last writer, poll
    // wakes with a hang-up and read returns 0, instead of the parent waiting out the full two
    // minutes.
    close(ready[1]);
    pollfd wait_for{ready[0], POLLIN, 0};
    // poll returns 1 for data and for a hang-up alike, so the read below decides: one byte is a
    // report, zero bytes is a child that ended early.
    bool reported = poll(&wait_for, 1, 120'000) == 1;
    char byte = 0;
    reported = reported && read(ready[0], &byte, 1) == 1;
    if (reported) usleep(static_cast<useconds_t>(grace_ms) * 1000);
    // A child that has already exited stays a zombie until waitpid, so its pid cannot have passed
    // to another process and the signal cannot hit a stranger.
    kill(child, SIGKILL);
    int status = 0;
    // Reaping the child also ensures that its process is gone, with its open files, before the
    // caller opens the same directory.
    waitpid(child, &status, 0);
    close(ready[0]);
    if (!reported) return ::testing::AssertionFailure() << "the child ended or stayed silent before reporting";
    return ::testing::AssertionSuccess();
}

TEST(KilnAdapter, DefaultMeansTheEnginesOwnTree) {
    TempDir dir;
    auto engine = open_engine(dir.path).value();
    EXPECT_EQ(engine->name(), "kiln");
    ASSERT_TRUE(engine->open_tree("default").value()->insert(as_view("k"), as_view("v")).has_value());
    EXPECT_EQ(engine->open_tree("default").value()->get(as_view("k")).value(), to_bytes("v"));
    // Reads past the adapter, straight from the engine's default tree, to show that the name
    // "default" led there and not to a named tree.
    EXPECT_EQ(engine->db().default_tree().get(kiln::ByteView("k")).value().has_value(), true);
    for (auto& name : engine->db().tree_names()) {
        auto bytes = name.bytes();
        EXPECT_NE(std::string(bytes.begin(), bytes.end()), "default") << "no tree named default is created";
    }
}

TEST(KilnAdapter, EngineErrorsKeepTheirTextAndClass) {
    // Pairs a kiln error with the kind the adapter must give it. collection_not_found stands for
    // an error without a kind of its own, which lands in General.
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
    // Pins the literal text once, since the loop above compares against kiln's own to_string and
    // would follow a change in it.
    EXPECT_EQ(from_kiln_error(kiln::Error::unsupported("x")).to_string(), "Storage error: Unsupported: x");
}

TEST(KilnAdapter, ASecondOpenOfTheDirectoryFailsAtOnceAndSucceedsAfterRelease) {
    TempDir dir;
    auto first = open_engine(dir.path).value();
    auto second = open_engine(dir.path);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kv_kind(), KvErrorKind::Io);
    // Drops the handle that holds the directory; the open below succeeds only if this released the
    // lock.
    first.reset();
    EXPECT_TRUE(open_engine(dir.path).has_value());
}

TEST(KilnAdapter, InternedIdsAreTheSameAfterReopeningTheDirectory) {
    constexpr int kThreads = 8, kNames = 1000;
    TempDir dir;
    // Each thread records what it was handed for every name; all must agree.
    std::vector<std::vector<std::uint32_t>> seen(kThreads, std::vector<std::uint32_t>(kNames));
    std::vector<std::uint32_t> ids(kNames);
    {
        // The inner scope ends storage and engine before the directory is opened again, because a
        // second open fails while the first engine lives.
        auto engine = open_engine(dir.path).value();
        auto storage = Storage::open(engine, StorageProfile::Default).value();
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kNames; ++i) {
                    // 13 shares no factor with 1000, so a thread visits each name exactly once.
                    // The offset t * 97 starts thread 0 at 0, 13, 26 and thread 1 at 97, 110, 123,
                    // so threads race for the same names at different moments.
                    int n = (i * 13 + t * 97) % kNames;
                    auto id = storage->edge_types().intern(storage->catalog(), "type" + std::to_string(n));
                    // A failure here leaves only this thread's lambda. The slot then stays 0,
                    // which the agreement check or the gap check below refuses.
                    ASSERT_TRUE(id.has_value());
                    // Each thread writes its own row of seen, so no lock is needed; the rows are
                    // read after the join.
                    seen[t][n] = *id;
                }
            });
        for (auto& th : threads) th.join();
        ASSERT_TRUE(engine->flush().has_value());
    }
    for (int n = 0; n < kNames; ++n) {
        for (int t = 1; t < kThreads; ++t) ASSERT_EQ(seen[t][n], seen[0][n]) << "two ids for type" << n;
        ids[n] = seen[0][n];
    }
    std::vector<std::uint32_t> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    // Ids start at 1, and a thread that loses the race for a name must not use one up: sorted[0]
    // is 1 and sorted[999] is 1000.
    for (std::uint32_t i = 0; i < kNames; ++i) ASSERT_EQ(sorted[i], i + 1) << "ids 1..1000 without a gap";
    auto engine = open_engine(dir.path).value();
    auto storage = Storage::open(engine, StorageProfile::Default).value();
    for (int n = 0; n < kNames; ++n)
        EXPECT_EQ(storage->edge_types().intern(storage->catalog(), "type" + std::to_string(n)).value(), ids[n]);
    // The next free id was kept as well: a new name continues after 1000 and does not reuse an id.
    EXPECT_EQ(storage->edge_types().intern(storage->catalog(), "new").value(), 1001u);
}

// A child process commits node versions, flushes, reports, and keeps writing until it is
// killed; everything written before the reported flush must be there after a reopen.
TEST(KilnAdapter, FlushedVersionCommitsSurviveAKilledWriter) {
    constexpr std::uint32_t kFlushed = 10'000;
    TempDir dir;
    ASSERT_TRUE(kill_child_when_it_reports([&](const std::function<void()>& report) {
        auto engine = open_engine(dir.path);
        // The child signals failure by ending without a report. A gtest assertion here would
        // record its failure in the child's memory, where the parent cannot see it.
        if (!engine) _exit(2);
        auto storage = Storage::open(*engine, StorageProfile::Default);
        if (!storage) _exit(3);
        // Commits version 1 of node n with n as its timestamp too, so the highest flushed
        // timestamp equals kFlushed.
        auto commit = [&](std::uint32_t n) {
            Node node{id_of(n), "Item", {{"n", PropertyValue::integer(n)}}, NodeKind::Individual};
            VersionedNode v{node.id, 1, n, node, std::nullopt, n, std::nullopt};
            return (*storage)->commit_node_version(node, v, std::nullopt).has_value();
        };
        for (std::uint32_t n = 1; n <= kFlushed; ++n)
            if (!commit(n)) _exit(4);
        if (!(*engine)->flush()) _exit(5);
        report();
        // Results are ignored, as nothing written after the report has to survive. The loop only
        // makes it likely that the kill lands in the middle of writing.
        for (std::uint32_t n = kFlushed + 1;; ++n) commit(n);  // until killed, 20 ms later
    }, 20));

    auto engine = open_engine(dir.path).value();
    auto storage = Storage::open(engine, StorageProfile::Default).value();
    for (std::uint32_t n = 1; n <= kFlushed; ++n) {
        auto node = storage->get_node(id_of(n));
        ASSERT_TRUE(node.has_value()) << n << ": " << node.error().to_string();
        ASSERT_EQ(node->properties.at("n"), PropertyValue::integer(n));
        ASSERT_EQ(storage->get_current_version(id_of(n)).value(), 1u);
    }
    // The last flushed commit has timestamp 10'000, so the clock must be at least 10'001. It may
    // be higher, because later commits can have reached the disk before the kill.
    EXPECT_GE(Storage::get_meta_u64(storage->catalog(), "next_timestamp").value().value_or(0), kFlushed + 1);
}

// Forwards to the engine, except that the adjacency tree's batches call `after_batch`.
class BatchWatchingEngine final : public KvEngine {
public:
    BatchWatchingEngine(KvEngineHandle inner, std::function<void()> after_batch)
        : inner_(std::move(inner)), after_batch_(std::move(after_batch)) {}

    std::string_view name() const override { return inner_->name(); }
    DbResult<KvTreeHandle> open_tree(std::string_view name) override {
        auto tree = TRY(inner_->open_tree(name));
        // Every other tree is returned unwrapped, so batches on "edges" do not set off the
        // callback.
        if (name != "adjacency") return tree;
        return KvTreeHandle(std::make_shared<Tree>(std::move(tree), after_batch_));
    }
    // Goes straight to the inner engine, so adjacency writes made through a transaction do not
    // call after_batch; only apply_batch on the wrapped tree does.
    DbResult<void> transaction(std::vector<KvTreeWrites>&& trees) override { return inner_->transaction(std::move(trees)); }
    DbResult<void> flush() override { return inner_->flush(); }

private:
    class Tree final : public KvTree {
    public:
        Tree(KvTreeHandle inner, std::function<void()> after) : inner_(std::move(inner)), after_(std::move(after)) {}
        DbResult<std::optional<Bytes>> get(ByteView k) override { return inner_->get(k); }
        DbResult<void> insert(ByteView k, ByteView v) override { return inner_->insert(k, v); }
        DbResult<void> remove(ByteView k) override { return inner_->remove(k); }
        DbResult<bool> contains_key(ByteView k) override { return inner_->contains_key(k); }
        std::unique_ptr<KvIter> iter() override { return inner_->iter(); }
        std::unique_ptr<KvIter> scan_prefix(ByteView p) override { return inner_->scan_prefix(p); }
        std::unique_ptr<KvIter> range(ByteView s) override { return inner_->range(s); }
        DbResult<void> apply_batch(std::vector<KvWrite> writes) override {
            // TRY returns early on an error, so the callback runs only after a batch the engine
            // accepted.
            TRY(inner_->apply_batch(std::move(writes)));
            after_();
            return {};
        }
        DbResult<void> update(ByteView k, const UpdateFn& fn) override { return inner_->update(k, fn); }
        DbResult<void> clear() override { return inner_->clear(); }

    private:
        KvTreeHandle inner_;
        std::function<void()> after_;
    };

    KvEngineHandle inner_;
    std::function<void()> after_batch_;
};

// A child process stores 12,000 edges (three rebuild batches) and a stale adjacency key, starts
// a rebuild, and is killed after its first batch is durable. The next open finds the rebuild
// unfinished, finishes it, and the adjacency equals the edges.
TEST(KilnAdapter, AnAdjacencyRebuildCutShortByACrashIsFinishedAtTheNextOpen) {
    constexpr std::uint32_t kEdges = 12'000;
    TempDir dir;
    ASSERT_TRUE(kill_child_when_it_reports([&](const std::function<void()>& report) {
        auto kiln = open_engine(dir.path);
        if (!kiln) _exit(2);
        // Keeps the real engine in reach of the callback, which flushes it so that the first batch
        // is on disk before the parent hears the report.
        KvEngineHandle engine = std::make_shared<BatchWatchingEngine>(*kiln, [&] {
            if (!(*kiln)->flush()) _exit(3);
            report();
            // pause returns after a handled signal, hence the loop. The callback must not return,
            // or the rebuild would go on to its next batch.
            for (;;) pause();  // killed here, in the middle of the rebuild
        });
        auto storage = Storage::open(engine, StorageProfile::Default);
        if (!storage) _exit(5);
        std::vector<KvWrite> edges;
        for (std::uint32_t n = 0; n < kEdges; ++n) {
            // Edge ids start at 1'000'000, away from the node ids 0 to 99. Sources cycle through n
            // % 100, so each of the 100 nodes has 120 outgoing edges.
            Edge e{id_of(1'000'000 + n), id_of(n % 100), id_of((n * 7) % 100), n % 2 ? "a" : "b", {}};
            edges.push_back({edge_key(e.id), e.to_msgpack().value()});
        }
        if (!(*storage)->edges().apply_batch(std::move(edges))) _exit(6);
        Bytes stale = adjacency_key(Direction::Outgoing, id_of(1), 9, id_of(2), id_of(3));
        // A single insert does not pass through apply_batch, so the child is not stopped here,
        // before the rebuild.
        if (!(*storage)->adjacency().insert(stale, Bytes{})) _exit(7);
        // Edges and the stale key must be durable before the rebuild starts, so that the crash can
        // only cut the rebuild itself.
        if (!(*kiln)->flush()) _exit(8);
        (void)(*storage)->rebuild_adjacency_from_edges();
    }));

    auto engine = open_engine(dir.path).value();
    auto storage = Storage::open(engine, StorageProfile::Default).value();
    ASSERT_TRUE(storage->adjacency_rebuild_pending().value());
    auto partial = collect(*storage->adjacency().iter()).value();
    EXPECT_GT(partial.size(), 0u);
    // A full tree has two keys for each edge, 24'000 in all; fewer shows that the kill came before
    // the last batch.
    EXPECT_LT(partial.size(), 2 * kEdges) << "the crash left a partly written tree";
    auto loaded = storage->load_adjacency().value();
    EXPECT_TRUE(loaded.rebuilt);
    EXPECT_FALSE(storage->adjacency_rebuild_pending().value());
    auto keys = collect(*storage->adjacency().iter()).value();
    // A surviving stale key would make this 24'001.
    EXPECT_EQ(keys.size(), 2 * kEdges) << "both keys of every edge, and no stale key";
    std::size_t listed = 0;
    for (auto& [node, list] : loaded.outgoing) listed += list.size();
    EXPECT_EQ(listed, kEdges);
    auto edges = storage->get_all_edges().value();
    // The counts above would also hold if edges were filed under the wrong nodes, so each edge is
    // looked up under its own source and target.
    for (auto& edge : edges) {
        auto& out = loaded.outgoing.at(edge.source);
        auto& in = loaded.incoming.at(edge.target);
        ASSERT_NE(std::find(out.begin(), out.end(), edge.id), out.end());
        ASSERT_NE(std::find(in.begin(), in.end(), edge.id), in.end());
    }
    // A later open loads the finished tree instead of rebuilding.
    auto again = storage->load_adjacency().value();
    EXPECT_FALSE(again.rebuilt);
    EXPECT_EQ(again.outgoing.size(), loaded.outgoing.size());
}

}  // namespace
}  // namespace vetchdb::storage

#endif  // VETCH_KV_HAVE_KILN
