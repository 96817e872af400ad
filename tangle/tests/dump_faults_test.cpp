// Dumps and reloads under the conditions that used to break them: insertions racing dumps, a
// write failing part-way, the level scale of old and new dumps, vectors of mixed lengths,
// mappings that outlive their reload handle, unknown dump modes, exhausted dump names, and
// paths that are symbolic links, pipes or directories.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "../tools/clustered_data.hpp"
#include "tangle/api.hpp"
#include "tangle/datamap.hpp"
#include "tangle/hnswio.hpp"

namespace tangle {
namespace {

namespace fs = std::filesystem;
using yardage::DistL2;
using yardage::DistLevenshtein;
using Bytes = std::vector<unsigned char>;

class DumpDir {
public:
    DumpDir() {
        path_ = fs::temp_directory_path() / fmt::format("tangle-dumpfaults-{}-{}", ::getpid(), counter_++);
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~DumpDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }
    fs::path graph(const std::string& b) const { return path_ / (b + ".hnsw.graph"); }
    fs::path data(const std::string& b) const { return path_ / (b + ".hnsw.data"); }

private:
    static inline int counter_ = 0;
    fs::path path_;
};

Bytes read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}
void write_file(const fs::path& p, const Bytes& b) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

std::unique_ptr<Hnsw<float, DistL2>> l2_index(std::size_t n, std::uint64_t seed) {
    const auto data = testdata::make_clustered(n, 0, 8, 10, seed);
    auto index = std::move(*Hnsw<float, DistL2>::create(16, n, 16, 48));
    index->reseed_level_sampler_for_testing(seed);
    for (std::size_t i = 0; i < n; ++i) EXPECT_TRUE(index->insert(data.points[i], i).has_value());
    return index;
}

std::vector<std::uint64_t> ids(const std::vector<Neighbour>& hits) {
    std::vector<std::uint64_t> out;
    for (const auto& h : hits) out.push_back(h.data_id);
    return out;
}

// Chi-square statistic of `draws` levels against the law P(level = l) = M^-l (1 - 1/M), with
// levels of 3 and more in one bin (3 degrees of freedom; p = 0.01 at 11.34).
double level_chi_square(LevelSampler& sampler, std::uint64_t m, int draws) {
    double count[4] = {};
    for (int i = 0; i < draws; ++i) count[std::min<std::uint64_t>(sampler.draw_level(), 3)]++;
    const double q = 1.0 / static_cast<double>(m);
    const double p[4] = {1 - q, q * (1 - q), q * q * (1 - q), q * q * q};
    double chi = 0;
    for (int l = 0; l < 4; ++l) {
        const double e = p[l] * draws;
        chi += (count[l] - e) * (count[l] - e) / e;
    }
    return chi;
}

TEST(DumpLevelScale, ReloadDrawsLevelsByTheLawOfAFreshIndexNewAndOldDumps) {
    DumpDir dir;
    auto index = l2_index(200, 3);
    ASSERT_TRUE(file_dump(*index, dir.path(), "new").has_value());
    // The multiplier 1.0 is stored (bytes 6 to 13 of the graph file).
    Bytes g = read_file(dir.graph("new"));
    double stored = 0;
    std::memcpy(&stored, g.data() + 6, 8);
    EXPECT_EQ(stored, 1.0);
    // A dump written before the change holds the sampler's scale 1 / ln M itself.
    const double old_scale = 1.0 / std::log(16.0);
    std::memcpy(g.data() + 6, &old_scale, 8);
    write_file(dir.graph("old"), g);
    fs::copy_file(dir.data("new"), dir.data("old"));
    for (const char* name : {"new", "old"}) {
        SCOPED_TRACE(name);
        auto back = HnswIo(dir.path(), name).load_hnsw<float, DistL2>();
        ASSERT_TRUE(back.has_value()) << back.error().message;
        (*back)->reseed_level_sampler_for_testing(11);
        auto& sampler = const_cast<LevelSampler&>((*back)->point_indexation().level_sampler());
        EXPECT_DOUBLE_EQ(sampler.scale(), old_scale);
        EXPECT_LT(level_chi_square(sampler, 16, 100000), 11.34);
    }
    // The squared scale old dumps used to reload with fails the same test.
    LevelSampler squared = LevelSampler::with_scale(16, old_scale * old_scale);
    squared.reseed_for_testing(11);
    EXPECT_GT(level_chi_square(squared, 16, 100000), 11.34);
}

TEST(DumpReload, OtherDumpModesAreRefused) {
    DumpDir dir;
    auto index = l2_index(50, 4);
    ASSERT_TRUE(file_dump(*index, dir.path(), "m").has_value());
    Bytes g = read_file(dir.graph("m"));
    g[4] = 0;  // dumpmode
    write_file(dir.graph("m"), g);
    auto back = HnswIo(dir.path(), "m").load_hnsw<float, DistL2>();
    ASSERT_FALSE(back.has_value());
    EXPECT_EQ(back.error().message,
              "dump mode 0 cannot be reloaded: only mode 1 (full neighbour entries) can");
}

TEST(DumpWriter, NameSearchOfAReloadedIndexIsBounded) {
    DumpDir dir;
    auto index = l2_index(20, 5);
    ASSERT_TRUE(file_dump(*index, dir.path(), "same").has_value());
    auto back = HnswIo(dir.path(), "same").load_hnsw<float, DistL2>();
    ASSERT_TRUE(back.has_value());
    for (int n = 0; n < 10000; ++n) std::ofstream(dir.data(fmt::format("same-{}", n)));
    auto r = file_dump(**back, dir.path(), "same");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "could not find a free dump name for \"same\": 100 names tried");
}

