// Mutation fuzzing of the dump reader: the graph and data files of small dumps (format versions
// 4, 3 and 2, two distances), mutated together, reloaded into memory and with the data file
// mapped. A reload gives an error or an index that can be searched and grown; nothing may crash,
// hang, overread or allocate without bound. An input is one pair of files: a 4-byte
// little-endian length of the graph file, the graph file, then the data file. Shared by the
// short run of the fast suite, the long run of the slow label and the libFuzzer driver.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "base/testing/fuzz_rounds.hpp"
#include "tangle/hnswio.hpp"

namespace tangle::hnswio_fuzz {

namespace fs = std::filesystem;
using base::testing::FuzzBytes;

// One directory per process for the files of the input at hand, removed at exit.
struct Scratch {
    fs::path dir = fs::temp_directory_path() / ("tangle-hnswio-fuzz-" + std::to_string(::getpid()));
    Scratch() { fs::create_directories(dir); }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    static Scratch& get() {
        static Scratch s;
        return s;
    }
};

inline FuzzBytes read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return FuzzBytes(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const fs::path& p, std::span<const std::uint8_t> b) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline FuzzBytes pack(const FuzzBytes& graph, const FuzzBytes& data) {
    FuzzBytes out(4);
    const auto n = static_cast<std::uint32_t>(graph.size());
    std::memcpy(out.data(), &n, 4);
    out.insert(out.end(), graph.begin(), graph.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

template <class D>
FuzzBytes dump_of(int points, std::uint64_t m, int dim) {
    auto index = Hnsw<float, D>::create(m, 100, 16, 24).value();
    index->reseed_level_sampler_for_testing(5);
    for (int i = 0; i < points; ++i) {
        std::vector<float> v(static_cast<std::size_t>(dim));
        for (int k = 0; k < dim; ++k) v[static_cast<std::size_t>(k)] = float((i * 7 + k * 3) % 11);
        EXPECT_TRUE(index->insert(v, static_cast<std::size_t>(i)).has_value());
    }
    const fs::path dir = Scratch::get().dir;
    EXPECT_TRUE(file_dump(*index, dir, "seed").has_value());
    return pack(read_file(dir / "seed.hnsw.graph"), read_file(dir / "seed.hnsw.data"));
}

inline std::vector<FuzzBytes> fuzz_seeds() {
    std::vector<FuzzBytes> out{dump_of<yardage::DistL1>(12, 4, 3), dump_of<yardage::DistL2>(20, 8, 2),
                               dump_of<yardage::DistL2>(1, 4, 2)};
    // The older versions of the second dump: version 3 has no level scale, version 2 also gives
    // each payload's byte length and element count.
    const FuzzBytes& v4 = out[1];
    std::uint32_t glen;
    std::memcpy(&glen, v4.data(), 4);
    const FuzzBytes g(v4.begin() + 4, v4.begin() + 4 + glen), d(v4.begin() + 4 + glen, v4.end());
    FuzzBytes v3(g.begin(), g.begin() + 6);
    v3.insert(v3.end(), g.begin() + 14, g.end());
    v3[0] = 0x71;
    out.push_back(pack(v3, d));
    v3[0] = 0x7F;
    FuzzBytes d2(d.begin(), d.begin() + 12);
    for (std::size_t off = 12; off + 28 <= d.size(); off += 28) {
        d2.insert(d2.end(), d.begin() + static_cast<std::ptrdiff_t>(off), d.begin() + static_cast<std::ptrdiff_t>(off + 12));
        const std::uint64_t bytes = 16, count = 2;  // the count and the two elements
        d2.insert(d2.end(), reinterpret_cast<const std::uint8_t*>(&bytes), reinterpret_cast<const std::uint8_t*>(&bytes) + 8);
        d2.insert(d2.end(), reinterpret_cast<const std::uint8_t*>(&count), reinterpret_cast<const std::uint8_t*>(&count) + 8);
        d2.insert(d2.end(), d.begin() + static_cast<std::ptrdiff_t>(off + 20), d.begin() + static_cast<std::ptrdiff_t>(off + 28));
    }
    out.push_back(pack(v3, d2));
    return out;
}

template <class D>
int reload_and_use(const fs::path& dir, bool mapped) {
    HnswIo io(dir, "in");
    if (mapped) io.set_reload_options(0, true);
    auto r = io.load_hnsw<float, D>();
    if (!r) {
        EXPECT_FALSE(r.error().message.empty());
        return 0;
    }
    const std::uint64_t dim = (*r)->fixed_dimension().value_or(2);
    if (dim > 4096) return 1;  // each point of the files holds that many elements too
    const std::vector<float> probe(static_cast<std::size_t>(std::max<std::uint64_t>(1, dim)), 1.0f);
    (void)(*r)->search(probe, 3, 16);
    (void)(*r)->insert(probe, 1000000);
    (void)(*r)->search(probe, 3, 16);
    return 1;
}

// Returns how many of the four reloads (two distances, in memory and mapped) succeeded.
inline int fuzz_input(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 4) return 0;
    std::uint32_t glen;
    std::memcpy(&glen, bytes.data(), 4);
    const std::size_t g = std::min<std::size_t>(glen, bytes.size() - 4);
    const fs::path dir = Scratch::get().dir;
    write_file(dir / "in.hnsw.graph", bytes.subspan(4, g));
    write_file(dir / "in.hnsw.data", bytes.subspan(4 + g));
    (void)hnswio::load_description(dir / "in.hnsw.graph");
    int reloaded = 0;
    for (const bool mapped : {false, true}) {
        reloaded += reload_and_use<yardage::DistL1>(dir, mapped);
        reloaded += reload_and_use<yardage::DistL2>(dir, mapped);
    }
    return reloaded;
}

// Returns how many inputs reloaded at least once.
inline int run(std::uint64_t seed, int rounds) {
    int reloaded = 0;
    base::testing::fuzz_rounds(seed, rounds, fuzz_seeds(),
                               [&](const FuzzBytes& input) { reloaded += fuzz_input(input) > 0; });
    return reloaded;
}

}  // namespace tangle::hnswio_fuzz
