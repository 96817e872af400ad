// Dump files of the vector index and their reload: golden bytes of small dumps, round trips that
// answer every query as the original did, the writer's refusals, every reload error text, and
// damaged files (cut short, bytes flipped) that must fail cleanly.
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "base/testing/mutate_bytes.hpp"

#include "../tools/clustered_data.hpp"
#include "tangle/api.hpp"
#include "tangle/datamap.hpp"
#include "tangle/hnswio.hpp"

namespace tangle {
namespace {

namespace fs = std::filesystem;
using yardage::DistL1;
using yardage::DistL2;

using Bytes = std::vector<unsigned char>;

// A fresh directory per test, removed afterwards.
class DumpDir {
public:
    // The name joins the process id and a counter, so test programs running side by side and
    // several directories within one program do not share a path. remove_all comes first because a
    // killed process may have left files under the same id, and leftovers would upset the file
    // count in the refusal test.
    DumpDir() {
        path_ = fs::temp_directory_path() /
                fmt::format("tangle-hnswio-{}-{}", ::getpid(), counter_++);
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~DumpDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }
    // The suffix here and the one in data() are those file_dump adds to its base name, so graph(b)
    // and data(b) name the pair that a dump or reload of base b uses.
    fs::path graph(const std::string& b) const { return path_ / (b + ".hnsw.graph"); }
    fs::path data(const std::string& b) const { return path_ / (b + ".hnsw.data"); }

private:
    // Shared by the instances of this process. The path takes the value before the increment, so
    // the first directory ends in -0.
    static inline int counter_ = 0;
    fs::path path_;
};

// A file that cannot be opened gives an empty vector and not an error, so callers notice a missing
// dump by comparing its contents or its size.
Bytes read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}
// Truncates first, so a shorter version written under a name in use leaves no tail of the old
// file. The stream closes on return, before a reload opens the file.
void write_file(const fs::path& p, const Bytes& b) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Little-endian byte builder for expected files, independent of the writer.
struct Golden {
    Bytes b;
    // Copies the bytes as they lie in memory, which is little-endian order on a little-endian
    // host. V sets the width of the field, so callers name it for integers: put<std::uint64_t>(1)
    // adds 8 bytes where a bare put(1) would add the 4 of an int.
    template <class V>
    Golden& put(V v) {
        unsigned char raw[sizeof(V)];
        std::memcpy(raw, &v, sizeof v);
        b.insert(b.end(), raw, raw + sizeof v);
        return *this;
    }
    // A string is stored as a 64-bit length and its characters, without a terminator: "f32" takes
    // 8 + 3 = 11 bytes.
    Golden& str(std::string_view s) {
        put<std::uint64_t>(s.size());
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
};

// Goes through memcpy because the fields of the files are packed and often unaligned, such as the
// double at offset 6 of the graph file. Precondition: off + sizeof(V) must not pass the end of b.
template <class V>
V read_at(const Bytes& b, std::size_t off) {
    V v;
    std::memcpy(&v, b.data() + off, sizeof v);
    return v;
}

// The fixed level seed makes the layers drawn for the points repeat from run to run. The 100 is
// the number of points the index is sized for, not a limit: the read-buffer test puts 3000 points
// into such an index. EXPECT is used because ASSERT returns without a value, which a function with
// a result cannot do.
template <class T, class D>
std::unique_ptr<Hnsw<T, D>> make_index(std::uint64_t m, std::uint64_t layers = 16,
                                       std::uint64_t efc = 32) {
    auto r = Hnsw<T, D>::create(m, 100, layers, efc);
    EXPECT_TRUE(r.has_value());
    (*r)->reseed_level_sampler_for_testing(7);
    return std::move(*r);
}

// Loads with the reader's default options; tests that map the data file build their own HnswIo and
// call set_reload_options. The reader is a temporary, so callers use the index after its reader is
// gone.
template <class T, class D>
base::Result<std::unique_ptr<Hnsw<T, D>>, HnswError> reload(const DumpDir& dir,
                                                            const std::string& base) {
    return HnswIo(dir.path(), base).load_hnsw<T, D>();
}

// Spells out both files byte by byte, so a change of the written layout shows here even when the
// reader was changed along with it and the round trips still pass.
TEST(HnswDumpFormat, OnePointL1GoldenBytes) {
    DumpDir dir;
    auto index = make_index<float, DistL1>(8);
    const std::vector<float> v{1.5f, -2.0f, 3.25f};
    ASSERT_TRUE(index->insert(v, 77).has_value());
    auto used = file_dump(*index, dir.path(), "one");
    ASSERT_TRUE(used.has_value()) << used.error().message;
    EXPECT_EQ(*used, "one");

    // The level sampler draws the layer, so the test asks the index for it. With a single point,
    // the entry point is that point.
    const PointId id = index->point_indexation().entry_point()->p_id();
    Golden g;
    // Byte 5 is the connection bound and byte 14 the number of layers, followed by the
    // construction width 32, the point count 1 and the dimension 3. The fixed part ends at 4 + 1 +
    // 1 + 8 + 1 + 8 + 8 + 8 = 39.
    g.put<std::uint32_t>(0x002A6779).put<std::uint8_t>(1).put<std::uint8_t>(8);
    g.put<double>(1.0).put<std::uint8_t>(16);  // the level scale's multiplier
    g.put<std::uint64_t>(32).put<std::uint64_t>(1).put<std::uint64_t>(3);
    g.str("yardage::dist::distances::DistL1").str("f32");
    // 39 fixed bytes, 8 + 32 for the distance name and 8 + 3 for the type name. Later tests build
    // their offsets on this 90, which holds for f32 dumps whose distance name has 32 characters.
    ASSERT_EQ(g.b.size(), 90u);
    g.put<std::uint8_t>(16);
    for (std::uint8_t l = 0; l < 16; ++l) {
        // An empty layer has its 12-byte section header too, with a count of 0.
        g.put<std::uint32_t>(0x000A676F).put<std::uint64_t>(l == id.layer ? 1 : 0);
        if (l != id.layer) continue;
        g.put<std::uint32_t>(0x000A678F).put<std::uint64_t>(77).put<std::uint8_t>(l);
        g.put<std::int32_t>(0);
        // A record has a list for each of the 16 layers, whatever the layer of the point itself. A
        // lone point has no neighbours, so a list is just its zero count.
        for (int i = 0; i < 16; ++i) g.put<std::uint64_t>(0);
    }
    // The file ends with the entry point, named by origin id, layer and rank: 13 bytes without a
    // magic.
    g.put<std::uint64_t>(77).put<std::uint8_t>(id.layer).put<std::int32_t>(0);
    const Bytes graph = read_file(dir.graph("one"));
    // 90 header + 1 layer count + 16 * 12 section headers + 17 record header + 16 * 8 list counts
    // + 13 entry point = 441.
    EXPECT_EQ(graph.size(), 441u);
    EXPECT_EQ(graph, g.b);
    // The magic as it lies on disk.
    EXPECT_EQ((Bytes{graph[0], graph[1], graph[2], graph[3]}), (Bytes{0x79, 0x67, 0x2A, 0x00}));

    Golden d;
    d.put<std::uint32_t>(0xA67F0000).put<std::uint64_t>(3);
    // The record gives its payload length in bytes, not in elements: 3 floats make 12. The whole
    // file is then 12 header + 20 record header + 12 payload = 44 bytes.
    d.put<std::uint32_t>(0xA67F0000).put<std::uint64_t>(77).put<std::uint64_t>(12);
    for (float x : v) d.put(x);
    const Bytes data = read_file(dir.data("one"));
    EXPECT_EQ(data.size(), 44u);
    EXPECT_EQ(data, d.b);
    EXPECT_EQ((Bytes{data[0], data[1], data[2], data[3]}), (Bytes{0x00, 0x00, 0x7F, 0xA6}));
}

// Parses a whole graph file with the layout above; checks what the writer guarantees.
struct ParsedGraph {
    // On disk an entry takes 8 + 1 + 4 + 4 = 17 bytes without padding, so the parser reads it
    // field by field and not as a struct. Layer and rank name the neighbour, origin repeats its
    // id, and dist is its distance to the owner of the list.
    struct Entry {
        std::uint64_t origin;
        std::uint8_t layer;
        std::int32_t rank;
        float dist;
    };
    // After parsing, lists has 16 elements, indexed by layer, with the empty ones included.
    struct Rec {
        std::uint64_t origin;
        std::uint8_t layer;
        std::int32_t rank;
        std::vector<std::vector<Entry>> lists;
    };
    std::vector<Rec> points;
    std::uint64_t entry_origin = 0;
};

// Walks the file with one running offset, in the order the golden test spells out. It follows the
// counts and lengths as they stand without comparing them with the size of b, so give it output of
// the writer and not damaged files.
ParsedGraph parse_graph(const Bytes& b) {
    ParsedGraph out;
    // The end of the fixed fields. The next two lines step over the length-prefixed names: 39 to
    // 79 to 90 for a DistL2 dump of f32.
    std::size_t off = 39;
    off += 8 + read_at<std::uint64_t>(b, off);
    off += 8 + read_at<std::uint64_t>(b, off);
    const auto nb_layers = b[off++];
    for (unsigned l = 0; l < nb_layers; ++l) {
        EXPECT_EQ(read_at<std::uint32_t>(b, off), 0x000A676Fu);
        const auto n = read_at<std::uint64_t>(b, off + 4);
        off += 12;
        for (std::uint64_t j = 0; j < n; ++j) {
            EXPECT_EQ(read_at<std::uint32_t>(b, off), 0x000A678Fu);
            ParsedGraph::Rec r{read_at<std::uint64_t>(b, off + 4), b[off + 12],
                               read_at<std::int32_t>(b, off + 13), {}};
            EXPECT_EQ(r.layer, l);
            // Ranks have no gaps: the j-th record of a layer has rank j, so a (layer, rank) name
            // can be resolved by position.
            EXPECT_EQ(r.rank, static_cast<std::int32_t>(j));
            off += 17;
            for (int i = 0; i < 16; ++i) {
                const auto c = read_at<std::uint64_t>(b, off);
                off += 8;
                r.lists.emplace_back();
                // The step of 17 sits in the loop header; within an entry the layer is at +8, the
                // rank at +9 and the distance at +13.
                for (std::uint64_t k = 0; k < c; ++k, off += 17)
                    r.lists.back().push_back({read_at<std::uint64_t>(b, off), b[off + 8],
                                              read_at<std::int32_t>(b, off + 9),
                                              read_at<float>(b, off + 13)});
            }
            out.points.push_back(std::move(r));
        }
    }
    out.entry_origin = read_at<std::uint64_t>(b, off);
    // The entry point must end exactly at the end of the file, so trailing bytes or a miscounted
    // list do not go unnoticed.
    EXPECT_EQ(off + 13, b.size());
    return out;
}

TEST(HnswDumpFormat, NeighbourEntriesMatchTheIndexAndNameWrittenPoints) {
    DumpDir dir;
    auto index = make_index<float, DistL2>(4);
    const auto data = testdata::make_clustered(60, 0, 4, 3, 11);
    for (std::size_t i = 0; i < data.points.size(); ++i)
        ASSERT_TRUE(index->insert(data.points[i], 1000 + i).has_value());
    ASSERT_TRUE(file_dump(*index, dir.path(), "g").has_value());
    const auto parsed = parse_graph(read_file(dir.graph("g")));
    ASSERT_EQ(parsed.points.size(), 60u);
    // Filled from the whole file before any entry is looked up, since an entry can name a point
    // whose record comes later or lies in another layer.
    std::map<std::pair<int, int>, std::uint64_t> by_id;
    for (const auto& r : parsed.points) by_id[{r.layer, r.rank}] = r.origin;
    std::size_t entries = 0;
    const auto& store = index->point_indexation();
    for (const auto& r : parsed.points) {
        // The point in memory that belongs to the record, found by layer and rank. The pointer may
        // leave the callback because the points belong to the store of the index.
        const Point<float>* p = nullptr;
        store.for_each_point(r.layer, [&](const Point<float>& q) {
            if (q.p_id().rank == r.rank) p = &q;
        });
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->origin_id(), r.origin);
        for (std::size_t i = 0; i < 16; ++i) {
            ASSERT_EQ(r.lists[i].size(), p->list(i).size());
            for (std::size_t k = 0; k < r.lists[i].size(); ++k) {
                const auto& e = r.lists[i][k];
                EXPECT_EQ(by_id.at({e.layer, e.rank}), e.origin);  // names a written point
                // The index links by serial, the file by (layer, rank) with the origin id beside
                // it, and both must lead to the same point. They are compared at the same position
                // k, so the order of the list counts too.
                EXPECT_EQ(e.origin, store.point_of(p->list(i)[k].serial)->origin_id());
                // Compares bit patterns, which is stricter than ==: 0.0 and -0.0 would differ
                // here.
                EXPECT_EQ(std::bit_cast<std::uint32_t>(e.dist),
                          std::bit_cast<std::uint32_t>(p->list(i)[k].dist_to_ref));
                ++entries;
            }
        }
    }
    // More entries than points, so the loops above did not pass on empty lists.
    EXPECT_GT(entries, 60u);
    EXPECT_EQ(parsed.entry_origin, store.entry_point()->origin_id());
}

TEST(HnswDumpFormat, ByteLengthsFollowTheElementSize) {
    DumpDir dir;
    auto u8 = make_index<std::uint8_t, DistL1>(8);
    auto u16 = make_index<std::uint16_t, DistL1>(8);
    ASSERT_TRUE(u8->insert(std::vector<std::uint8_t>{1, 2, 3, 4, 5}, 1).has_value());
    ASSERT_TRUE(u16->insert(std::vector<std::uint16_t>{1, 2, 3, 4, 5}, 1).has_value());
    ASSERT_TRUE(file_dump(*u8, dir.path(), "u8").has_value());
    ASSERT_TRUE(file_dump(*u16, dir.path(), "u16").has_value());
    // Offset 24 is the length field of the first record: 12 file header + 4 magic + 8 origin id.
    // Five elements take 5 * 1 bytes here and 5 * 2 in the next check.
    EXPECT_EQ(read_at<std::uint64_t>(read_file(dir.data("u8")), 24), 5u);
    EXPECT_EQ(read_at<std::uint64_t>(read_file(dir.data("u16")), 24), 10u);
    const auto g = read_file(dir.graph("u16"));
    // The type name starts at 87: the distance name begins at 47 and has 32 characters, then come
    // the 8 bytes of the type name's own length.
    EXPECT_EQ(std::string(g.begin() + 47 + 32 + 8, g.begin() + 47 + 32 + 8 + 3), "u16");
}

TEST(HnswDumpFormat, MaxConnection256IsWrittenAsZeroAndReadBackAs256) {
    DumpDir dir;
    auto index = make_index<float, DistL2>(256);
    ASSERT_TRUE(index->insert(std::vector<float>{1, 2}, 1).has_value());
    ASSERT_TRUE(index->insert(std::vector<float>{2, 2}, 2).has_value());
    ASSERT_TRUE(file_dump(*index, dir.path(), "m").has_value());
    // The bound has one byte in the header, and the low eight bits of 256 are 0. The reloaded
    // index turns the 0 into 256 again, while load_description hands out the stored 0.
    EXPECT_EQ(read_file(dir.graph("m"))[5], 0u);
    auto back = reload<float, DistL2>(dir, "m");
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ((*back)->max_nb_connection(), 256u);
    auto d = hnswio::load_description(dir.graph("m"));
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->max_nb_connection, 0u);
}

