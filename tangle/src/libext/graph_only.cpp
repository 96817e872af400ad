// The graph-only index (graph_only.hpp): its reload, its dump and its operations table. The
// file layouts are those of every dump (tangle/src/hnswio/FORMAT.md); what differs here is
// that no element type or distance is required of the dump, vectors are skipped on reload, and
// the dump writes data records of length 0.
#include "libext/graph_only.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unordered_map>
#include <vector>

#include "base/log.hpp"
#include "hnsw/hnsw_impl.hpp"
#include "tangle/hnswio.hpp"

namespace tangle {

using yardage::NoData;
using yardage::NoDist;
using GraphIndex = Hnsw<NoData, NoDist>;

// hnswio compiles the store adoption for the five element types only; the graph-only store is
// adopted here the same way (same fields, same level sampler from the dump's description).
template <>
void HnswIoAccess::adopt_store<NoData>(PointIndexation<NoData>& into,
                                       hnswio::LoadedStore<NoData>&& store) {
    // Entry point, then layers: the one lock order of every index operation.
    std::lock_guard e(into.entry_mutex_);
    std::unique_lock g(into.layers_mutex_);
    // Only ever grows the vector: if the index already has 16 layers and the store brings fewer,
    // the extra ones stay.
    into.points_by_layer_.resize(
        std::max<std::size_t>(into.points_by_layer_.size(), store.layers.size()));
    for (std::size_t l = 0; l < store.layers.size(); ++l) {
        into.points_by_layer_[l] = std::move(store.layers[l]);
        // Published after the layer has been moved in, with release order, so that a thread
        // reading the count with acquire order also sees the points it counts.
        into.layer_counts_[l].store(into.points_by_layer_[l].size(), std::memory_order_release);
    }
    into.slots_.take(std::move(store.slots));
    into.table_.take(std::move(store.table));
    into.nb_point_.store(store.nb_point, std::memory_order_release);
    // The description keeps this number in one byte, so 256 is stored as 0. Reading 0 back as
    // MAX_NB_CONNECTION restores it; read_graph applies the same rule.
    std::uint64_t m = store.description.max_nb_connection;
    if (m == 0) m = MAX_NB_CONNECTION;
    // The sampler is replaced in place: the old one is destroyed and a new one is built at the
    // same address from the dump's own scale. Both locks are still held here.
    into.level_sampler_.~LevelSampler();
    new (&into.level_sampler_)
        LevelSampler(LevelSampler::with_scale(m, store.description.level_scale));
    // Stored last, so that a thread which sees the new entry point with acquire order also sees
    // the layers, slots and table set before it.
    into.entry_point_.store(store.entry, std::memory_order_release);
}

namespace graph_only {
namespace {

constexpr const char* kIoTarget = "tangle::hnswio";

HnswError io_error(std::string message) { return HnswError{HnswErrorKind::Io, std::move(message)}; }

// Makes every early return in read_graph and dump close its files. unique_ptr does not call it for
// null, so a failed fopen needs no special case. The result of fclose is dropped, which is why
// Writer::finish flushes and checks first.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// The buffer size must be set before the first read or write on the stream. A file that cannot be
// opened comes back as null for the caller to test.
FilePtr open_buffered(const std::filesystem::path& path, const char* mode) {
    FilePtr f(std::fopen(path.c_str(), mode));
    if (f) std::setvbuf(f.get(), nullptr, _IOFBF, hnswio::IO_BUFFER_SIZE);
    return f;
}

// Sequential reader that knows how many bytes are left, so that counts and lengths read from a
// damaged file are refused before anything is read or allocated for them.
class Reader {
public:
    // Takes the whole file size as the bytes left, so a Reader must be made while the stream is
    // still at its start. If the size cannot be had, or is zero, left_ stays 0 and every get
    // fails.
    explicit Reader(std::FILE* f) : f_(f) {
        struct stat st;
        if (::fstat(::fileno(f), &st) == 0 && st.st_size > 0)
            left_ = static_cast<std::uint64_t>(st.st_size);
    }
    // Reads the raw bytes of V in the machine's own byte order, so V must be a plain value whose
    // size matches the field in the file. The size is checked against left_ before reading.
    template <class V>
    bool get(V& v) {
        if (sizeof v > left_ || std::fread(&v, 1, sizeof v, f_) != sizeof v) return false;
        left_ -= sizeof v;
        return true;
    }
    // A length beyond the end of the file is refused before any read. Otherwise the bytes are read
    // and dropped in blocks: 10000 bytes go as 4096, 4096 and 1808.
    bool skip(std::uint64_t n) {
        if (n > left_) return false;
        char buf[4096];
        while (n > 0) {
            const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof buf));
            if (std::fread(buf, 1, step, f_) != step) return false;
            left_ -= step;
            n -= step;
        }
        return true;
    }

private:
    std::FILE* f_;
    std::uint64_t left_ = 0;
};

// Remembers the first failed write and then ignores later ones, so dump can write field after
// field without tests and ask once, through finish, whether it all worked.
class Writer {
public:
    explicit Writer(std::FILE* f) : f_(f) {}
    // The type of the argument decides how many bytes are written. Callers therefore cast or name
    // the type wherever the format needs a given width.
    template <class V>
    void put(V v) {
        if (ok_ && std::fwrite(&v, 1, sizeof v, f_) != sizeof v) ok_ = false;
    }
    // Writes an 8-byte length, then the bytes without a terminating zero; description_size counts
    // the two names in the same way.
    void str(std::string_view s) {
        put<std::uint64_t>(s.size());
        if (ok_ && !s.empty() && std::fwrite(s.data(), 1, s.size(), f_) != s.size()) ok_ = false;
    }
    // True when every write and the final flush succeeded.
    bool finish() { return std::fflush(f_) == 0 && ok_; }

private:
    std::FILE* f_;
    bool ok_ = true;
};

// Appends the suffix to the text instead of replacing an extension, so dots in the name survive:
// "a.b" becomes "a.b.hnsw.graph".
std::filesystem::path file_of(const std::filesystem::path& dir, std::string_view base,
                              const char* suffix) {
    return dir / (std::string(base) + suffix);
}

// Bytes of the description record as written in format `version`.
std::uint64_t description_size(const hnswio::Description& d) {
    // Only format 4 holds the level scale. Its fixed fields make 55 bytes, so names of 20 and 3
    // bytes give a record of 78. The sum must follow the fields that dump writes, or read_graph
    // starts on the layers at the wrong place.
    const std::uint64_t scale = d.format_version == 4 ? sizeof(double) : 0;
    return 4 + 1 + 1 + scale + 1 + 8 + 8 + 8 + 8 + d.distname.size() + 8 + d.type_name.size();
}

// A neighbour as the files hold it, by origin id and position. In memory lists refer to points by
// pointer or serial, which exist only once the points are loaded.
struct Entry {
    std::uint64_t origin_id;
    PointId p_id;
    float distance;
};

const HnswError kShortRead = io_error("failed to fill whole buffer");

// Reads the graph and data files side by side, one record of each per point, into a local store.
// It then links the neighbours, finds the entry point and hands the store to a new index. Every
// failure returns before that hand-over, so no half-loaded index gets out.
base::Result<std::unique_ptr<GraphIndex>, HnswError> read_graph(const std::filesystem::path& dir,
                                                                std::string_view basename) {
    using namespace hnswio;
    VLOG_INFO(kIoTarget, "reloading from basename : {}", basename);
    const auto gpath = file_of(dir, basename, ".hnsw.graph");
    const auto dpath = file_of(dir, basename, ".hnsw.data");
    FilePtr gfile = open_buffered(gpath, "rbe");
    // The data file is opened only after the graph file, so when gfile is null the graph path is
    // the one to report, and otherwise the data path.
    FilePtr dfile = gfile ? open_buffered(dpath, "rbe") : nullptr;
    if (!gfile || !dfile) {
        const auto& missing = gfile ? dpath : gpath;
        VLOG_ERROR(kIoTarget, "HnswIo::init : could not open file {:?}", missing.string());
        return base::fail(io_error("could not reload HNSW structure"));
    }
    // Works from the path and not from gfile, whose stream is still at its start. That is why the
    // Reader below has to skip the description itself.
    auto described = load_description(gpath);
    if (!described) return base::fail(std::move(described.error()));
    const Description& d = *described;
    VLOG_INFO(kIoTarget, "format version : {}", d.format_version);
    VLOG_INFO(kIoTarget, " distname in generic type argument {:?}", NoDist::type_path());
    VLOG_DEBUG(kIoTarget, "distance in description = {:?}", d.distname);
    VLOG_DEBUG(kIoTarget, "T type name in dump = {:?}", d.type_name);
    // This count later bounds the index into each point's lists, which has NB_MAX_LAYER places.
    if (d.nb_layer > NB_MAX_LAYER)
        return base::fail(io_error("inconsistent number of layers in description"));

    Reader graph(gfile.get());
    Reader data(dfile.get());
    if (!graph.skip(description_size(d))) return base::fail(kShortRead);
    std::uint32_t magic = 0;
    std::uint64_t dim = 0;
    if (!data.get(magic) || !data.get(dim)) return base::fail(kShortRead);
    if (magic != MAGICDATAP)
        return base::fail(io_error("magic not equal to MAGICDATAP in load_point"));
    // Both files state the dimension; a difference means that they do not belong to the same dump.
    if (dim != d.dimension)
        return base::fail(io_error(fmt::format("data dimension incoherent {} {} ", dim, d.dimension)));

    // The number of layer blocks that follow, which is separate from d.nb_layer, the number of
    // neighbour lists stored per point. It is bounded because it indexes store.layers.
    std::uint8_t nb_layers = 0;
    if (!graph.get(nb_layers)) return base::fail(kShortRead);
    if (nb_layers > NB_MAX_LAYER) return base::fail(io_error("inconsistent number of layers"));

    LoadedStore<NoData> store;
    store.description = d;
    store.layers.resize(NB_MAX_LAYER);
    // A neighbour may be stored later in the file than the point that lists it, so the entries
    // wait here until all points exist.
    std::vector<std::vector<std::vector<Entry>>> lists_by_point;  // in load order
    const HnswError bad_point = io_error("error reading graph data for point");
    for (std::uint8_t l = 0; l < nb_layers; ++l) {
        std::uint64_t n = 0;
        if (!graph.get(magic) || !graph.get(n)) return base::fail(kShortRead);
        if (magic != MAGICLAYER) return base::fail(io_error("bad magic at layer beginning"));
        // Nothing is reserved from n: a count that is too large simply ends in a failed read.
        for (std::uint64_t j = 0; j < n; ++j) {
            std::uint64_t origin = 0;
            PointId id;
            if (!graph.get(magic) || magic != MAGICPOINT) {
                VLOG_ERROR(kIoTarget, "got instead of MAGICPOINT {}", magic);
                return base::fail(bad_point);
            }
            if (!graph.get(origin) || !graph.get(id.layer) || !graph.get(id.rank))
                return base::fail(bad_point);
            // The stored id must equal the place where the point is read: the third point of layer
            // 2 has to be layer 2, rank 2. The find lambda below uses ids directly as indexes and
            // depends on this.
            if (id.layer != l || id.rank < 0 || static_cast<std::uint64_t>(id.rank) != j)
                return base::fail(io_error("point stored out of place"));
            // Tested before the point is added: with 100 points announced, the 101st record is
            // refused.
            if (store.nb_point == d.nb_point) return base::fail(io_error("more points than announced"));
            std::vector<std::vector<Entry>> lists(NB_MAX_LAYER);
            // Only d.nb_layer lists are in the file; the remaining ones up to NB_MAX_LAYER stay
            // empty.
            for (std::size_t i = 0; i < d.nb_layer; ++i) {
                std::uint64_t c = 0;
                if (!graph.get(c)) return base::fail(bad_point);
                for (std::uint64_t k = 0; k < c; ++k) {
                    Entry e{};
                    if (!graph.get(e.origin_id)) return base::fail(bad_point);
                    // In dumpmode 1 the position stands between the origin id and the distance, in
                    // the order dump writes it.
                    if (d.dumpmode == 1 && (!graph.get(e.p_id.layer) || !graph.get(e.p_id.rank)))
                        return base::fail(bad_point);
                    if (!graph.get(e.distance)) return base::fail(bad_point);
                    lists[i].push_back(e);
                }
            }
            // The data record must be there and belong to this point; its payload is skipped.
            std::uint64_t data_origin = 0, len = 0;
            if (!data.get(magic)) return base::fail(kShortRead);
            if (magic != MAGICDATAP)
                return base::fail(io_error(fmt::format(
                    "magic not equal to MAGICDATAP in load_point, point_id : {}", origin)));
            if (!data.get(data_origin)) return base::fail(kShortRead);
            if (data_origin != origin)
                return base::fail(io_error("origin_id incoherent between graph and data"));
            if (!data.get(len) || !data.skip(len)) return base::fail(kShortRead);
            auto point = Point<NoData>::create_owned({}, id, origin);
            // The serial is the load order: 0 for the first point, then upwards across layers. The
            // table maps it back to a plain pointer, while ownership goes to store.layers below;
            // moving the owner does not move the point.
            HnswIoAccess::set_serial(*point, static_cast<std::uint32_t>(store.nb_point));
            store.table.set(static_cast<std::uint32_t>(store.nb_point), point.get());
            ++store.nb_point;
            store.layers[l].push_back(std::move(point));
            lists_by_point.push_back(std::move(lists));
        }
    }
    // Resolves a position from the file to a loaded point, or null when the layer or rank is out
    // of range.
    auto find = [&](PointId id) -> Point<NoData>* {
        if (id.layer >= store.layers.size() || id.rank < 0 ||
            static_cast<std::uint64_t>(id.rank) >= store.layers[id.layer].size())
            return nullptr;
        return store.layers[id.layer][static_cast<std::size_t>(id.rank)].get();
    };
    // Runs along with the two loops, which visit layers and ranks in the order they were loaded,
    // so lists_by_point[next] belongs to owner.
    std::size_t next = 0;
    for (auto& layer : store.layers) {
        for (auto& owner : layer) {
            auto& lists = lists_by_point[next++];
            std::lock_guard pl(owner->lock());
            for (std::size_t i = 0; i < lists.size(); ++i) {
                if (lists[i].empty()) continue;
                std::vector<PointWithDistance<NoData>> list;
                for (const Entry& e : lists[i]) {
                    // One neighbour that cannot be resolved fails the whole reload; it is not
                    // dropped from the list.
                    Point<NoData>* nb = find(e.p_id);
                    if (nb == nullptr)
                        return base::fail(
                            io_error(fmt::format("neighbour {} names no loaded point", e.p_id)));
                    list.push_back({nb, e.distance, nb->serial()});
                }
                // Lists are kept nearest first whatever order the file has; entries at equal
                // distance keep their order from the file.
                std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
                    return a.dist_to_ref < b.dist_to_ref;
                });
                owner->mutable_list(i).assign(list);
            }
        }
    }
    // The entry point closes the graph file. Its position decides which point is used; the origin
    // id is only logged.
    std::uint64_t entry_origin = 0;
    PointId entry_id;
    if (!graph.get(entry_origin) || !graph.get(entry_id.layer) || !graph.get(entry_id.rank))
        return base::fail(kShortRead);
    store.entry = find(entry_id);
    if (store.entry == nullptr)
        return base::fail(io_error(fmt::format("entry point {} names no loaded point", entry_id)));
    VLOG_INFO(kIoTarget, " loaded entry point, origin_id {} p_id {}", entry_origin, entry_id);

    std::uint64_t m = d.max_nb_connection;
    if (m == 0) m = MAX_NB_CONNECTION;
    // Room is asked for exactly the points loaded, and always for NB_MAX_LAYER layers, so that
    // dump later writes a layer count matching its 16 lists per point.
    auto index = GraphIndex::create(m, store.nb_point, NB_MAX_LAYER, d.ef);
    if (!index) return base::fail(std::move(index.error()));
    HnswIoAccess::adopt(**index, std::move(store));
    return std::move(*index);
}