// A dump through symbolic links writes the files the last links name and keeps the links (no
// temporary file left beside them); an existing file that is no regular file is written in place,
// never replaced by one; a pipe without a reader and a directory are refused, not waited on.
TEST(DumpWriter, LinksAreFollowedAndSpecialFilesAreWrittenInPlace) {
    DumpDir plain, dir;
    auto index = l2_index(40, 11);
    ASSERT_TRUE(file_dump(*index, plain.path(), "x").has_value());
    const Bytes graph = read_file(plain.graph("x")), data = read_file(plain.data("x"));
    const fs::path real = dir.path() / "real";
    fs::create_directory(real);
    // Each basename's two files are links to real/<basename>.<graph|data>: one relative link to
    // an old file, a chain of two links, and an absolute link to a file not there yet.
    enum Shape { kOne, kChain, kDangling };
    for (const auto& [name, shape] : {std::pair{"one", kOne}, {"chain", kChain}, {"dangling", kDangling}}) {
        SCOPED_TRACE(name);
        for (const char* kind : {"graph", "data"}) {
            const std::string file = fmt::format("{}.{}", name, kind);
            const fs::path link = dir.path() / fmt::format("{}.hnsw.{}", name, kind);
            if (shape != kDangling) write_file(real / file, Bytes{1, 2, 3});
            if (shape == kOne) fs::create_symlink(fs::path("real") / file, link);
            if (shape == kChain) {
                fs::create_symlink(fs::path("real") / file, dir.path() / (file + ".link"));
                fs::create_symlink(file + ".link", link);
            }
            if (shape == kDangling) fs::create_symlink(real / file, link);
        }
        ASSERT_TRUE(file_dump(*index, dir.path(), name).has_value());
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir.graph(name))));
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir.data(name))));
        EXPECT_EQ(read_file(real / fmt::format("{}.graph", name)), graph);
        EXPECT_EQ(read_file(real / fmt::format("{}.data", name)), data);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(real), fs::directory_iterator()), 6);

    const fs::path fifo = dir.data("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(file_dump(*index, dir.path(), "pipe").has_value());
    EXPECT_FALSE(fs::exists(dir.graph("pipe")));
    // With a reader the data goes down the pipe. The test holds a write end of its own so that
    // the reader meets no end of file before the dump opens the pipe.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(::fcntl(reader, F_SETFL, ::fcntl(reader, F_GETFL) & ~O_NONBLOCK), 0);
    const int holder = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    Bytes through(data.size());
    std::thread drain([&] {
        for (std::size_t got = 0; got < through.size();) {
            const ssize_t n = ::read(reader, through.data() + got, through.size() - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
    });
    EXPECT_TRUE(file_dump(*index, dir.path(), "pipe").has_value());
    ::close(holder);
    drain.join();
    ::close(reader);
    EXPECT_EQ(through, data);
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_EQ(read_file(dir.graph("pipe")), graph);

    fs::create_directory(dir.data("folder"));
    EXPECT_FALSE(file_dump(*index, dir.path(), "folder").has_value());
    EXPECT_TRUE(fs::is_directory(dir.data("folder")));
    EXPECT_FALSE(fs::exists(dir.graph("folder")));
}

// Strings of 1 to 40 symbols around a few seeds: an index whose vectors differ in length.
std::vector<std::vector<std::uint16_t>> strings(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::vector<std::uint16_t>> out;
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<std::uint16_t> s(1 + rng() % 40);
        for (auto& c : s) c = static_cast<std::uint16_t>(rng() % 6);
        out.push_back(std::move(s));
    }
    return out;
}

TEST(DumpReload, MixedLengthLevenshteinVectorsReloadWhole) {
    DumpDir dir;
    const auto points = strings(600, 6), queries = strings(200, 7);
    auto index = std::move(*Hnsw<std::uint16_t, DistLevenshtein>::create(16, 600, 16, 64));
    for (std::size_t i = 0; i < points.size(); ++i)
        ASSERT_TRUE(index->insert(points[i], i).has_value());
    ASSERT_TRUE(file_dump(*index, dir.path(), "lev").has_value());
    for (bool mapped : {false, true}) {
        SCOPED_TRACE(mapped ? "mapped" : "in memory");
        HnswIo io(dir.path(), "lev");
        io.set_reload_options(mapped ? 10 : 0, mapped);
        auto back = io.load_hnsw<std::uint16_t, DistLevenshtein>();
        ASSERT_TRUE(back.has_value()) << back.error().message;
        std::size_t checked = 0;
        for (std::size_t l = 0; l < NB_MAX_LAYER; ++l)
            (*back)->point_indexation().for_each_point(l, [&](const Point<std::uint16_t>& p) {
                const auto& want = points[p.origin_id()];
                EXPECT_TRUE(std::ranges::equal(p.data(), want)) << p.origin_id();
                ++checked;
            });
        EXPECT_EQ(checked, points.size());
        for (const auto& q : queries) {
            auto a = *index->search(q, 10, 64);
            auto b = *(*back)->search(q, 10, 64);
            EXPECT_EQ(ids(a), ids(b));
        }
    }
    // A record of odd byte length holds no whole number of u16 elements.
    Bytes d = read_file(dir.data("lev"));
    const std::size_t off = 12;  // the first record
    std::uint64_t first_len = 0;
    std::memcpy(&first_len, d.data() + off + 12, 8);
    const std::uint64_t odd = first_len - 1;
    std::memcpy(d.data() + off + 12, &odd, 8);
    d.erase(d.begin() + static_cast<std::ptrdiff_t>(off + 20));  // keep the records aligned
    write_file(dir.data("lev"), d);
    for (bool mapped : {false, true}) {
        HnswIo io(dir.path(), "lev");
        io.set_reload_options(0, mapped);
        auto back = io.load_hnsw<std::uint16_t, DistLevenshtein>();
        ASSERT_FALSE(back.has_value());
        if (!mapped) {
            EXPECT_NE(back.error().message.find("no whole number of 2-byte elements"),
                      std::string::npos);
        }
        EXPECT_FALSE(DataMap::from_hnsw<std::uint16_t>(dir.path(), "lev").has_value());
    }
}

TEST(DumpReload, MappingLivesAsLongAsAnIndexBorrowsFromIt) {
    DumpDir dir;
    const auto data = testdata::make_clustered(300, 20, 8, 10, 8);
    auto index = l2_index(300, 8);
    ASSERT_TRUE(file_dump(*index, dir.path(), "m").has_value());
    std::unique_ptr<Hnsw<float, DistL2>> first;
    {
        HnswIo io(dir.path(), "m");
        io.set_reload_options(0, true);
        first = std::move(*io.load_hnsw<float, DistL2>());
        auto second = io.load_hnsw<float, DistL2>();  // replaces the handle's mapping
        ASSERT_TRUE(second.has_value());
    }  // handle and second index gone
    for (const auto& q : data.queries)
        EXPECT_EQ(ids(*first->search(q, 5, 32)), ids(*index->search(q, 5, 32)));
}

// The file size limit makes the writes of a dump fail part-way (SIGXFSZ ignored: EFBIG).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &old_);
        rlimit r = old_;
        r.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &r);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit old_{};
    void (*old_handler_)(int) = nullptr;
};

