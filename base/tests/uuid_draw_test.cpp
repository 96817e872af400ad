// Ids drawn with Uuid::new_v4 come from per-thread blocks of random bytes: no two threads, and
// no parent and forked child, may hand out the same id.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>
#include <vector>

#include "base/uuid.hpp"

namespace {

using base::Uuid;

std::vector<Uuid> draw(std::size_t n) {
    std::vector<Uuid> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(Uuid::new_v4());
    return out;
}

bool is_v4(const Uuid& id) { return (id.bytes[6] >> 4) == 4 && (id.bytes[8] & 0xC0) == 0x80; }

TEST(UuidDraw, ThreadsDrawDistinctVersionFourIds) {
    constexpr std::size_t kThreads = 6, kEach = 3'000;  // several blocks per thread
    std::vector<std::vector<Uuid>> drawn(kThreads);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { drawn[t] = draw(kEach); });
    for (auto& t : threads) t.join();
    std::set<Uuid> seen;
    for (const auto& ids : drawn)
        for (const Uuid& id : ids) {
            EXPECT_TRUE(is_v4(id)) << id.to_string();
            seen.insert(id);
        }
    EXPECT_EQ(seen.size(), kThreads * kEach);
}

TEST(UuidDraw, AForkedChildDrawsNoneOfTheIdsItsParentDraws) {
    // The parent's block is part used when it forks, so the child inherits unused bytes.
    (void)Uuid::new_v4();
    constexpr std::size_t kEach = 600;
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe_fds[0]);
        for (const Uuid& id : draw(kEach))
            if (::write(pipe_fds[1], id.bytes.data(), 16) != 16) ::_exit(2);
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    const std::vector<Uuid> parent = draw(kEach);
    std::set<Uuid> seen(parent.begin(), parent.end());
    std::size_t from_child = 0;
    std::uint8_t raw[16];
    while (::read(pipe_fds[0], raw, 16) == 16) {
        ++from_child;
        seen.insert(Uuid::from_bytes(raw));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(from_child, kEach);
    EXPECT_EQ(seen.size(), 2 * kEach) << "parent and child drew the same ids";
}

}  // namespace
