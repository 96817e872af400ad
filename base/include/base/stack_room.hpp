// How much of the calling thread's stack is left, for parsers whose recursion follows the
// nesting of their input: besides their nesting bound they stop where the stack runs short, so
// that deep input on a thread with a small stack (a Python thread may have 128 KiB) is refused
// with the parser's own error instead of overflowing it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace base {

// The frame address below which fewer than `reserve` bytes of this thread's stack remain (the
// stack grows down); 0 when the thread's stack cannot be found, which no frame is below. Reads
// the bounds once per thread.
std::uintptr_t stack_floor(std::size_t reserve) noexcept;

// Whether the caller's frame lies below `floor` (see stack_floor).
[[gnu::always_inline]] inline bool below_stack_floor(std::uintptr_t floor) noexcept {
    return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) < floor;
}

// Room the parsers keep for the work they do at their deepest level and for unwinding.
inline constexpr std::size_t kParserStackReserve = 48 * 1024;

}  // namespace base
