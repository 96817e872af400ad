// The peer of hnsw_bench: hnswlib behind a small interface, so that only hnsw_peer.cpp is
// compiled with hnswlib's own flags.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace bench {

class Peer {
public:
    enum class Space { L2, InnerProduct };
    // A distance of the caller's over records of a fixed byte size (hnswlib's custom space):
    // dist(a, b, param).
    using DistFn = float (*)(const void*, const void*, const void*);
    // An empty hnswlib index (M, ef_construction, seed as hnswlib takes them).
    static std::unique_ptr<Peer> create(Space space, std::size_t dim, std::size_t max_elements,
                                        std::size_t m, std::size_t ef_construction,
                                        std::uint64_t seed);
    // The same over records of `record_bytes` bytes under `dist` (param passed through).
    static std::unique_ptr<Peer> create_custom(std::size_t record_bytes, DistFn dist,
                                               const void* param, std::size_t max_elements,
                                               std::size_t m, std::size_t ef_construction,
                                               std::uint64_t seed);
    virtual ~Peer() = default;
    virtual void add(const void* v, std::uint64_t id) = 0;  // thread-safe
    virtual void set_ef(std::size_t ef) = 0;
    // Ids of the k nearest, nearest first; with `allow`, only ids it accepts.
    virtual std::vector<std::uint64_t> search(const void* q, std::size_t k,
                                              const std::function<bool(std::uint64_t)>* allow) = 0;
    // The mean number of records in the layer-0 lists of the points added.
    virtual double mean_layer0_list() = 0;
    virtual void save(const std::string& path) = 0;
    // Replaces the index by the one saved at `path`.
    virtual void load(const std::string& path, std::size_t max_elements) = 0;
};

}  // namespace bench
