// Thread naming: Linux keeps at most 15 characters of a thread's name.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Names the calling thread, cut to the 15 characters Linux allows.
void set_current_thread_name(std::string_view name);
// The calling thread's name as the OS reports it.
std::string current_thread_name();

// The processors this process may run on: its affinity mask (taskset, a container's limit),
// not the machine's; the hardware's count when the mask cannot be read. At least 1.
unsigned allowed_processors();

}  // namespace base