// A cosine search passes over points by the triangle inequality only while every vector's
// squared norm lies in the range where the distance's error is known to be small; one vector
// outside it stops that for good, in the index it was inserted into and in its reload.
TEST(HnswDumpReload, CosineVectorOfExtremeScaleStopsTriangleSparing) {
    DumpDir dir;
    auto index = make_index<float, yardage::DistCosine>(8);
    // Squared norms run from 5 at i = 0 to 400 + 4 + 90.25 = 494.25 at i = 19, values that leave
    // the sparing on.
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(index->insert(std::vector<float>{1.0f + i, 2.0f, -0.5f * i}, i).has_value());
    EXPECT_TRUE(index->passes_by_triangle_for_testing());
    ASSERT_TRUE(file_dump(*index, dir.path(), "plain").has_value());
    auto plain = reload<float, yardage::DistCosine>(dir, "plain");
    ASSERT_TRUE(plain.has_value()) << plain.error().message;
    EXPECT_TRUE((*plain)->passes_by_triangle_for_testing());

    // Squared norm about 2^-66: squares near the subnormal range.
    const float tiny = std::ldexp(1.0f, -34);
    ASSERT_TRUE(index->insert(std::vector<float>{tiny, tiny, -tiny}, 99).has_value());
    EXPECT_FALSE(index->passes_by_triangle_for_testing());
    ASSERT_TRUE(file_dump(*index, dir.path(), "tiny").has_value());
    auto back = reload<float, yardage::DistCosine>(dir, "tiny");
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_FALSE((*back)->passes_by_triangle_for_testing());
    // The query is parallel to the tiny vector, so their cosine is 1 up to rounding. The closest
    // of the other points is (3, 2, -1) at i = 2, with 6 / sqrt(3 * 14), about 0.926, so 99 has to
    // win clearly.
    auto hits = (*back)->search(std::vector<float>{1.0f, 1.0f, -1.0f}, 1, 16);
    ASSERT_TRUE(hits.has_value());
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ((*hits)[0].data_id, 99u);
}

