// Fatal internal faults: logged at error level, then the process stops.
#include "fatal.hpp"

#include <cstdlib>

#include "base/log.hpp"

namespace kiln {

void fatal(std::string_view message) {
    VLOG_ERROR("kiln", "fatal internal fault: {}", message);
    std::abort();
}

}  // namespace kiln