// The dump of a graph-only index. The index is always a reload, so an existing dump of the
// requested name is never overwritten: "<basename>-<n>" (n below 10000) is used instead.
base::Result<std::string, HnswError> dump(const GraphIndex& index, const std::filesystem::path& dir,
                                          std::string_view requested) {
    using namespace hnswio;
    // The free name has to be settled before the files are opened, because mode "w" empties an
    // existing file.
    const auto named = dump_basename(dir, std::string(requested), false);
    if (!named) return base::fail(named.error());
    const std::string& basename = *named;
    VLOG_DEBUG(kIoTarget, "DumpInit : dumping in dir {:?} with (unique) basename : {}",
               dir.string(), basename);
    const auto gpath = file_of(dir, basename, ".hnsw.graph");
    const auto dpath = file_of(dir, basename, ".hnsw.data");
    FilePtr gfile = open_buffered(gpath, "wbe");
    FilePtr dfile = gfile ? open_buffered(dpath, "wbe") : nullptr;
    if (!gfile || !dfile) {
        VLOG_ERROR(kIoTarget, "{} : could not open file {:?}",
                   gfile ? "DumpInit::init" : "DumpInit::new", (gfile ? dpath : gpath).string());
        return base::fail(io_error("HnswIo::init : could not open file"));
    }
    const PointIndexation<NoData>& points = index.point_indexation();
    Point<NoData>* entry = points.entry_point();
    // An index without an entry point cannot be dumped: read_graph refuses a dump whose entry
    // names no loaded point.
    if (entry == nullptr) return base::fail(io_error("entry point not initialized"));

    Writer graph(gfile.get());
    Writer data(dfile.get());
    // From here to the type name, order and widths must match description_size and what
    // load_description reads. The magic announces format 4, hence the 8-byte multiplier; the 1
    // after it is the dumpmode, which promises a position with each neighbour.
    graph.put(MAGICDESCR_4);
    graph.put(std::uint8_t{1});
    // One byte: 256 wraps to 0, which the reload turns back into MAX_NB_CONNECTION.
    graph.put(static_cast<std::uint8_t>(index.max_nb_connection()));
    graph.put(1.0);  // the level multiplier: a reload derives the scale from max_nb_connection
    graph.put(static_cast<std::uint8_t>(index.nb_layer()));
    graph.put(index.ef_construction());
    graph.put(points.nb_point());
    graph.put(std::uint64_t{0});  // dimension: points hold no data
    graph.str(NoDist::type_path());
    graph.str(kTypeName);
    // Header of the data file. Its dimension must repeat the 0 of the description, since a reload
    // compares the two.
    data.put(MAGICDATAP);
    data.put(std::uint64_t{0});

    // All NB_MAX_LAYER layers are written; an empty one is just its magic and a count of 0.
    graph.put(static_cast<std::uint8_t>(NB_MAX_LAYER));
    std::vector<const Point<NoData>*> layer_points;
    std::vector<Entry> list;
    for (std::size_t l = 0; l < NB_MAX_LAYER; ++l) {
        layer_points.clear();
        // The points are collected first because their count goes into the file ahead of them. The
        // pointers are borrowed from the index.
        points.for_each_point(l, [&](const Point<NoData>& p) { layer_points.push_back(&p); });
        VLOG_DEBUG(kIoTarget, "dumping layer {}, nb_point {}", l, layer_points.size());
        graph.put(MAGICLAYER);
        graph.put<std::uint64_t>(layer_points.size());
        for (const Point<NoData>* p : layer_points) {
            graph.put(MAGICPOINT);
            graph.put(p->origin_id());
            graph.put(p->p_id().layer);
            graph.put(p->p_id().rank);
            for (std::size_t i = 0; i < NB_MAX_LAYER; ++i) {
                list.clear();
                {
                    // The list is copied under the point's shared lock and written after its
                    // release, so no lock is held during file output and the count matches the
                    // entries that follow it.
                    std::shared_lock pl(p->lock());
                    for (const ListEntry& n : p->list(i)) {
                        // In memory a list entry knows its neighbour only by serial; the file
                        // needs the origin id and position, so the point is looked up.
                        const Point<NoData>* q = points.point_of(n.serial);
                        list.push_back({q->origin_id(), q->p_id(), n.dist_to_ref});
                    }
                }
                graph.put<std::uint64_t>(list.size());
                for (const Entry& e : list) {
                    graph.put(e.origin_id);
                    graph.put(e.p_id.layer);
                    graph.put(e.p_id.rank);
                    graph.put(e.distance);
                }
            }
            // One record per point, in the same order as in the graph file. A reload reads both
            // files in step and compares the origin ids.
            data.put(MAGICDATAP);
            data.put(p->origin_id());
            data.put(std::uint64_t{0});
        }
    }
    graph.put(entry->origin_id());
    graph.put(entry->p_id().layer);
    graph.put(entry->p_id().rank);
    // Both results are taken before the test, so the graph file is flushed even when the data file
    // failed.
    const bool data_ok = data.finish();
    const bool graph_ok = graph.finish();
    if (!data_ok || !graph_ok) return base::fail(io_error(std::strerror(errno)));
    VLOG_INFO("tangle::api", "\n End of dump, directory : {:?} file basename : {}\n",
              dir.string(), basename);
    // The name really used, which may carry a number that the caller did not ask for.
    return basename;
}

