// Process memory facts used to cap the cache budget.
#pragma once

#include <cstdint>
#include <optional>

namespace kiln::sys_limits {

// The smaller of the soft address-space limit (0 meaning none) and the physical memory size;
// whichever is known when only one is; nothing when neither is.
std::optional<std::uint64_t> memory_limit();

}  // namespace kiln::sys_limits