// A refused dump leaves no file of its own and the previous dump of that name as it was.
TEST(HnswDumpWriter, RefusalsLeaveNoFileAndThePreviousDumpWhole) {
    DumpDir dir;
    auto one = make_index<float, DistL2>(8);
    ASSERT_TRUE(one->insert(std::vector<float>{1, 2}, 1).has_value());
    // Both names receive a dump of the same index, so one saved pair of byte strings serves to
    // check both after the refusals.
    for (const char* name : {"empty", "eight"})
        ASSERT_TRUE(file_dump(*one, dir.path(), name).has_value());
    const Bytes graph_before = read_file(dir.graph("empty"));
    const Bytes data_before = read_file(dir.data("empty"));
    {
        // An index without points has no entry point for the end of the graph file; its dump is
        // refused.
        auto empty = make_index<float, DistL2>(8);
        auto r = file_dump(*empty, dir.path(), "empty");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, "unexpected error");
    }
    {
        // Created with 8 layers where make_index takes 16 by default. It is refused although it
        // holds a point, so the layer count alone decides.
        auto eight = make_index<float, DistL2>(8, 8);
        ASSERT_TRUE(eight->insert(std::vector<float>{1, 2}, 1).has_value());
        auto r = file_dump(*eight, dir.path(), "eight");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, "unexpected error");
    }
    for (const char* name : {"empty", "eight"}) {
        EXPECT_EQ(read_file(dir.graph(name)), graph_before);
        EXPECT_EQ(read_file(dir.data(name)), data_before);
    }
    // Two names with a graph and a data file each make 4; a temporary or half-written file left by
    // a refusal would raise the count.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 4);
    {
        // The writer does not create a missing directory. The failure has its own text, unlike the
        // two refusals above.
        auto r = file_dump(*one, dir.path() / "missing-dir", "x");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, "HnswIo::init : could not open file");
    }
}

TEST(HnswDumpWriter, FreshIndexOverwritesReloadedIndexPicksANewName) {
    DumpDir dir;
    auto index = make_index<float, DistL2>(8);
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(index->insert(std::vector<float>{float(i), 1.0f}, i).has_value());
    // A fresh index keeps the name it is given even when that name is taken: the second call
    // replaces the files of the first.
    EXPECT_EQ(*file_dump(*index, dir.path(), "same"), "same");
    EXPECT_EQ(*file_dump(*index, dir.path(), "same"), "same");
    auto back = reload<float, DistL2>(dir, "same");
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_TRUE((*back)->reloaded());
    const Bytes before = read_file(dir.data("same"));
    // This index was reloaded, so the dump must leave the existing pair alone. The returned name
    // is the one really used, and callers need it to find the files.
    auto used = file_dump(**back, dir.path(), "same");
    ASSERT_TRUE(used.has_value());
    ASSERT_TRUE(used->starts_with("same-")) << *used;
    // stoi stops at the first character that is not a digit, so the number is formatted back and
    // compared with the whole name: "same-12x" or "same-007" would not match.
    const int n = std::stoi(used->substr(5));
    EXPECT_TRUE(n >= 0 && n < 10000);
    EXPECT_EQ(fmt::format("same-{}", n), *used);
    EXPECT_EQ(read_file(dir.data("same")), before);
    // The data file holds vectors and origin ids in layer and rank order, and a reload keeps all
    // of these, so dumping it again gives identical bytes.
    EXPECT_EQ(read_file(dir.data(*used)), before);
}

