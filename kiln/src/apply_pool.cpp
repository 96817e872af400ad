#include "apply_pool.hpp"

namespace kiln::apply_pool {

base::TaskPool& pool() {
    // Never destroyed: a unit may still be applied while the process exits.
    static base::TaskPool* const made = new base::TaskPool("kiln-apply", kMaxHelpers, kIdleEnd);
    return *made;
}

}  // namespace kiln::apply_pool
