// Crash loop: a child process saves the catalogue over and over (alternately adding and
// removing an entry) and is killed with SIGKILL at a random moment, 200 times. After each kill
// the file must decode and hold the catalogue of the last save the child reported finished or of
// the save it had in flight; never a mix, a torn file or nothing.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <random>

#include "index/index_metadata.hpp"

namespace vetchdb::index {
namespace {

namespace fs = std::filesystem;

// The catalogue after save number `step` (-1: before the first).
std::vector<IndexMetadata> state(long step) {
    if (step < 0 || step % 2 == 1) return {};
    std::string property = "p" + std::to_string(step / 2);
    return {IndexMetadata{"L_" + property, "L", property, IndexType::BTree, step, static_cast<std::uint64_t>(step)}};
}

TEST(IndexMetadataCrash, EveryKillLeavesTheLastOrTheInFlightSave) {
    fs::path dir = fs::current_path() / "crash";
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            for (long step = 0;; ++step) {
                auto entries = state(step);
                if (!save_metadata(dir, entries)) ::_exit(2);
                if (::write(fds[1], &step, sizeof step) != sizeof step) ::_exit(3);
            }
        }
        ::close(fds[1]);
        ::usleep(std::uniform_int_distribution<int>(200, 20000)(rng));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own with " << WEXITSTATUS(status);
        long last = -1, step;
        while (::read(fds[0], &step, sizeof step) == sizeof step) last = step;
        ::close(fds[0]);

        std::ifstream in(dir / "metadata.bin", std::ios::binary);
        std::vector<std::uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
        if (last < 0 && bytes.empty() && !fs::exists(dir / "metadata.bin")) continue;  // killed before the first rename
        auto decoded = decode_metadata(bytes);
        ASSERT_TRUE(decoded) << "round " << round << ": " << decoded.error();
        EXPECT_TRUE(*decoded == state(last) || *decoded == state(last + 1)) << "round " << round << " after save " << last;
    }
}

}  // namespace
}  // namespace vetchdb::index