// The arguments are not interchangeable: b has to be the reloaded index, as its lists must be
// sorted by distance while those of a need not be. The function returns void so that it can use
// ASSERT, but a fatal failure ends this function only and the calling test goes on.
template <class T, class D>
void expect_same_index(const Hnsw<T, D>& a, const Hnsw<T, D>& b) {
    ASSERT_EQ(a.nb_point(), b.nb_point());
    EXPECT_EQ(a.ef_construction(), b.ef_construction());
    EXPECT_EQ(a.max_nb_connection(), b.max_nb_connection());
    const auto& pa = a.point_indexation();
    const auto& pb = b.point_indexation();
    EXPECT_EQ(pa.entry_point()->p_id(), pb.entry_point()->p_id());
    EXPECT_EQ(pa.entry_point()->origin_id(), pb.entry_point()->origin_id());
    for (std::size_t l = 0; l < NB_MAX_LAYER; ++l) {
        // Pointers are gathered in visiting order, so position r means the same place in both
        // layers and points can be compared pairwise.
        std::vector<const Point<T>*> la, lb;
        pa.for_each_point(l, [&](const Point<T>& p) { la.push_back(&p); });
        pb.for_each_point(l, [&](const Point<T>& p) { lb.push_back(&p); });
        ASSERT_EQ(la.size(), lb.size());
        for (std::size_t r = 0; r < la.size(); ++r) {
            ASSERT_EQ(la[r]->origin_id(), lb[r]->origin_id());
            ASSERT_TRUE(std::ranges::equal(la[r]->data(), lb[r]->data()));
            for (std::size_t i = 0; i < NB_MAX_LAYER; ++i) {
                // A serial is a number within one index and need not agree with the other's. Each
                // entry is therefore turned into its distance and the origin id of the neighbour,
                // which mean the same on both sides.
                auto key = [](const PointIndexation<T>& s, const Point<T>* p, std::size_t i) {
                    std::vector<std::pair<float, std::uint64_t>> v;
                    for (const auto& e : p->list(i))
                        v.emplace_back(e.dist_to_ref, s.point_of(e.serial)->origin_id());
                    return v;
                };
                auto ka = key(pa, la[r], i), kb = key(pb, lb[r], i);
                // Reloaded lists are sorted by distance; the sets are the same.
                EXPECT_TRUE(std::ranges::is_sorted(kb, {}, &std::pair<float, std::uint64_t>::first));
                // Sorting whole pairs orders equal distances by origin id, so ties listed in a
                // different order still compare equal.
                std::ranges::sort(ka);
                std::ranges::sort(kb);
                ASSERT_EQ(ka, kb);
            }
        }
    }
}

// Takes the way of an application: a parallel build, a dump through the API object and a typed
// reload. The reload is then compared in structure, by its answers to queries, and by whether it
// can still grow.
void round_trip(std::size_t n, std::size_t nq) {
    DumpDir dir;
    const auto data = testdata::make_clustered(n, nq, 16, 20, 5);
    auto index = std::move(*Hnsw<float, DistL2>::create(16, n, 16, 100));
    std::vector<Hnsw<float, DistL2>::Item> items;
    for (std::size_t i = 0; i < n; ++i) items.emplace_back(std::span<const float>(data.points[i]), i);
    ASSERT_TRUE(index->parallel_insert(items).has_value());
    // The index moves into the API object and must be reached through it from here on; orig below
    // is a reference into api and is valid as long as api lives.
    auto api = make_hnsw_api(std::move(index));
    auto used = api->file_dump(dir.path(), "rt");
    ASSERT_TRUE(used.has_value()) << used.error().message;
    auto back = reload<float, DistL2>(dir, "rt");
    ASSERT_TRUE(back.has_value()) << back.error().message;
    const auto& orig = static_cast<HnswApiImpl<float, DistL2>&>(*api).index();
    expect_same_index(orig, **back);
    // Both sides get the same queries, result count and search width. With equal graphs, vectors
    // and entry points the answers must match exactly, distances included, so no tolerance is
    // used.
    auto ra = *orig.parallel_search(data.queries, 10, 64);
    auto rb = *(*back)->parallel_search(data.queries, 10, 64);
    ASSERT_EQ(ra.size(), rb.size());
    for (std::size_t q = 0; q < ra.size(); ++q) {
        ASSERT_EQ(ra[q].size(), rb[q].size()) << q;
        for (std::size_t k = 0; k < ra[q].size(); ++k) {
            EXPECT_EQ(ra[q][k].data_id, rb[q][k].data_id) << q;
            EXPECT_EQ(ra[q][k].distance, rb[q][k].distance) << q;
        }
    }
    // The reloaded index takes further points.
    ASSERT_TRUE((*back)->insert(data.queries[0], n + 1).has_value());
    // Ids 0 to n - 1 are taken, so n + 1 is new. The vector inserted is the query itself, at
    // distance 0, and must come first.
    auto hit = *(*back)->search(data.queries[0], 1, 32);
    EXPECT_EQ(hit[0].data_id, n + 1);
}

TEST(HnswReload, RoundTripSmall) { round_trip(500, 50); }
TEST(HnswReload, RoundTrip10k) { round_trip(10000, 200); }

// Allows the ids with id % mod == rest (or id != rest when `mod` is 0).
struct ResidueFilter final : SearchFilter {
    ResidueFilter(std::uint64_t m, std::uint64_t r, bool inv) : mod(m), rest(r), invert(inv) {}
    std::uint64_t mod, rest;
    bool invert;
    bool allows(std::uint64_t id) const override {
        // The invert flag flips the answer in both modes. With {3, 0, true}, id 6 gives 0 == 0 and
        // is refused, while id 7 gives 1 == 0 and is allowed. With {0, 0, true} just id 0 is
        // refused, and as no point of the test has that id, the filter lets all of them pass.
        return (mod == 0 ? id == rest : id % mod == rest) != invert;
    }
};

// A filtered search asks its filter about each point by origin id, which an index keeps by
// serial for the points it was sized for and reads from the records of the others, and which a
// reloaded index reads from every record: both answer each filtered query alike (ids,
// distances, order), for an index sized for all of its points or for a part of them only.
template <class D>
void filtered_searches_alike_after_reload(std::size_t sized_for) {
    DumpDir dir;
    const std::size_t n = 3000;
    const auto data = testdata::make_clustered(n, 60, 16, 20, 11);
    // When sized for 1000, the index takes 2000 further points beyond that size, so the ids of
    // both kinds of point named above are looked up within one search.
    auto index = std::move(*Hnsw<float, D>::create(12, sized_for, 16, 64));
    std::vector<typename Hnsw<float, D>::Item> items;
    // Origin ids out of the serials' order and far from them.
    for (std::size_t i = 0; i < n; ++i)
        items.emplace_back(std::span<const float>(data.points[i]), (n - i) * 1'000'003);
    ASSERT_TRUE(index->parallel_insert(items).has_value());
    ASSERT_TRUE(file_dump(*index, dir.path(), "filtered").has_value());
    auto back = reload<float, D>(dir, "filtered");
    ASSERT_TRUE(back.has_value()) << back.error().message;
    // The ids are k * 1'000'003 for k from 3000 down to 1. The factor leaves 1 on division by 3
    // and 4 on division by 7, so the ids spread over all residues: id % 7 == 2 holds for k = 4,
    // 11, 18 and so on, as 4 * 4 = 16 leaves 2. The single point is k = 1234, inserted at i =
    // 1766.
    const ResidueFilter filters[] = {
        {3, 0, true},                  // two in three
        {7, 2, false},                 // one in seven
        {0, 1234 * 1'000'003, false},  // a single point
        {0, 0, true},                  // every point
    };
    for (const ResidueFilter& filter : filters)
        for (std::uint64_t ef : {10, 80})
            for (std::size_t q = 0; q < data.queries.size(); ++q) {
                const auto a = *index->search(data.queries[q], 10, ef, &filter);
                const auto b = *(*back)->search(data.queries[q], 10, ef, &filter);
                ASSERT_EQ(a.size(), b.size()) << filter.mod << " " << ef << " " << q;
                // The broad filters leave far more than ten points, 429 for one in seven, so ten
                // hits are required even at a search width of 10. For the single point, the two
                // sides just have to agree on the number of hits.
                if (filter.mod != 0 || filter.invert) {
                    EXPECT_EQ(a.size(), 10u);
                }
                for (std::size_t k = 0; k < a.size(); ++k) {
                    EXPECT_TRUE(filter.allows(a[k].data_id));
                    EXPECT_EQ(a[k].data_id, b[k].data_id) << filter.mod << " " << ef << " " << q;
                    EXPECT_EQ(a[k].distance, b[k].distance);
                    // Layer and rank are part of the files, so the internal ids agree as well.
                    EXPECT_EQ(a[k].p_id, b[k].p_id);
                }
            }
}

