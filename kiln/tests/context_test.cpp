// Opening a database below its trees: the context with its flusher makes writes durable
// without explicit flushes, stops promptly, locks the directory and cleans up temporary ones.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "flusher.hpp"
#include "test_util.hpp"

namespace kiln {
namespace {

using testing::ScratchDir;

TEST(ContextTest, FlusherMakesWritesDurableWithinAPeriod) {
    ScratchDir dir;
    Config config;
    config.path(dir.path()).segment_size(4096).flush_every_ms(50);
    auto ctx = Context::open(config);
    ASSERT_TRUE(ctx.has_value()) << ctx.error().to_string();
    ASSERT_NE((*ctx)->flusher(), nullptr);
    PageCache& pc = (*ctx)->pagecache();
    Lsn written;
    {
        EpochGuard guard;
        auto [pid, view] = *pc.allocate(Update{TreeNode{}}, guard);
        auto r = pc.link(pid, view, Link{Link::Set{IVec("k"), IVec("v")}}, guard);
        ASSERT_TRUE(r.has_value() && r->ok);
        written = r->view.read->cache_infos.back().lsn;
    }
    // Nobody flushes but the flusher: the write becomes stable within a period or two. The
    // deadline only stops a hang, so a busy machine's slow periods cannot fail the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (pc.log().iobufs().stable_lsn() < written && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(pc.log().iobufs().stable_lsn(), written);
    EXPECT_EQ((*ctx)->flusher()->state(), Flusher::State::Running);

    // A second open fails at once while this one holds the directory.
    auto second = Context::open(config);
    ASSERT_FALSE(second.has_value());
    EXPECT_NE(second.error().to_string().find("could not acquire lock on"), std::string::npos);

    // Closing wakes the flusher out of its period rather than waiting it out.
    const std::uint64_t slept_through = flusher_testing::stops_slept_through();
    ctx->reset();
    EXPECT_EQ(flusher_testing::stops_slept_through(), slept_through);
    // Closed: the directory can be opened again and holds the page.
    auto again = Context::open(config);
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
    EpochGuard guard;
    auto view = (*again)->pagecache().get(2, guard);
    ASSERT_TRUE(view.has_value() && view->has_value());
    EXPECT_EQ((*view)->as_node().key_count(), 1u);
}

TEST(ContextTest, NoFlusherWithoutAPeriodAndCloseStillPersists) {
    ScratchDir dir;
    Config config;
    config.path(dir.path()).segment_size(4096).flush_every_ms(std::nullopt);
    {
        auto ctx = *Context::open(config);
        EXPECT_EQ(ctx->flusher(), nullptr);
        EpochGuard guard;
        ASSERT_TRUE(ctx->pagecache().allocate(Update{TreeNode{}}, guard).has_value());
    }
    auto ctx = *Context::open(config);
    EXPECT_EQ(ctx->pagecache().next_fresh_pid(), 3u);
}

TEST(ContextTest, TemporaryDatabaseIsRemovedWhenReleased) {
    std::filesystem::path dir;
    {
        Config config;
        config.temporary(true).segment_size(4096).flush_every_ms(20);
        auto ctx = *Context::open(config);
        dir = ctx->config()->get_path();
        EXPECT_TRUE(std::filesystem::exists(dir / "db"));
        EpochGuard guard;
        ASSERT_TRUE(ctx->pagecache().allocate(Update{TreeNode{}}, guard).has_value());
    }
    EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace kiln
