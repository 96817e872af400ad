// Death tests of program faults: faults are logged before the process stops, and the log is
// silent by default, so a death test first routes error records to stderr.
#pragma once

#include <cstdio>
#include <memory>

#include "base/log.hpp"

namespace wendex::testing {

inline void route_fault_log_to_stderr() {
    base::log::set_sink(std::make_shared<const base::log::Sink>([](const base::log::Record& r) {
                            std::fprintf(stderr, "%.*s\n", static_cast<int>(r.message.size()),
                                         r.message.data());
                        }),
                        base::log::Level::Error);
}

}  // namespace wendex::testing