TEST(HnswReload, FilteredSearchesAlike) {
    for (std::size_t sized_for : {3000, 1000}) {
        SCOPED_TRACE(sized_for);
        filtered_searches_alike_after_reload<DistL2>(sized_for);
        filtered_searches_alike_after_reload<yardage::DistCosine>(sized_for);
    }
}

TEST(HnswReload, OlderFormatVersionsReload) {
    DumpDir dir;
    auto index = make_index<float, DistL2>(8);
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(index->insert(std::vector<float>{float(i), float(i % 7)}, i).has_value());
    ASSERT_TRUE(file_dump(*index, dir.path(), "v4").has_value());
    Bytes g = read_file(dir.graph("v4"));
    // Version 3: no level scale.
    Bytes v3(g.begin(), g.begin() + 6);
    // Bytes 6 to 13 are the level scale, the double behind the connection bound. Without them the
    // later fields move down by 8, which is where the older layout has them.
    v3.insert(v3.end(), g.begin() + 14, g.end());
    // The versions differ in the lowest byte of the magic: 0x79 for version 4, 0x71 for version 3
    // and 0x7F for version 2.
    v3[0] = 0x71;
    write_file(dir.graph("v3"), v3);
    // Version 3 differs from version 4 in the graph file alone, so the data file is a plain copy.
    fs::copy_file(dir.data("v4"), dir.data("v3"));
    auto back = reload<float, DistL2>(dir, "v3");
    ASSERT_TRUE(back.has_value()) << back.error().message;
    // Without a stored scale the reload derives it from the connection bound: 1 / ln(8), about
    // 0.481.
    EXPECT_DOUBLE_EQ((*back)->point_indexation().level_sampler().scale(), 1.0 / std::log(8.0));
    expect_same_index(*index, **back);
    // Version 2: payloads carry their element count.
    v3[0] = 0x7F;
    write_file(dir.graph("v2"), v3);
    Bytes d = read_file(dir.data("v4"));
    Golden d2;
    d2.b.assign(d.begin(), d.begin() + 12);
    // A version 4 record takes 4 magic + 8 origin id + 8 length + 8 payload = 28 bytes here, as
    // the vectors have two floats. The loop keeps the first 12 bytes and the payload, and replaces
    // the length between them.
    for (std::size_t off = 12; off < d.size(); off += 20 + 8) {
        d2.b.insert(d2.b.end(), d.begin() + off, d.begin() + off + 12);
        // The byte length of version 2 covers the count field as well as the elements: 8 + 2 * 4 =
        // 16.
        d2.put<std::uint64_t>(16).put<std::uint64_t>(2);
        d2.b.insert(d2.b.end(), d.begin() + off + 20, d.begin() + off + 28);
    }
    write_file(dir.data("v2"), d2.b);
    auto back2 = reload<float, DistL2>(dir, "v2");
    ASSERT_TRUE(back2.has_value()) << back2.error().message;
    expect_same_index(*index, **back2);
}

// The reader takes the files a buffer (256 KiB) at a time: dumps of many points and of vectors
// longer than the buffer reload whole, in memory and mapped, and cuts on either side of the
// buffer's edges fail cleanly.
TEST(HnswReload, FilesLargerThanTheReadBufferReloadWholeAndFailCleanlyWhenCut) {
    // Has to equal the size of the reader's buffer. It is a copy of that number, so if the
    // reader's changes, this one must follow or the cuts below miss the edges.
    constexpr std::size_t kBuffer = std::size_t{256} << 10;
    // The first case makes a long graph file: 3000 records of at least 17 + 16 * 8 = 145 bytes,
    // against 36 bytes each in the data file. The second makes a long data file: one vector takes
    // 70000 * 4 = 280000 bytes, more than the 262144 of the buffer.
    struct Case {
        std::size_t n, dim;
    } cases[] = {{3000, 4}, {6, 70000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} points of dimension {}", c.n, c.dim));
        DumpDir dir;
        auto index = make_index<float, DistL2>(8);
        std::mt19937_64 rng(c.n);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        for (std::size_t i = 0; i < c.n; ++i) {
            std::vector<float> v(c.dim);
            for (float& x : v) x = u(rng);
            ASSERT_TRUE(index->insert(v, i).has_value());
        }
        ASSERT_TRUE(file_dump(*index, dir.path(), "big").has_value());
        const Bytes g = read_file(dir.graph("big")), d = read_file(dir.data("big"));
        // The larger file must pass two buffers, so that the reader refills in the middle and the
        // cuts fall on more than one edge.
        ASSERT_GT(std::max(g.size(), d.size()), 2 * kBuffer);
        for (bool map : {false, true}) {
            HnswIo io(dir.path(), "big");
            io.set_reload_options(0, map);
            auto back = io.load_hnsw<float, DistL2>();
            ASSERT_TRUE(back.has_value()) << back.error().message;
            expect_same_index(*index, **back);
        }
        // Cuts at the buffer's edges and between them, in each file.
        for (bool cut_graph : {true, false}) {
            const Bytes& whole = cut_graph ? g : d;
            std::vector<std::size_t> cuts;
            // For each edge: one byte before it, on it, one byte behind it, and a third of a
            // buffer further, such as 262144 + 87381 = 349525. A file shorter than one buffer gets
            // just the cut that takes its last byte.
            for (std::size_t edge = kBuffer; edge < whole.size(); edge += kBuffer)
                for (std::size_t at : {edge - 1, edge, edge + 1, edge + kBuffer / 3}) cuts.push_back(at);
            cuts.push_back(whole.size() - 1);
            for (std::size_t cut : cuts) {
                // A cut derived from the last edge can lie at or past the end. It would leave the
                // file whole, and the reload would succeed.
                if (cut >= whole.size()) continue;
                const Bytes part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
                write_file(cut_graph ? dir.graph("cut") : dir.data("cut"), part);
                // The partner file is written whole under the same name, so a failure comes from
                // the cut file.
                write_file(cut_graph ? dir.data("cut") : dir.graph("cut"), cut_graph ? d : g);
                auto r = reload<float, DistL2>(dir, "cut");
                EXPECT_FALSE(r.has_value()) << (cut_graph ? "graph" : "data") << " cut at " << cut;
            }
        }
    }
}

