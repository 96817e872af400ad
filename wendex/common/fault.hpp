// Program faults of the full-text engine: a broken in-memory invariant (a range outside a byte
// view, a writer used after it was terminated, ...) stops the process with a message. Damaged
// input never reaches these: readers of file data check lengths and offsets first and return
// errors instead.
#pragma once

#include <string_view>

namespace wendex {

// Logs `message` at error level (target "wendex::fault") and aborts. Never returns.
[[noreturn]] void fault(std::string_view message);

}  // namespace wendex
