// The (element type, distance) pairs for which the index exists, compiled once in tangle
// (tangle/src/api/instances_<type>.cpp). Other translation units use these instances and
// instantiate nothing themselves.
#pragma once

#include "tangle/api.hpp"

// Each list applies a caller-supplied macro X to its (element type, distance) pairs, so
// declarations and any other per-pair code can be generated from one table. Nothing separates the
// entries, so X must end its own statements. A distance type written with a top-level comma would
// split into two macro arguments.
#define TANGLE_FOR_EACH_PAIR_F32(X) \
    X(float, yardage::DistL1) \
    X(float, yardage::DistL2) \
    X(float, yardage::DistDot) \
    X(float, yardage::DistJeffreys) \
    X(float, yardage::DistHellinger) \
    X(float, yardage::DistJensenShannon) \
    X(float, yardage::DistCosine) \
    X(float, yardage::DistCFFI<float>)

#define TANGLE_FOR_EACH_PAIR_I32(X) \
    X(std::int32_t, yardage::DistL1) \
    X(std::int32_t, yardage::DistL2) \
    X(std::int32_t, yardage::DistHamming) \
    X(std::int32_t, yardage::DistCFFI<std::int32_t>)

// The only list with DistLevenshtein.
#define TANGLE_FOR_EACH_PAIR_U16(X) \
    X(std::uint16_t, yardage::DistL1) \
    X(std::uint16_t, yardage::DistL2) \
    X(std::uint16_t, yardage::DistHamming) \
    X(std::uint16_t, yardage::DistJaccard) \
    X(std::uint16_t, yardage::DistLevenshtein) \
    X(std::uint16_t, yardage::DistCFFI<std::uint16_t>)

#define TANGLE_FOR_EACH_PAIR_U32(X) \
    X(std::uint32_t, yardage::DistL1) \
    X(std::uint32_t, yardage::DistL2) \
    X(std::uint32_t, yardage::DistHamming) \
    X(std::uint32_t, yardage::DistJaccard) \
    X(std::uint32_t, yardage::DistCFFI<std::uint32_t>)

#define TANGLE_FOR_EACH_PAIR_U8(X) \
    X(std::uint8_t, yardage::DistL1) \
    X(std::uint8_t, yardage::DistL2) \
    X(std::uint8_t, yardage::DistHamming) \
    X(std::uint8_t, yardage::DistJaccard) \
    X(std::uint8_t, yardage::DistCFFI<std::uint8_t>)

// Suppresses implicit instantiation of both class templates for one pair; the link then needs an
// explicit instantiation of each somewhere in the program. The names are fully qualified because
// the macro expands at global scope.
#define TANGLE_DECLARE_EXTERN_PAIR(T, D) \
    extern template class tangle::Hnsw<T, D>; \
    extern template class tangle::HnswApiImpl<T, D>;

#ifndef TANGLE_INSTANTIATING
// The point store depends on the element type alone, so it stays out of the pair macro, which
// would repeat it for each distance.
extern template class tangle::PointIndexation<float>;
extern template class tangle::PointIndexation<std::int32_t>;
extern template class tangle::PointIndexation<std::uint16_t>;
extern template class tangle::PointIndexation<std::uint32_t>;
extern template class tangle::PointIndexation<std::uint8_t>;
// Eight pairs with two declarations each: this line expands to 16 extern templates.
TANGLE_FOR_EACH_PAIR_F32(TANGLE_DECLARE_EXTERN_PAIR)
TANGLE_FOR_EACH_PAIR_I32(TANGLE_DECLARE_EXTERN_PAIR)
TANGLE_FOR_EACH_PAIR_U16(TANGLE_DECLARE_EXTERN_PAIR)
TANGLE_FOR_EACH_PAIR_U32(TANGLE_DECLARE_EXTERN_PAIR)
TANGLE_FOR_EACH_PAIR_U8(TANGLE_DECLARE_EXTERN_PAIR)
#endif