// Lists are written nearest first; a list written in another order is reloaded sorted, equal
// distances in their written order.
TEST(HnswReload, ListsWrittenOutOfOrderAreSortedOnReload) {
    DumpDir dir;
    auto index = make_index<float, DistL1>(4);
    for (int i = 0; i < 12; ++i)
        ASSERT_TRUE(index->insert(std::vector<float>{float(i), 2.0f, float(i * i)}, i).has_value());
    ASSERT_TRUE(file_dump(*index, dir.path(), "ok").has_value());
    Bytes g = read_file(dir.graph("ok"));
    // The first point record of layer 0 (its header: magic, origin, layer, rank), then the count
    // of its layer-0 list and the entries (origin, layer, rank, distance: 17 bytes each).
    const std::size_t list = 90 + 1 + 12 + 17;
    // Entries 0 and 2 are exchanged below, so the list needs at least three of them.
    ASSERT_GE(read_at<std::uint64_t>(g, list), 3u);
    const std::size_t first = list + 8;
    // Both copies read from g, which stays as written, so the exchange needs no temporary entry,
    // and g still gives the expected order at the end.
    Bytes swapped = g;
    // Entries 0 and 2 change places.
    std::copy_n(g.begin() + static_cast<std::ptrdiff_t>(first), 17,
                swapped.begin() + static_cast<std::ptrdiff_t>(first + 34));
    std::copy_n(g.begin() + static_cast<std::ptrdiff_t>(first + 34), 17,
                swapped.begin() + static_cast<std::ptrdiff_t>(first));
    // Exchanging two identical entries would change nothing, and the test would show nothing about
    // sorting.
    ASSERT_NE(swapped, g);
    write_file(dir.graph("swapped"), swapped);
    fs::copy_file(dir.data("ok"), dir.data("swapped"));
    auto back = reload<float, DistL1>(dir, "swapped");
    ASSERT_TRUE(back.has_value()) << back.error().message;
    expect_same_index(*index, **back);
    const Point<float>* p = nullptr;
    (*back)->point_indexation().for_each_point(0, [&](const Point<float>& q) {
        // The points of a layer are visited by rank, so the first one seen is the owner of the
        // edited list.
        if (p == nullptr) p = &q;
    });
    ASSERT_NE(p, nullptr);
    std::vector<float> got;
    for (const auto& e : p->list(0)) got.push_back(e.dist_to_ref);
    std::vector<float> want;
    // The expected distances come from the undamaged bytes. The distance is the last field of an
    // entry, 13 bytes in.
    for (std::size_t k = 0; k < read_at<std::uint64_t>(g, list); ++k)
        want.push_back(read_at<float>(g, first + 17 * k + 13));
    EXPECT_EQ(got, want);
}

// A neighbour is named by (layer, rank) in the file: a name past the points of its layer, with
// a negative rank, or in an empty layer fails the reload with its text, in memory and mapped;
// a name of another stored point links to exactly that point.
TEST(HnswReload, NeighbourNamesResolveToThePointOrFail) {
    DumpDir dir;
    auto index = make_index<float, DistL1>(4);
    for (int i = 0; i < 12; ++i)
        ASSERT_TRUE(index->insert(std::vector<float>{float(i), 2.0f, float(i * i)}, i).has_value());
    ASSERT_TRUE(file_dump(*index, dir.path(), "ok").has_value());
    const Bytes g = read_file(dir.graph("ok"));
    // The first entry of the first point's layer-0 list (see the test above).
    const std::size_t entry = 90 + 1 + 12 + 17 + 8;
    // The point count of layer 0, at offset 95: behind the 90-byte header, the layer count and the
    // 4-byte magic of the section.
    const std::uint64_t layer0 = read_at<std::uint64_t>(g, 90 + 1 + 4);
    // Confirms the offset arithmetic and that the entry names a point of layer 0 before its name
    // is replaced.
    ASSERT_EQ(read_at<std::uint8_t>(g, entry + 8), 0u);
    struct Case {
        std::uint8_t layer;
        std::int32_t rank;
        const char* error;  // nullptr: reloads
    };
    // Ranks 0 to layer0 - 1 are in use, so layer0 is the first one past the end. The string needs
    // a name of its own because cases keeps just the pointer from c_str().
    const std::string past = fmt::format("neighbour PointId(0, {}) names no loaded point", layer0);
    const Case cases[] = {{0, static_cast<std::int32_t>(layer0), past.c_str()},
                          {0, -1, "neighbour PointId(0, -1) names no loaded point"},
                          {15, 0, "neighbour PointId(15, 0) names no loaded point"},
                          {0, static_cast<std::int32_t>(layer0 - 1), nullptr}};
    for (const Case& c : cases) {
        Bytes named = g;
        // The name alone is replaced; the entry keeps the origin id and distance of its former
        // neighbour. The expected list below therefore takes the origin id from the last point:
        // the link follows (layer, rank), and the id left in the entry does not decide it.
        std::memcpy(named.data() + entry + 8, &c.layer, 1);
        std::memcpy(named.data() + entry + 9, &c.rank, 4);
        write_file(dir.graph("named"), named);
        // The cases share the name "named", and copy_file reports an error for an existing target
        // unless told to overwrite it.
        fs::copy_file(dir.data("ok"), dir.data("named"), fs::copy_options::overwrite_existing);
        for (bool mapped : {false, true}) {
            HnswIo io(dir.path(), "named");
            if (mapped) io.set_reload_options(0, true);
            auto back = io.load_hnsw<float, DistL1>();
            if (c.error != nullptr) {
                ASSERT_FALSE(back.has_value()) << c.rank;
                EXPECT_EQ(back.error().message, c.error) << mapped;
                continue;
            }
            ASSERT_TRUE(back.has_value()) << back.error().message;
            const auto& pts = (*back)->point_indexation();
            const Point<float>* owner = nullptr;
            const Point<float>* last = nullptr;
            pts.for_each_point(0, [&](const Point<float>& q) {
                if (owner == nullptr) owner = &q;
                last = &q;
            });
            ASSERT_NE(owner, nullptr);
            // With a single point in the layer, the new name would lead back to the owner of the
            // list and not to another point.
            ASSERT_NE(owner, last);
            // The file's list with its first entry naming the last point, in the file's order.
            const std::uint64_t count = read_at<std::uint64_t>(g, entry - 8);
            // Pairs of origin id and distance, since the file knows no serials. Comparing them in
            // order also shows that the renamed entry kept its place.
            std::vector<std::pair<std::uint64_t, float>> want, got;
            for (std::size_t k = 0; k < count; ++k)
                want.emplace_back(k == 0 ? last->origin_id() : read_at<std::uint64_t>(g, entry + 17 * k),
                                  read_at<float>(g, entry + 17 * k + 13));
            for (const ListEntry& e : owner->list(0))
                got.emplace_back(pts.point_of(e.serial)->origin_id(), e.dist_to_ref);
            EXPECT_EQ(got, want) << mapped;
        }
    }
}

