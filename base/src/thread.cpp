#include "base/thread.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <thread>

namespace base {

void set_current_thread_name(std::string_view name) {
    char buf[16];
    std::size_t n = name.size() < 15 ? name.size() : 15;
    name.copy(buf, n);
    buf[n] = '\0';
    pthread_setname_np(pthread_self(), buf);
}

std::string current_thread_name() {
    char buf[64] = {};
    if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
    return buf;
}

unsigned allowed_processors() {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace base
