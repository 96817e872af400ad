// Dump files of the vector index and their reload.
//
// An index is written as two files in one directory: `<basename>.hnsw.graph` (a description
// record, the layer sections with every point's ids and neighbour lists, the entry point) and
// `<basename>.hnsw.data` (a header and every point's vector, in the order of the point records).
// All integers and floats are little-endian, unaligned, with no gap; a string is a u64 byte
// length followed by its UTF-8 bytes. The layouts are described in tangle/src/hnswio/FORMAT.md;
// the constants below are their only home.
//
// Thread safety: a dump reads the index under its locks and may run while searches and
// insertions run; it writes the points present when its walk starts (insertions wait for the
// walk to end). A dump replaces existing files only once it is complete and synced (a temporary
// file renamed over each), so a failed dump leaves the previous one whole. A reload builds an
// index no other thread sees until it is returned. One HnswIo may serve several reloads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "tangle/datamap.hpp"
#include "tangle/hnsw.hpp"

namespace tangle {

namespace hnswio {
// Magic of the description record, one per format version (the writer writes version 4).
inline constexpr std::uint32_t MAGICDESCR_4 = 0x002A6779;
inline constexpr std::uint32_t MAGICDESCR_3 = 0x002A6771;
inline constexpr std::uint32_t MAGICDESCR_2 = 0x002A677F;
inline constexpr std::uint32_t MAGICLAYER = 0x000A676F;
inline constexpr std::uint32_t MAGICPOINT = 0x000A678F;
inline constexpr std::uint32_t MAGICDATAP = 0xA67F0000;
// Longest distance and element type name a description may hold, in bytes.
inline constexpr std::uint64_t MAX_NAME_LENGTH = 256;
// Size of the buffers both files are written through (a reload reads through larger ones).
inline constexpr std::size_t IO_BUFFER_SIZE = 8192;

// The name of an element type inside a dump.
template <class T>
constexpr std::string_view element_type_name();
template <> constexpr std::string_view element_type_name<float>() { return "f32"; }
template <> constexpr std::string_view element_type_name<std::int32_t>() { return "i32"; }
template <> constexpr std::string_view element_type_name<std::uint32_t>() { return "u32"; }
template <> constexpr std::string_view element_type_name<std::uint16_t>() { return "u16"; }
template <> constexpr std::string_view element_type_name<std::uint8_t>() { return "u8"; }

// The header record of a dump, as read (format_version is not written: the magic tells it).
struct Description {
    std::uint64_t format_version = 4;
    std::uint8_t dumpmode = 1;
    // The index's neighbour bound cut to one byte: an index with M = 256 stores 0, and a reload
    // reads 0 back as 256 (M = 0 is never a valid index).
    std::uint8_t max_nb_connection = 0;
    double level_scale = 1.0;  // 1.0 for versions 2 and 3, which lack the field
    std::uint8_t nb_layer = 0;
    std::uint64_t ef = 0;
    std::uint64_t nb_point = 0;
    std::uint64_t dimension = 0;
    std::string distname;
    std::string type_name;
};

// Reads the description record at the start of the graph file `graph_path`.
base::Result<Description, HnswError> load_description(const std::filesystem::path& graph_path);

// The basename a dump writes in `dir`: `requested`, or, when existing files must not be
// overwritten and a data file of that name exists, "<requested>-<n>" with n below 10000.
base::Result<std::string, HnswError> dump_basename(const std::filesystem::path& dir, const std::string& requested,
                                                   bool overwrite);

// What a dump writes beside the point store.
struct DumpRequest {
    std::filesystem::path dir;
    std::string basename;
    bool overwrite = true;  // false: never overwrite an existing data file (reloaded indexes)
    std::uint64_t max_nb_connection = 0;
    std::uint64_t nb_layer = 0;
    std::uint64_t ef = 0;
    std::string_view distname;
};

// Writes both files of the point store `points`; returns the basename used. Compiled once per
// element type.
template <class T>
base::Result<std::string, HnswError> dump_point_store(const PointIndexation<T>& points,
                                                      const DumpRequest& request);

// A point store read back from a dump, waiting to be adopted by an index.
template <class T>
struct LoadedStore {
    Description description;
    // What the points live in (slots while they are of one size, as an index lays them out);
    // declared before them so that it goes after them.
    PointArena arena;
    PointSlots slots;
    PointTable table;  // the addresses of the points not in slots
    std::vector<std::vector<typename Point<T>::Ptr>> layers;
    Point<T>* entry = nullptr;
    std::uint64_t nb_point = 0;
    // The mapping the points borrow their vectors from, if any: the index keeps it.
    std::shared_ptr<const DataMap> mapping;
};
}  // namespace hnswio

struct HnswIoAccess {
    // Writes the description `d` (its point count and dimension taken under the walk's locks),
    // the layer sections and the entry point into `graph`, and the data records into `data`;
    // false on a write failure or a store without entry point. Compiled once per T.
    template <class T, class W>
    static bool dump_store(const PointIndexation<T>& points, hnswio::Description& d, W& graph,
                           W& data);