TEST(HnswReloadMapped, PointsBorrowFromTheMappingExceptTheLastThreshold) {
    DumpDir dir;
    const auto data = testdata::make_clustered(800, 40, 8, 10, 9);
    auto index = std::move(*Hnsw<float, DistL2>::create(12, 800, 16, 64));
    for (std::size_t i = 0; i < data.points.size(); ++i)
        ASSERT_TRUE(index->insert(data.points[i], i).has_value());
    ASSERT_TRUE(file_dump(*index, dir.path(), "map").has_value());
    // The three thresholds cover nothing copied, a part copied (750 borrowed, 50 copied) and
    // everything copied.
    for (std::uint64_t threshold : {std::uint64_t{0}, std::uint64_t{50}, std::uint64_t{800}}) {
        HnswIo io(dir.path(), "map");
        io.set_reload_options(threshold, true);
        auto back = io.load_hnsw<float, DistL2>();
        ASSERT_TRUE(back.has_value()) << back.error().message;
        ASSERT_TRUE(io.datamap() != nullptr);
        EXPECT_EQ(io.datamap()->nb_records(), 800u);
        expect_same_index(*index, **back);
        // Dump order is layer by layer, rank by rank: the last `threshold` points are copies.
        std::uint64_t position = 0, borrowed = 0;
        for (std::size_t l = 0; l < NB_MAX_LAYER; ++l)
            (*back)->point_indexation().for_each_point(l, [&](const Point<float>& p) {
                const auto mapped = io.datamap()->get_data<float>(p.origin_id());
                ASSERT_TRUE(mapped.has_value());
                // The same address as the view the mapping gives means that the point holds no
                // copy of its own.
                const bool is_borrowed = mapped->data() == p.data().data();
                // 800 - position counts the points still to come, this one included. With a
                // threshold of 50, position 749 leaves 51 and is borrowed, while position 750
                // leaves 50 and is copied.
                EXPECT_EQ(is_borrowed, 800 - position > threshold) << position;
                borrowed += is_borrowed;
                ++position;
            });
        EXPECT_EQ(borrowed, 800 - std::min<std::uint64_t>(threshold, 800));
        auto ra = *index->parallel_search(data.queries, 10, 48);
        auto rb = *(*back)->parallel_search(data.queries, 10, 48);
        for (std::size_t q = 0; q < ra.size(); ++q)
            for (std::size_t k = 0; k < ra[q].size(); ++k)
                ASSERT_EQ(ra[q][k].data_id, rb[q][k].data_id);
    }
}

TEST(HnswReloadMapped, MappingRefusalsAndEdgeFiles) {
    DumpDir dir;
    auto index = make_index<float, DistL2>(8);
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(index->insert(std::vector<float>{float(i), 1.0f}, i).has_value());
    ASSERT_TRUE(file_dump(*index, dir.path(), "m").has_value());
    // std::int32_t is 4 bytes wide like the dumped float, so the refusal cannot rest on the
    // element size alone.
    EXPECT_EQ(DataMap::from_hnsw<std::int32_t>(dir.path(), "m").error().message, "type error");
    Bytes d = read_file(dir.data("m"));
    // Header only: no records. A cut last record is ignored.
    write_file(dir.data("m"), Bytes(d.begin(), d.begin() + 12));
    EXPECT_EQ(DataMap::from_hnsw<float>(dir.path(), "m")->nb_records(), 0u);
    // A record is 28 bytes here. Without its last 3 bytes the tenth is incomplete, and nine
    // remain.
    write_file(dir.data("m"), Bytes(d.begin(), d.end() - 3));
    EXPECT_EQ(DataMap::from_hnsw<float>(dir.path(), "m")->nb_records(), 9u);
    Bytes bad = d;
    // Byte 12 is the first one behind the file header, where the magic of the first record begins.
    // The magic of the file itself stays intact, so the error comes from the record check.
    bad[12] ^= 1;
    write_file(dir.data("m"), bad);
    EXPECT_EQ(DataMap::from_hnsw<float>(dir.path(), "m").error().message,
              "magic not equal to MAGICDATAP in mmap");
    // Puts the whole file back, because the mapped reload of "m" further down reads it.
    write_file(dir.data("m"), d);
    // A version-2 dump is never mapped: the reload reads it into memory.
    Bytes g = read_file(dir.graph("m"));
    Bytes v2(g.begin(), g.begin() + 6);
    v2.insert(v2.end(), g.begin() + 14, g.end());
    v2[0] = 0x7F;
    write_file(dir.graph("v2"), v2);
    Golden d2;
    d2.b.assign(d.begin(), d.begin() + 12);
    for (std::size_t off = 12; off < d.size(); off += 28) {
        d2.b.insert(d2.b.end(), d.begin() + off, d.begin() + off + 12);
        d2.put<std::uint64_t>(16).put<std::uint64_t>(2);
        d2.b.insert(d2.b.end(), d.begin() + off + 20, d.begin() + off + 28);
    }
    write_file(dir.data("v2"), d2.b);
    EXPECT_FALSE(DataMap::from_hnsw<float>(dir.path(), "v2").has_value());
    HnswIo io(dir.path(), "m");
    io.set_reload_options(0, true);
    ASSERT_TRUE((io.load_hnsw<float, DistL2>()).has_value());
    HnswIo io2(dir.path(), "v2");
    // Mapping is requested although DataMap has just refused this pair, so the load must succeed
    // by the other way.
    io2.set_reload_options(0, true);
    auto back = io2.load_hnsw<float, DistL2>();
    ASSERT_TRUE(back.has_value()) << back.error().message;
    expect_same_index(*index, **back);
}

// A valid small dump to damage.
struct SmallDump {
    // Tests edit copies of graph and data, so each kind of damage starts from the same valid
    // bytes. The files go into dir and are removed together with this object.
    DumpDir dir;
    Bytes graph, data;
    SmallDump() {
        // DistL1 with f32 elements gives the 90-byte header on which the tests base their offsets.
        // Another distance or element type can shift them.
        auto index = make_index<float, DistL1>(4);
        for (int i = 0; i < 12; ++i)
            EXPECT_TRUE(index->insert(std::vector<float>{float(i), 2.0f, float(i * i)}, i).has_value());
        EXPECT_TRUE(file_dump(*index, dir.path(), "ok").has_value());
        graph = read_file(dir.graph("ok"));
        data = read_file(dir.data("ok"));
    }
    // Each call takes a new name (bad0, bad1 and so on), so a pair never mixes with files of an
    // earlier round. The name is returned for the reload.
    std::string write(const Bytes& g, const Bytes& d) {
        const std::string name = fmt::format("bad{}", n_++);
        write_file(dir.graph(name), g);
        write_file(dir.data(name), d);
        return name;
    }
    int n_ = 0;
};

