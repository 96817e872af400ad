// HnswApi: the operations of an index seen without its distance, for holders of indexes of any
// (element type, distance) pair behind one kind of handle. One implementation per pair
// (HnswApiImpl<T, D>) forwards to the typed index; destroying it tears the index down.
//
// Thread safety: that of the index: every operation may be called from several threads at
// once; destruction must be the last call.
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "tangle/hnsw.hpp"
#include "tangle/hnswio.hpp"

namespace tangle {

template <class T>
class HnswApi {
public:
    using Item = std::pair<std::span<const T>, std::uint64_t>;

    virtual ~HnswApi() = default;
    HnswApi() = default;
    HnswApi(const HnswApi&) = delete;
    HnswApi& operator=(const HnswApi&) = delete;

    virtual base::Result<void, HnswError> insert_data(std::span<const T> v,
                                                      std::uint64_t origin_id) = 0;
    virtual base::Result<std::vector<Neighbour>, HnswError> search_neighbours(
        std::span<const T> query, std::uint64_t k, std::uint64_t ef) const = 0;
    virtual base::Result<void, HnswError> parallel_insert_data(std::span<const Item> items) = 0;
    virtual base::Result<std::vector<std::vector<Neighbour>>, HnswError>
    parallel_search_neighbours(std::span<const std::span<const T>> queries, std::uint64_t k,
                               std::uint64_t ef) const = 0;
    // Writes `<dir>/<basename>.hnsw.graph` and `.hnsw.data`; returns the basename used
    // (tangle/hnswio.hpp tells when it differs from the requested one).
    virtual base::Result<std::string, HnswError> file_dump(const std::filesystem::path& dir,
                                                           std::string_view basename) const = 0;
    // The distance's type path, e.g. "yardage::dist::distances::DistL1".
    virtual std::string_view distance_type_path() const = 0;
};

template <class T, class D>
class HnswApiImpl final : public HnswApi<T> {
public:
    using typename HnswApi<T>::Item;
    explicit HnswApiImpl(std::unique_ptr<Hnsw<T, D>> index) : index_(std::move(index)) {}

    base::Result<void, HnswError> insert_data(std::span<const T> v,
                                              std::uint64_t origin_id) override {
        return index_->insert(v, origin_id);
    }
    base::Result<std::vector<Neighbour>, HnswError> search_neighbours(
        std::span<const T> query, std::uint64_t k, std::uint64_t ef) const override {
        return index_->search(query, k, ef);
    }
    base::Result<void, HnswError> parallel_insert_data(std::span<const Item> items) override {
        return index_->parallel_insert(items);
    }
    base::Result<std::vector<std::vector<Neighbour>>, HnswError> parallel_search_neighbours(
        std::span<const std::span<const T>> queries, std::uint64_t k,
        std::uint64_t ef) const override {
        return index_->parallel_search(queries, k, ef);
    }
    base::Result<std::string, HnswError> file_dump(const std::filesystem::path& dir,
                                                   std::string_view basename) const override {
        return tangle::file_dump(*index_, dir, basename);
    }
    std::string_view distance_type_path() const override { return D::type_path(); }

    Hnsw<T, D>& index() { return *index_; }
    const Hnsw<T, D>& index() const { return *index_; }

private:
    std::unique_ptr<Hnsw<T, D>> index_;
};

// Wraps an index in its operations table.
template <class T, class D>
std::unique_ptr<HnswApi<T>> make_hnsw_api(std::unique_ptr<Hnsw<T, D>> index) {
    return std::make_unique<HnswApiImpl<T, D>>(std::move(index));
}

}  // namespace tangle

#include "tangle/instances.hpp"
