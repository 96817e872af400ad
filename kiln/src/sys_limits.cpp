// Memory cap from the address-space limit and the physical memory.
#include "sys_limits.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

namespace kiln::sys_limits {

std::optional<std::uint64_t> memory_limit() {
    std::optional<std::uint64_t> as_limit;
    struct rlimit rl {};
    // An unlimited RLIMIT_AS still counts as known: RLIM_INFINITY is the largest rlim_t, so the
    // min below then picks the physical size.
    if (::getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != 0) as_limit = rl.rlim_cur;
    std::optional<std::uint64_t> physical;
    long pages = ::sysconf(_SC_PHYS_PAGES);
    long page_size = ::sysconf(_SC_PAGESIZE);
    // sysconf returns -1 on failure, which the unsigned casts would turn into a huge size, so both
    // values must be positive first.
    if (pages > 0 && page_size > 0)
        physical = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
    if (as_limit && physical) return std::min(*as_limit, *physical);
    if (as_limit) return as_limit;
    return physical;
}

}  // namespace kiln::sys_limits
