// The per-thread work counts of the layer searches (tangle::SearchCounts).
#include "tangle/hnsw.hpp"

namespace tangle {

SearchCounts& thread_search_counts() {
    // Trivially destructible: nothing is registered at thread exit (the Python module may be
    // unloaded before its threads end).
    static thread_local SearchCounts counts;
    return counts;
}

}  // namespace tangle