TEST(DumpWriter, AFailedWriteLeavesThePreviousDumpAndItsMappedReaders) {
    DumpDir dir;
    const auto data = testdata::make_clustered(2000, 30, 8, 10, 9);
    auto first = l2_index(2000, 9);
    ASSERT_TRUE(file_dump(*first, dir.path(), "d").has_value());
    const Bytes graph_before = read_file(dir.graph("d")), data_before = read_file(dir.data("d"));
    HnswIo io(dir.path(), "d");
    io.set_reload_options(0, true);
    auto mapped = std::move(*io.load_hnsw<float, DistL2>());
    std::vector<std::vector<std::uint64_t>> answers;
    for (const auto& q : data.queries) answers.push_back(ids(*mapped->search(q, 5, 32)));

    auto bigger = l2_index(4000, 10);
    {
        FileSizeLimit limit(data_before.size() / 2);
        auto r = file_dump(*bigger, dir.path(), "d");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, std::strerror(EFBIG));
    }
    EXPECT_EQ(read_file(dir.graph("d")), graph_before);
    EXPECT_EQ(read_file(dir.data("d")), data_before);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
    // A created index dumped again under the same name replaces the files; the mapped reload
    // keeps the old bytes and answers as before.
    ASSERT_TRUE(file_dump(*bigger, dir.path(), "d").has_value());
    EXPECT_NE(read_file(dir.data("d")), data_before);
    for (std::size_t q = 0; q < data.queries.size(); ++q)
        EXPECT_EQ(ids(*mapped->search(data.queries[q], 5, 32)), answers[q]);
}