TEST(HnswReload, ErrorTexts) {
    SmallDump s;
    ASSERT_TRUE((reload<float, DistL1>(s.dir, "ok")).has_value());
    const std::size_t first_point = 90 + 1 + 12;  // the first layer section holds points
    // Takes the bytes by value and returns the patched copy, so the dump in s stays valid. The
    // type of v decides how many bytes are overwritten, which is why the cases spell it out.
    auto with = [](Bytes b, std::size_t off, auto v) {
        std::memcpy(b.data() + off, &v, sizeof v);
        return b;
    };
    // Graph offsets: 0 magic, 39 length of the distance name, 90 layer count, 91 magic of the
    // first section. Data offsets: 0 magic, 4 dimension, then in the first record 12 magic, 16
    // origin id and 24 payload length. The texts must match exactly, spelling included, so a
    // message changed in the reader has to be changed here too.
    struct Case {
        std::string name;
        Bytes graph, data;
        std::string error;
    } cases[] = {
        {"magic", with(s.graph, 0, std::uint32_t{0x12345678}), s.data, "could not reload HNSW structure"},
        {"short description", Bytes(s.graph.begin(), s.graph.begin() + 30), s.data,
         "could not reload HNSW structure"},
        {"long distname", with(s.graph, 39, std::uint64_t{257}), s.data, "could not reload HNSW structure"},
        {"data magic", s.graph, with(s.data, 0, std::uint32_t{1}), "magic not equal to MAGICDATAP in load_point"},
        {"data dimension", s.graph, with(s.data, 4, std::uint64_t{4}), "data dimension incoherent 4 3 "},
        {"layer magic", with(s.graph, 91, std::uint32_t{0}), s.data, "bad magic at layer beginning"},
        {"layer count", with(s.graph, 90, std::uint8_t{17}), s.data, "inconsistent number of layErrers"},
        {"point magic", with(s.graph, first_point, std::uint32_t{0}), s.data, "error reading graph data for point"},
        {"graph cut in point", Bytes(s.graph.begin(), s.graph.begin() + first_point + 30), s.data,
         "error reading graph data for point"},
        {"data record magic", s.graph, with(s.data, 12, std::uint32_t{0}),
         "magic not equal to MAGICDATAP in load_point, point_id : 0"},
        {"data origin", s.graph, with(s.data, 16, std::uint64_t{99}), "origin_id incoherent between graph and data"},
        {"entry cut", Bytes(s.graph.begin(), s.graph.end() - 5), s.data, "failed to fill whole buffer"},
        // A length far past the end of the file is refused before anything is allocated.
        {"huge data length", s.graph, with(s.data, 24, std::uint64_t{1} << 60), "failed to fill whole buffer"},
        {"data cut", s.graph, Bytes(s.data.begin(), s.data.end() - 1), "failed to fill whole buffer"},
    };
    for (const auto& c : cases) {
        const auto name = s.write(c.graph, c.data);
        auto r = reload<float, DistL1>(s.dir, name);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().message, c.error) << c.name;
    }
    // Layer 0 holds the first point only when that point has level 0; the cases above that damage
    // a point assume it.
    ASSERT_GT(read_at<std::uint64_t>(s.graph, 95), 0u);

    auto wrong_dist = reload<float, DistL2>(s.dir, "ok");
    ASSERT_FALSE(wrong_dist.has_value());
    EXPECT_EQ(wrong_dist.error().message,
              "error in distances : dumped distance is : yardage::dist::distances::DistL1 asked "
              "distance in loading is : yardage::dist::distances::DistL2");
    // The dumped f32 and std::int32_t have the same width, so the type is refused even though its
    // elements would fit the payloads.
    auto wrong_type = reload<std::int32_t, DistL1>(s.dir, "ok");
    ASSERT_FALSE(wrong_type.has_value());
    EXPECT_EQ(wrong_type.error().message, "incohrent size of T in description");
    auto missing = reload<float, DistL1>(s.dir, "none");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "could not reload HNSW structure");

    // Only the last component of the distance path counts.
    Golden other;
    // Keeps the 39 fixed bytes, writes the new name with its own length and goes on from offset
    // 79, behind the old name. The new name has 17 characters instead of 32, so everything after
    // it moves up by 15 bytes, and the reader has to go by the stored length.
    other.b.assign(s.graph.begin(), s.graph.begin() + 39);
    other.str("elsewhere::DistL1");
    other.b.insert(other.b.end(), s.graph.begin() + 39 + 8 + 32, s.graph.end());
    auto moved = reload<float, DistL1>(s.dir, s.write(other.b, s.data));
    EXPECT_TRUE(moved.has_value());

    // Description-only reads name the over-long type name.
    Bytes long_t = s.graph;
    std::uint64_t big = 300;
    // Offset 79 is the length field of the type name. Where a reload answers a bad header with one
    // general text, load_description returns the specific one.
    std::memcpy(long_t.data() + 47 + 32, &big, 8);
    write_file(s.dir.graph("longt"), long_t);
    auto d = hnswio::load_description(s.dir.graph("longt"));
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().message, "bad lenght for T name");
}

TEST(HnswReload, DamagedFilesFailWithoutCrashing) {
    SmallDump s;
    // Every prefix of either file.
    for (std::size_t cut = 0; cut < s.graph.size(); ++cut)
        EXPECT_FALSE((reload<float, DistL1>(s.dir, s.write(Bytes(s.graph.begin(), s.graph.begin() + cut), s.data)))
                         .has_value()) << cut;
    // A cut between two records leaves a data file that is well formed up to its end. It must fail
    // all the same, because the graph file still names 12 points.
    for (std::size_t cut = 0; cut < s.data.size(); ++cut)
        EXPECT_FALSE((reload<float, DistL1>(s.dir, s.write(s.graph, Bytes(s.data.begin(), s.data.begin() + cut))))
                         .has_value()) << cut;
    // Random bytes flipped: any outcome but a crash; a reload that succeeds can be searched.
    std::mt19937_64 rng(3);
    // The generator has a fixed seed, so a failing round comes back on the next run.
    for (int round = 0; round < 300; ++round) {
        Bytes g = s.graph, d = s.data;
        for (int k = 0; k < 3; ++k) {
            // About one change in three goes to the data file and the rest to the graph file; each
            // flips a single bit.
            Bytes& b = (rng() % 3 == 0) ? d : g;
            b[rng() % b.size()] ^= static_cast<unsigned char>(1u << (rng() % 8));
        }
        auto r = reload<float, DistL1>(s.dir, s.write(g, d));
        // Success is not asserted either way: a flipped bit in a coordinate or a distance can
        // leave files that still read well.
        if (r) (void)(*r)->search(std::vector<float>{1, 2, 3}, 3, 16);
    }
}

// Bytes inserted, deleted, duplicated and spliced, counts and lengths set huge, files cut:
// a reload, read or mapped, fails with an error or gives an index that can be searched and grown.
TEST(HnswReload, MutatedFilesFailWithoutCrashing) {
    SmallDump s;
    const std::vector<Bytes> seeds{s.graph, s.data};
    std::mt19937_64 rng(29);
    // Counts the successful reloads by way: index 0 for reading into memory, index 1 for the
    // mapped data file.
    std::size_t reloaded[2] = {0, 0};
    for (int round = 0; round < 1500; ++round) {
        Bytes g = s.graph, d = s.data;
        // The graph is changed in about two rounds of three and the data in about one of three,
        // independently. Some 2/3 * 1/3 = 2/9 of the rounds change both files, and as many leave
        // both as they were.
        if (rng() % 3 != 0) g = base::testing::mutate_bytes(rng, g, seeds);
        if (rng() % 3 == 0) d = base::testing::mutate_bytes(rng, d, seeds);
        const std::string name = s.write(g, d);
        HnswIo mapped(s.dir.path(), name);
        mapped.set_reload_options(0, true);  // every point borrowed from the mapped data file
        for (int way = 0; way < 2; ++way) {
            // Both ways load the same pair of files, and a failure of the first does not skip the
            // second.
            auto r = way == 0 ? reload<float, DistL1>(s.dir, name) : mapped.load_hnsw<float, DistL1>();
            if (!r) continue;
            ++reloaded[way];
            (void)(*r)->search(std::vector<float>{1, 2, 3}, 3, 16);
            (void)(*r)->insert(std::vector<float>{4, 5, 6}, 1000);
            (void)(*r)->search(std::vector<float>{4, 5, 6}, 3, 16);
        }
    }
    // Without a minimum the test would also pass if no reload succeeded, and the searches and
    // inserts above would never have run.
    EXPECT_GT(reloaded[0], 20u);
    EXPECT_GT(reloaded[1], 20u);
}

}  // namespace
}  // namespace tangle
