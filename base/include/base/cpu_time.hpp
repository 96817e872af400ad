// Processor time of the calling thread: what a test bounds when it checks that work grows
// linearly, unmoved by other processes on a loaded machine.
#pragma once

#include <time.h>

namespace base {

// Seconds of processor time the calling thread has used.
inline double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace base