TEST(DumpConcurrency, DumpsRacingInsertionsReloadWithAsManyPointsAsRecords) {
    DumpDir dir;
    const std::size_t n = 2000;
    const auto data = testdata::make_clustered(n, 0, 8, 10, 12);
    auto index = std::move(*Hnsw<float, DistL2>::create(16, n, 16, 32));
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> inserters;
    for (int t = 0; t < 8; ++t)
        inserters.emplace_back([&] {
            for (std::size_t i; (i = next.fetch_add(1)) < n;)
                EXPECT_TRUE(index->insert(data.points[i], i).has_value());
        });
    int ok = 0;
    for (int d = 0; d < 50; ++d) {
        const std::string name = fmt::format("race{}", d);
        auto r = file_dump(*index, dir.path(), name);
        if (!r) continue;  // the index had no point yet
        ++ok;
        auto desc = hnswio::load_description(dir.graph(name));
        ASSERT_TRUE(desc.has_value());
        auto back = HnswIo(dir.path(), name).load_hnsw<float, DistL2>();
        ASSERT_TRUE(back.has_value()) << d << ": " << back.error().message;
        EXPECT_EQ((*back)->nb_point(), desc->nb_point);
        fs::remove(dir.graph(name));
        fs::remove(dir.data(name));
    }
    for (auto& t : inserters) t.join();
    EXPECT_GT(ok, 0);
}

}  // namespace
}  // namespace tangle
