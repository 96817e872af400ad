// Fatal internal faults: a broken in-memory invariant of the engine. These never stand for bad
// input or bad files (those are returned as kiln::Error); they stop the process with a message.
#pragma once

#include <string_view>

#include <fmt/format.h>

namespace kiln {

[[noreturn]] void fatal(std::string_view message);

// Stops the process with "assertion failed: <text>" when `cond` is false.
#define KILN_ASSERT(cond)                                                   \
    do {                                                                    \
        if (!(cond)) [[unlikely]]                                           \
            ::kiln::fatal("assertion failed: " #cond);                      \
    } while (0)

#define KILN_ASSERT_MSG(cond, ...)                                          \
    do {                                                                    \
        if (!(cond)) [[unlikely]]                                           \
            ::kiln::fatal(::fmt::format(__VA_ARGS__));                      \
    } while (0)

}  // namespace kiln
