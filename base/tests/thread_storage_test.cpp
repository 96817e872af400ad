// A thread's first use of a run-time loaded library's thread-local variables, with no memory
// left for their block: the C library ends the process, ready_thread_storage says false.
#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "base/thread.hpp"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kUnderSanitizer = true;
#else
constexpr bool kUnderSanitizer = false;
#endif

using Touch = int (*)();

Touch load_library() {
    void* library = ::dlopen(BIG_THREAD_LOCALS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) _exit(2);
    return reinterpret_cast<Touch>(::dlsym(library, "big_thread_locals_touch"));
}

// Takes every byte malloc can give under a cap on the address space.
void exhaust_memory() {
    rlimit cap{};
    ::getrlimit(RLIMIT_AS, &cap);
    cap.rlim_cur = 0;
    // Everything mapped so far plus 256 MiB.
    if (FILE* status = std::fopen("/proc/self/statm", "r")) {
        unsigned long pages = 0;
        if (std::fscanf(status, "%lu", &pages) == 1) cap.rlim_cur = pages * ::sysconf(_SC_PAGESIZE) + (256ul << 20);
        std::fclose(status);
    }
    if (cap.rlim_cur == 0 || ::setrlimit(RLIMIT_AS, &cap) != 0) _exit(3);
    void* held = nullptr;
    for (std::size_t bytes = 1 << 20; bytes >= sizeof(void*); bytes /= 2)
        while (void* more = std::malloc(bytes)) {
            *static_cast<void**>(more) = held;
            held = more;
        }
}

// In a child: a thread that waited while memory ran out does `first` and the child exits with
// its answer.
template <class First>
void in_a_thread_after_memory_ran_out(First first) {
    std::atomic<int> go{0};
    std::atomic<int> answer{-1};
    std::thread thread([&] {
        while (go.load() == 0) std::this_thread::yield();
        answer.store(first());
    });
    exhaust_memory();
    go.store(1);
    thread.join();
    _exit(answer.load());
}

TEST(ThreadStorage, FirstUseWithoutMemoryEndsTheProcessUnlessReadiedFirst) {
    if (kUnderSanitizer) GTEST_SKIP() << "an address-space cap leaves a sanitizer no room";
    // The hazard itself: the C library gives up and ends the process.
    EXPECT_EXIT(
        {
            const Touch touch = load_library();
            in_a_thread_after_memory_ran_out([touch] { return touch() == 1 ? 0 : 1; });
        },
        ::testing::ExitedWithCode(127), "cannot allocate memory for thread-local data");
    // Readied first, the thread learns that the memory is not there and goes on.
    EXPECT_EXIT(
        {
            load_library();
            in_a_thread_after_memory_ran_out([] { return base::ready_thread_storage() ? 1 : 0; });
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ThreadStorage, ReadiedStorageIsThere) {
    const Touch touch = load_library();
    std::thread([touch] {
        EXPECT_TRUE(base::ready_thread_storage());
        EXPECT_EQ(touch(), 1);
    }).join();
}

TEST(ThreadStorage, StartThreadRunsTheWork) {
    std::atomic<int> ran{0};
    std::thread thread = base::start_thread([&ran, count = 7] { ran.store(count); });
    thread.join();
    EXPECT_EQ(ran.load(), 7);
}

}  // namespace
