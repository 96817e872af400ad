// The flusher: a failed periodic fsync becomes the engine-wide error, so no later write or
// flush can report success over bytes the kernel may have dropped.
#include <gtest/gtest.h>

#include <thread>

#include "base/log.hpp"
#include "db_harness.hpp"
#include "flusher.hpp"
#include "tree.hpp"

namespace kiln {
namespace {

using namespace kiln::testing;

TEST(FlusherTest, FailedPeriodicSyncFailsEveryLaterWriteAndFlush) {
    ScratchDir dir;
    Db db = open_db(db_config(dir.path(), 4096, 20));
    const Tree& t = db.default_tree();
    ASSERT_TRUE(t.insert("before", "1").has_value());
    ASSERT_TRUE(db.flush().has_value());

    base::log::CaptureSink capture(base::log::Level::Error);
    flusher_testing::fail_next_sync(Error::io_custom(IoErrorKind::Other, "injected fsync failure"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!db.config()->global_error->is_set() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(db.config()->global_error->is_set());
    EXPECT_TRUE(capture.contains(base::log::Level::Error,
                                 "failed to fsync from periodic flush thread: IO error: injected fsync failure"));

    auto write = t.insert("after", "2");
    ASSERT_FALSE(write.has_value());
    EXPECT_NE(write.error().to_string().find("injected fsync failure"), std::string::npos);
    auto flushed = db.flush();
    ASSERT_FALSE(flushed.has_value());
    EXPECT_NE(flushed.error().to_string().find("injected fsync failure"), std::string::npos);
    Batch b;
    b.insert("batched", "3");
    EXPECT_FALSE(t.apply_batch(b).has_value());
}

}  // namespace
}  // namespace kiln
