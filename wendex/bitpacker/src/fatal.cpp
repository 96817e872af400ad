// The bit packer's fatal stop: logs the broken contract, then aborts.
#include "wendex/bitpacker/fatal.hpp"

#include <cstdlib>

#include "base/log.hpp"

namespace wendex::bitpacker {

void fatal(std::string_view message) {
    VLOG_ERROR("wendex::bitpacker", "{}", message);
    std::abort();
}

}  // namespace wendex::bitpacker
