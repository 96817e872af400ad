// Thread naming: Linux keeps at most 15 characters of a thread's name.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Names the calling thread, cut to the 15 characters Linux allows.
void set_current_thread_name(std::string_view name);
// The calling thread's name as the OS reports it.
std::string current_thread_name();

}  // namespace base
