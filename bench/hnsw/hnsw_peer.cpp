// hnswlib 0.8.0 behind bench::Peer (compiled with -O3 -march=native, as pip builds it).
#include "hnsw_peer.hpp"

#include <hnswlib/hnswlib.h>

namespace bench {
namespace {

// Adapts the caller's predicate to hnswlib's filter interface. It only borrows the function, so
// the pointer must stay valid for the whole search.
struct Filter final : hnswlib::BaseFilterFunctor {
    const std::function<bool(std::uint64_t)>* allow;
    bool operator()(hnswlib::labeltype id) override { return (*allow)(id); }
};

// Describes opaque records to hnswlib by their size and distance function. `param` is borrowed and
// must outlive every index built on this space.
struct CustomSpace final : hnswlib::SpaceInterface<float> {
    std::size_t bytes;
    Peer::DistFn dist;
    const void* param;
    CustomSpace(std::size_t b, Peer::DistFn d, const void* p) : bytes(b), dist(d), param(p) {}
    std::size_t get_data_size() override { return bytes; }
    hnswlib::DISTFUNC<float> get_dist_func() override { return dist; }
    void* get_dist_func_param() override { return const_cast<void*>(param); }
};

class HnswlibPeer final : public Peer {
public:
    HnswlibPeer(std::unique_ptr<hnswlib::SpaceInterface<float>> space, std::size_t max_elements,
                std::size_t m, std::size_t efc, std::uint64_t seed)
        : space_(std::move(space)) {
        index_ = std::make_unique<hnswlib::HierarchicalNSW<float>>(space_.get(), max_elements, m,
                                                                    efc, seed);
    }
    void add(const void* v, std::uint64_t id) override { index_->addPoint(v, id); }
    void set_ef(std::size_t ef) override { index_->setEf(ef); }
    std::vector<std::uint64_t> search(const void* q, std::size_t k,
                                      const std::function<bool(std::uint64_t)>* allow) override {
        Filter f;
        f.allow = allow;
        // With a null `allow`, hnswlib gets no filter at all, so the null pointer stored in `f` is
        // never called.
        auto pq = index_->searchKnn(q, k, allow != nullptr ? &f : nullptr);
        std::vector<std::uint64_t> out(pq.size());
        // The queue gives up its farthest hit first, so filling from the back leaves the nearest
        // at index 0: distances 0.9, 0.4, 0.1 go to slots 2, 1, 0. Fewer than k hits simply give a
        // shorter vector.
        for (std::size_t i = pq.size(); i-- > 0;) {
            out[i] = pq.top().second;
            pq.pop();
        }
        return out;
    }
    double mean_layer0_list() override {
        const std::size_t n = index_->cur_element_count;
        if (n == 0) return 0.0;
        double records = 0.0;
        // Internal ids run densely from 0 in insertion order, so they can be counted through
        // without the caller's labels.
        for (std::size_t i = 0; i < n; ++i)
            records += index_->getListCount(index_->get_linklist0(static_cast<hnswlib::tableint>(i)));
        return records / static_cast<double>(n);
    }
    void save(const std::string& path) override { index_->saveIndex(path); }
    void load(const std::string& path, std::size_t max_elements) override {
        // The new index is complete before the old one is released, so a load that throws keeps
        // the old one. The file doesn't hold ef; call set_ef again after loading.
        index_ = std::make_unique<hnswlib::HierarchicalNSW<float>>(space_.get(), path, false,
                                                                    max_elements);
    }

private:
    // Declared before `index_` so that it is destroyed after it: the index keeps a pointer to the
    // distance parameter, which L2Space and InnerProductSpace store inside themselves.
    std::unique_ptr<hnswlib::SpaceInterface<float>> space_;
    std::unique_ptr<hnswlib::HierarchicalNSW<float>> index_;
};

}  // namespace

std::unique_ptr<Peer> Peer::create(Space space, std::size_t dim, std::size_t max_elements,
                                   std::size_t m, std::size_t ef_construction,
                                   std::uint64_t seed) {
    std::unique_ptr<hnswlib::SpaceInterface<float>> s;
    if (space == Space::L2) s = std::make_unique<hnswlib::L2Space>(dim);
    else s = std::make_unique<hnswlib::InnerProductSpace>(dim);
    return std::make_unique<HnswlibPeer>(std::move(s), max_elements, m, ef_construction, seed);
}

std::unique_ptr<Peer> Peer::create_custom(std::size_t record_bytes, DistFn dist,
                                          const void* param, std::size_t max_elements,
                                          std::size_t m, std::size_t ef_construction,
                                          std::uint64_t seed) {
    return std::make_unique<HnswlibPeer>(std::make_unique<CustomSpace>(record_bytes, dist, param),
                                         max_elements, m, ef_construction, seed);
}

}  // namespace bench
