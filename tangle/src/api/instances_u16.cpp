// Compiles the index once for every distance over u16 vectors.
#define TANGLE_INSTANTIATING 1
#include "hnsw/hnsw_impl.hpp"
#include "tangle/api.hpp"

template class tangle::PointIndexation<std::uint16_t>;

#define TANGLE_INSTANTIATE_PAIR(T, D) \
    template class tangle::Hnsw<T, D>; \
    template class tangle::HnswApiImpl<T, D>;

TANGLE_FOR_EACH_PAIR_U16(TANGLE_INSTANTIATE_PAIR)