// Lets a graph-only index be used through the same interface as the others. Calls are passed
// straight to the index it owns, except file_dump, which goes to the dump function above and its
// records of length 0.
class GraphOnlyApi final : public HnswApi<NoData> {
public:
    explicit GraphOnlyApi(std::unique_ptr<GraphIndex> index) : index_(std::move(index)) {}

    base::Result<void, HnswError> insert_data(std::span<const NoData> v,
                                              std::uint64_t origin_id) override {
        return index_->insert(v, origin_id);
    }
    base::Result<std::vector<Neighbour>, HnswError> search_neighbours(
        std::span<const NoData> query, std::uint64_t k, std::uint64_t ef) const override {
        return index_->search(query, k, ef);
    }
    base::Result<void, HnswError> parallel_insert_data(std::span<const Item> items) override {
        return index_->parallel_insert(items);
    }
    base::Result<std::vector<std::vector<Neighbour>>, HnswError> parallel_search_neighbours(
        std::span<const std::span<const NoData>> queries, std::uint64_t k,
        std::uint64_t ef) const override {
        return index_->parallel_search(queries, k, ef);
    }
    base::Result<std::string, HnswError> file_dump(const std::filesystem::path& dir,
                                                   std::string_view basename) const override {
        return dump(*index_, dir, basename);
    }
    std::string_view distance_type_path() const override { return NoDist::type_path(); }

private:
    std::unique_ptr<GraphIndex> index_;
};

}  // namespace

// Public entry to the reload: an error from read_graph is passed on as it is, and a loaded index
// is wrapped in GraphOnlyApi. The caller owns the result and sees only the HnswApi interface.
base::Result<std::unique_ptr<HnswApi<NoData>>, HnswError> load(const std::filesystem::path& dir,
                                                                std::string_view basename) {
    auto index = read_graph(dir, basename);
    if (!index) return base::fail(std::move(index.error()));
    return std::unique_ptr<HnswApi<NoData>>(std::make_unique<GraphOnlyApi>(std::move(*index)));
}

}  // namespace graph_only
}  // namespace tangle