    // The point of serial `serial` (one more than the last one created in `slots`) in `slots`,
    // or in `arena` when it cannot go there, with a block for `list0_capacity` layer-0
    // neighbours: holding a copy of `v` (the block behind it), or, when `borrow`, borrowing `v`
    // (from a DataMap its index keeps alive; the block right behind the record).
    template <class T>
    static typename Point<T>::Ptr create_in(PointArena& arena, PointSlots& slots,
                                            std::uint32_t serial, std::span<const T> v,
                                            bool borrow, PointId id, std::uint64_t origin_id,
                                            std::size_t list0_capacity);

    template <class T>
    static void set_serial(Point<T>& p, std::uint32_t serial) {
        p.serial_ = serial;
    }

    // Moves a loaded store into the (empty) store of a new index. Compiled once per T.
    template <class T>
    static void adopt_store(PointIndexation<T>& into, hnswio::LoadedStore<T>&& store);

    template <class T, class D>
    static void adopt(Hnsw<T, D>& index, hnswio::LoadedStore<T>&& store) {
        const std::uint64_t dim = store.entry != nullptr ? store.entry->data().size() : 0;
        // Distances that keep a squared norm and a least exponent per vector (cosine) get them
        // back from the vector.
        if constexpr (requires(std::span<const T> v) { D::squared_norm(v); })
            for (auto& layer : store.layers)
                for (auto& p : layer) {
                    p->norm_ = D::squared_norm(p->data());
                    p->least_exponent_ =
                        static_cast<std::int16_t>(D::least_exponent(p->data()));
                    index.note_scale(p->norm_);
                }
        // Vectors read into memory lie right behind their records; borrowed ones do not.
        std::uint64_t uniform = store.entry == nullptr ? Hnsw<T, D>::kLengthUnset : dim;
        if (store.mapping != nullptr) uniform = Hnsw<T, D>::kLengthMixed;
        for (const auto& layer : store.layers)
            for (const auto& p : layer)
                if (p->data().size() != dim || p->data().data() != p->inline_data())
                    uniform = Hnsw<T, D>::kLengthMixed;
        index.uniform_length_.store(uniform, std::memory_order_relaxed);
        adopt_store(index.points_, std::move(store));
        index.data_dimension_ = dim;
        if constexpr (yardage::fixes_dimension<D>())
            if (index.points_.entry_point() != nullptr)
                index.fixed_dimension_.store(dim, std::memory_order_release);
        index.extend_candidates_ = true;
        index.keep_pruned_ = false;
        index.reloaded_ = true;
    }
};

// The dump operation of an index: writes `<dir>/<basename>.hnsw.graph` and `.hnsw.data` and
// returns the basename used. A fresh index overwrites files of that name; a reloaded index never
// overwrites an existing data file and picks `<basename>-<n>` (n below 10000) instead.
template <class T, class D>
base::Result<std::string, HnswError> file_dump(const Hnsw<T, D>& index,
                                               const std::filesystem::path& dir,
                                               std::string_view basename) {
    hnswio::DumpRequest request;
    request.dir = dir;
    request.basename = std::string(basename);
    request.overwrite = !index.reloaded();
    request.max_nb_connection = index.max_nb_connection();
    request.nb_layer = index.nb_layer();
    request.ef = index.ef_construction();
    request.distname = D::type_path();
    return hnswio::dump_point_store<T>(index.point_indexation(), request);
}

// The reload handle of a dump: a directory, a basename and the reload options. With the map
// flag on, a reload maps the data file (DataMap) and every point but the last `threshold` of the
// dump order borrows its vector from the mapping. The mapping is shared: the handle holds the
// latest one, and every index reloaded from a mapping holds that mapping, so it stays mapped as
// long as any of them lives, whatever the handle does next. Not thread-safe for mapped reloads.
class HnswIo {
public:
    HnswIo(std::filesystem::path dir, std::string basename)
        : dir_(std::move(dir)), basename_(std::move(basename)) {}
    HnswIo(const HnswIo&) = delete;
    HnswIo& operator=(const HnswIo&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    const std::string& basename() const { return basename_; }
    void set_reload_options(std::uint64_t in_memory_threshold, bool map_data) {
        threshold_ = in_memory_threshold;
        map_data_ = map_data;
    }
    // The mapping of the latest mapped reload, if any.
    const std::shared_ptr<const DataMap>& datamap() const { return datamap_; }

    // Rebuilds the dumped index with element type T and distance D. Fails when the files do not
    // open or hold no valid dump, or when the dump is of another element type or distance.
    template <class T, class D>
    base::Result<std::unique_ptr<Hnsw<T, D>>, HnswError> load_hnsw() {
        auto store = load_store<T>(D::type_path());
        if (!store) return base::fail(std::move(store.error()));
        std::uint64_t m = store->description.max_nb_connection;
        if (m == 0) m = MAX_NB_CONNECTION;
        auto index = Hnsw<T, D>::create(m, store->nb_point, NB_MAX_LAYER, store->description.ef);
        if (!index) return base::fail(std::move(index.error()));
        HnswIoAccess::adopt(**index, std::move(*store));
        return std::move(*index);
    }

    // The element-type part of a reload (everything but building the index). Compiled once per T.
    template <class T>
    base::Result<hnswio::LoadedStore<T>, HnswError> load_store(std::string_view distance_path);

private:
    std::filesystem::path dir_;
    std::string basename_;
    std::uint64_t threshold_ = 0;
    bool map_data_ = false;
    std::shared_ptr<const DataMap> datamap_;
};

}  // namespace tangle
