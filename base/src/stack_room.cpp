#include "base/stack_room.hpp"

#include <pthread.h>

namespace base {

namespace {

// The lowest address of this thread's stack, 0 when unknown.
std::uintptr_t find_stack_low() noexcept {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
    void* low = nullptr;
    std::size_t size = 0;
    const int got = pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    return got == 0 ? reinterpret_cast<std::uintptr_t>(low) : 0;
}

}  // namespace

std::uintptr_t stack_floor(std::size_t reserve) noexcept {
    // Found on first use per thread (for the main thread the call reads /proc/self/maps).
    thread_local const std::uintptr_t low = find_stack_low();
    return low == 0 ? 0 : low + reserve;
}

}  // namespace base
