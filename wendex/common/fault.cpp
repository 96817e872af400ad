// Program-fault reporting: log, then abort.
#include "wendex/common/fault.hpp"

#include <cstdlib>

#include "base/log.hpp"

namespace wendex {

void fault(std::string_view message) {
    VLOG_ERROR("wendex::fault", "{}", message);
    std::abort();
}

}  // namespace wendex
