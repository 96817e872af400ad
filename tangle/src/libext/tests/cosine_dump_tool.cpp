// tangle_cosine_dump: writes, in the current directory, the dump "cosine" of an f32 index under
// DistCosine built through the C++ interface (the C interface cannot create one), and
// "cosine_expect.bin": u64 query count, u64 dimension, u64 k, then per query its dimension f32
// elements followed by k (u64 id, f32 distance) hits as this index answers them. The C test
// reloads the dump through load_hnswdump_f32_DistCosine and must get the same answers.
#include <cstdio>
#include <random>
#include <vector>

#include "tangle/api.hpp"

int main() {
    constexpr std::uint64_t kPoints = 2000, kDim = 16, kQueries = 200, kK = 10, kEf = 64;
    std::mt19937 gen(5);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    auto draw = [&] {
        std::vector<float> v(kDim);
        for (float& x : v) x = unit(gen);
        return v;
    };
    auto index = tangle::Hnsw<float, yardage::DistCosine>::create(16, kPoints, 16, kEf);
    if (!index) return 1;
    auto api = tangle::make_hnsw_api(std::move(*index));
    for (std::uint64_t i = 0; i < kPoints; ++i)
        if (!api->insert_data(draw(), 100 + i)) return 1;
    if (!api->file_dump(".", "cosine")) return 1;

    std::FILE* out = std::fopen("cosine_expect.bin", "wb");
    if (out == nullptr) return 1;
    const std::uint64_t header[3] = {kQueries, kDim, kK};
    std::fwrite(header, sizeof header, 1, out);
    for (std::uint64_t q = 0; q < kQueries; ++q) {
        const std::vector<float> query = draw();
        auto hits = api->search_neighbours(query, kK, kEf);
        if (!hits || hits->size() != kK) return 1;
        std::fwrite(query.data(), sizeof(float), kDim, out);
        for (const auto& n : *hits) {
            std::fwrite(&n.data_id, sizeof n.data_id, 1, out);
            std::fwrite(&n.distance, sizeof n.distance, 1, out);
        }
    }
    return std::fclose(out) == 0 ? 0 : 1;
}
