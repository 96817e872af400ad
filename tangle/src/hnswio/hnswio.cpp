// Writer and reader of the vector index's dump files (layouts in tangle/include/tangle/hnswio.hpp
// and FORMAT.md beside this file). Compiled once per element type; nothing here depends on the
// distance, so the (element type, distance) instances stay untouched.
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file_target.hpp"
#include "base/log.hpp"
#include "base/uuid.hpp"
#include "hnsw/hnsw_impl.hpp"
#include "tangle/hnswio.hpp"

#include "base/utf8.hpp"

static_assert(std::endian::native == std::endian::little,
              "dump files are little-endian and written from memory as is");

namespace tangle {
namespace {

constexpr const char* kIoTarget = "tangle::hnswio";
constexpr const char* kApiTarget = "tangle::api";

HnswError io_error(std::string message) { return HnswError{HnswErrorKind::Io, std::move(message)}; }

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// A file opened through a buffer of IO_BUFFER_SIZE bytes. Owns the file.
FilePtr open_buffered(const std::filesystem::path& path, const char* mode) {
    FilePtr f(std::fopen(path.c_str(), mode));
    if (f) std::setvbuf(f.get(), nullptr, _IOFBF, hnswio::IO_BUFFER_SIZE);
    return f;
}

// Sequential writer; remembers the first failure so that callers may test once per record.
class Writer {
public:
    explicit Writer(std::FILE* f) : f_(f) {}
    bool bytes(const void* p, std::size_t n) {
        // One thread owns each dump file: the unlocked call skips a lock per field.
        if (ok_ && n != 0 && ::fwrite_unlocked(p, 1, n, f_) != n) {
            ok_ = false;
            error_ = errno != 0 ? errno : EIO;
        }
        return ok_;
    }
    template <class V>
    bool put(V v) {
        return bytes(&v, sizeof v);
    }
    bool str(std::string_view s) { return put<std::uint64_t>(s.size()) && bytes(s.data(), s.size()); }
    bool ok() const { return ok_; }
    // The errno of the first failed write, 0 while none failed.
    int error() const { return error_; }
    // 0 on success, else the errno of the failed flush.
    int flush() { return std::fflush(f_) == 0 ? 0 : (errno != 0 ? errno : EIO); }

private:
    std::FILE* f_;
    bool ok_ = true;
    int error_ = 0;
};

// Sequential reader of one file through a buffer of its own: a record's fields are copied out
// of the buffer (or read in place with take), and the file is read a buffer at a time. A read
// past the end of the file fails. Knows how many bytes are left, so that a length read from a
// damaged file can be refused before anything is allocated for it. Owns the file.
class Reader {
public:
    Reader(FilePtr f, std::size_t capacity)
        : f_(std::move(f)), capacity_(capacity), buffer_(new char[capacity]) {
        pos_ = end_ = buffer_.get();
        struct stat st;
        if (::fstat(::fileno(f_.get()), &st) == 0 && st.st_size > 0)
            file_left_ = static_cast<std::uint64_t>(st.st_size);
    }
    bool bytes(void* p, std::size_t n) {
        if (n <= buffered()) {
            if (n != 0) std::memcpy(p, pos_, n);
            pos_ += n;
            return true;
        }
        return bytes_slow(p, n);
    }
    template <class V>
    bool get(V& v) {
        return bytes(&v, sizeof v);
    }
    // The next n bytes (n at most the buffer's capacity), consumed; null when the file ends
    // first. Valid until the next call.
    const char* take(std::size_t n) {
        if (n > buffered() && !fill(n)) return nullptr;
        const char* at = pos_;
        pos_ += n;
        return at;
    }
    bool skip(std::uint64_t n) {
        if (n > left()) return false;
        if (n <= buffered()) {
            pos_ += n;
            return true;
        }
        n -= buffered();
        pos_ = end_ = buffer_.get();
        if (::fseeko(f_.get(), static_cast<off_t>(n), SEEK_CUR) != 0) return false;
        file_left_ -= n;
        return true;
    }
    std::uint64_t left() const { return file_left_ + buffered(); }
    std::size_t capacity() const { return capacity_; }

private:
    std::size_t buffered() const { return static_cast<std::size_t>(end_ - pos_); }
    // Makes at least `want` (<= capacity) bytes buffered; false when the file ends first.
    bool fill(std::size_t want) {
        if (want > capacity_ || want > left()) return false;
        const std::size_t have = buffered();
        std::memmove(buffer_.get(), pos_, have);
        pos_ = buffer_.get();
        end_ = pos_ + have;
        const std::size_t ask =
            static_cast<std::size_t>(std::min<std::uint64_t>(capacity_ - have, file_left_));
        // One thread owns each reloaded file: the unlocked call skips the stream's lock.
        const std::size_t got = ::fread_unlocked(end_, 1, ask, f_.get());
        end_ += got;
        file_left_ = got == ask ? file_left_ - got : 0;  // a file cut while read ends here
        return buffered() >= want;
    }
    bool bytes_slow(void* p, std::size_t n) {
        if (n > left()) return false;
        if (n <= capacity_) {
            if (!fill(n)) return false;
            std::memcpy(p, pos_, n);
            pos_ += n;
            return true;
        }
        const std::size_t have = buffered();
        std::memcpy(p, pos_, have);
        pos_ = end_ = buffer_.get();
        const std::size_t rest = n - have;
        if (::fread_unlocked(static_cast<char*>(p) + have, 1, rest, f_.get()) != rest) {
            file_left_ = 0;
            return false;
        }
        file_left_ -= rest;
        return true;
    }

    FilePtr f_;
    std::size_t capacity_;
    std::unique_ptr<char[]> buffer_;
    char* pos_ = nullptr;
    char* end_ = nullptr;
    std::uint64_t file_left_ = 0;
};

// Buffer sizes of a reload's readers: the point and data files are read 256 KiB at a time, a
// description alone through a small buffer.
constexpr std::size_t kReloadBuffer = std::size_t{256} << 10;
constexpr std::size_t kDescriptionBuffer = 4096;

template <class V>
V load_le(const char* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

const HnswError kShortRead = io_error("failed to fill whole buffer");

bool path_exists(const std::filesystem::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

std::uint32_t random_suffix() {
    std::uint64_t draw = 0;
    base::fill_random(&draw, sizeof draw);
    return static_cast<std::uint32_t>(draw % 10000);
}

std::filesystem::path graph_path(const std::filesystem::path& dir, std::string_view base) {
    return dir / (std::string(base) + ".hnsw.graph");
}
std::filesystem::path data_path(const std::filesystem::path& dir, std::string_view base) {
    return dir / (std::string(base) + ".hnsw.data");
}

// How many random names a dump that must not overwrite tries before it gives up.
constexpr int kMaxNameTries = 100;

// One file of a dump being written. A dump never truncates the file it replaces: it writes a
// temporary file beside it, syncs it and renames it over the target, so that a failed dump
// leaves the previous one whole and readers that mapped the old file keep their bytes. A path
// through symbolic links writes the file the last link names. A target that exists and is no
// regular file (a device, a pipe) cannot be replaced that way and is written in place, as
// opening it for writing would; a pipe without a reader is refused rather than waited on, and a
// directory is refused.
class DumpFile {
public:
    DumpFile() = default;
    DumpFile(const DumpFile&) = delete;
    DumpFile& operator=(const DumpFile&) = delete;
    DumpFile(DumpFile&&) = default;
    ~DumpFile() { abandon(); }

    // 0 or the errno of the failure.
    int open(const std::filesystem::path& path) {
        auto followed = base::follow_links(path);
        if (!followed) return followed.error();
        target_ = std::move(*followed);
        struct stat st;
        in_place_ = ::stat(target_.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
        if (in_place_) return open_in_place(S_ISDIR(st.st_mode));
        for (int tries = 0; tries < 16 && !file_; ++tries) {
            temp_ = target_;
            temp_ += fmt::format(".tmp-{}-{}", ::getpid(), random_suffix());
            const int fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0) {
                const int err = errno;
                if (err == EEXIST) continue;
                temp_.clear();
                return err;
            }
            if (!adopt(fd)) return EIO;  // the empty temporary file goes with abandon()
        }
        return file_ ? 0 : EEXIST;
    }
    std::FILE* get() const { return file_.get(); }

    // Flushes and syncs the written bytes; 0 or the errno of the failure.
    int finish_writing() {
        if (std::fflush(file_.get()) != 0) return errno != 0 ? errno : EIO;
        if (!in_place_ && ::fsync(::fileno(file_.get())) != 0) return errno;
        return 0;
    }
    // Puts the synced temporary file in the target's place; 0 or the errno of the failure.
    int commit() {
        if (in_place_) return 0;
        if (std::fclose(file_.release()) != 0) return errno != 0 ? errno : EIO;
        if (::rename(temp_.c_str(), target_.c_str()) != 0) return errno;
        temp_.clear();
        return 0;
    }
    // Removes the temporary file of a dump that failed (the target is left as it was).
    void abandon() {
        file_.reset();
        if (!temp_.empty()) ::unlink(temp_.c_str());
        temp_.clear();
    }
    // The directory a committed rename happened in (empty for a file written in place).
    std::filesystem::path renamed_in() const {
        if (in_place_) return {};
        return target_.has_parent_path() ? target_.parent_path() : std::filesystem::path(".");
    }

private:
    int open_in_place(bool is_directory) {
        if (is_directory) return EISDIR;
        const auto fd = base::open_in_place(target_);
        if (!fd) return fd.error();
        return adopt(*fd) ? 0 : EIO;
    }
    // Buffers an open descriptor; on failure closes it.
    bool adopt(int fd) {
        file_.reset(::fdopen(fd, "wb"));
        if (!file_) {
            ::close(fd);
            return false;
        }
        std::setvbuf(file_.get(), nullptr, _IOFBF, hnswio::IO_BUFFER_SIZE);
        return true;
    }

    std::filesystem::path target_;
    std::filesystem::path temp_;
    FilePtr file_;
    bool in_place_ = false;
};

// Syncs a directory so that the renames in it last; 0 or the errno of the failure.
int sync_dir(const std::filesystem::path& dir) {
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int rc = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return rc;
}

// Writes the description record; false on a refused layer count or a write failure.
bool dump_description(Writer& w, const hnswio::Description& d) {
    VLOG_INFO(kIoTarget, "in dump of description");
    w.put(hnswio::MAGICDESCR_4);
    w.put(d.dumpmode);
    w.put(d.max_nb_connection);
    w.put(d.level_scale);
    w.put(d.nb_layer);
    if (d.nb_layer != NB_MAX_LAYER) {
        VLOG_ERROR(kIoTarget, "dump of Description, nb_layer != NB_MAX_LAYER");
        return false;
    }
    VLOG_INFO(kIoTarget, "dumping ef {}", d.ef);
    w.put(d.ef);
    VLOG_INFO(kIoTarget, "dumping nb point {}", d.nb_point);
    w.put(d.nb_point);
    VLOG_INFO(kIoTarget, "dumping dimension of data {}", d.dimension);
    w.put(d.dimension);
    VLOG_INFO(kIoTarget, "distance name {} ", d.distname);
    w.str(d.distname);
    VLOG_INFO(kIoTarget, "T name {} ", d.type_name);
    w.str(d.type_name);
    return w.ok();
}

struct NeighbourEntry {
    std::uint64_t origin_id;
    PointId p_id;
    float distance;
};

}  // namespace

template <class T>
void HnswIoAccess::adopt_store(PointIndexation<T>& into, hnswio::LoadedStore<T>&& store) {
    std::lock_guard e(into.entry_mutex_);  // the index's lock order: entry point, then layers
    std::unique_lock g(into.layers_mutex_);
    into.borrowed_ = std::move(store.mapping);
    into.arena_.absorb(std::move(store.arena));
    into.slots_.take(std::move(store.slots));
    into.table_.take(std::move(store.table));
    into.points_by_layer_.resize(std::max<std::size_t>(into.points_by_layer_.size(),
                                                       store.layers.size()));
    for (std::size_t l = 0; l < store.layers.size(); ++l) {
        into.points_by_layer_[l] = std::move(store.layers[l]);
        into.layer_counts_[l].store(into.points_by_layer_[l].size(), std::memory_order_release);
    }
    into.nb_point_.store(store.nb_point, std::memory_order_release);
    std::uint64_t m = store.description.max_nb_connection;
    if (m == 0) m = MAX_NB_CONNECTION;
    into.level_sampler_.~LevelSampler();
    new (&into.level_sampler_) LevelSampler(LevelSampler::with_scale(m, store.description.level_scale));
    into.entry_point_.store(store.entry, std::memory_order_release);
}

template <class T>
typename Point<T>::Ptr HnswIoAccess::create_in(PointArena& arena, PointSlots& slots,
                                               std::uint32_t serial, std::span<const T> v,
                                               bool borrow, PointId id, std::uint64_t origin_id,
                                               std::size_t list0_capacity) {
    const std::size_t bytes =
        borrow ? sizeof(Point<T>) + Point<T>::List::block_bytes(list0_capacity)
               : Point<T>::owned_bytes(v.size(), list0_capacity);
    void* raw = slots.place(serial, bytes);
    if (raw == nullptr) raw = arena.allocate(bytes);
    if (!borrow) return Point<T>::create_owned(v, id, origin_id, list0_capacity, raw);
    Point<T>* p = new (raw) Point<T>();
    p->borrowed_memory_ = true;
    p->p_id_ = id;
    p->origin_id_ = origin_id;
    p->data_ = v.data();
    p->size_ = static_cast<std::uint32_t>(v.size());
    p->list0_.lend(static_cast<char*>(raw) + sizeof(Point<T>), list0_capacity);
    return typename Point<T>::Ptr(p);
}

namespace hnswio {

base::Result<std::string, HnswError> dump_basename(const std::filesystem::path& dir,
                                                   const std::string& requested, bool overwrite) {
    std::string name = requested;
    if (overwrite) return name;
    for (int tries = 0; path_exists(data_path(dir, name)); ++tries) {
        if (tries == kMaxNameTries) {
            VLOG_ERROR(kIoTarget, "DumpInit : no free name for {:?} in dir {:?}", requested,
                       dir.string());
            return base::fail(io_error(fmt::format(
                "could not find a free dump name for {:?}: {} names tried", requested,
                kMaxNameTries)));
        }
        name = fmt::format("{}-{}", requested, random_suffix());
    }
    return name;
}

template <class T>
base::Result<std::string, HnswError> dump_point_store(const PointIndexation<T>& points,
                                                      const DumpRequest& request) {
    VLOG_INFO(kApiTarget, "Hnsw::file_dump: dumping in dir {:?} with (unique) basename : {}",
              request.dir.string(), request.basename);
    auto basename = dump_basename(request.dir, request.basename, request.overwrite);
    if (!basename) return base::fail(std::move(basename.error()));
    VLOG_DEBUG(kIoTarget, "DumpInit : dumping in dir {:?} with (unique) basename : {}",
               request.dir.string(), *basename);
    DumpFile gfile, dfile;
    for (auto [file, path] : {std::pair{&gfile, graph_path(request.dir, *basename)},
                              std::pair{&dfile, data_path(request.dir, *basename)}}) {
        if (file->open(path) != 0) {
            VLOG_ERROR(kIoTarget, "DumpInit::init : could not open file {:?}", path.string());
            return base::fail(io_error("HnswIo::init : could not open file"));
        }
    }

    Description d;
    d.dumpmode = 1;
    d.max_nb_connection = static_cast<std::uint8_t>(request.max_nb_connection);
    // The multiplier of the sampler's 1 / ln M, not the scale itself: a reload multiplies.
    d.level_scale = 1.0;
    d.nb_layer = static_cast<std::uint8_t>(request.nb_layer);
    d.ef = request.ef;
    d.distname = std::string(request.distname);
    d.type_name = std::string(element_type_name<T>());
    VLOG_DEBUG(kIoTarget, "dump  obtained typename {}", d.type_name);

    Writer graph(gfile.get());
    Writer data(dfile.get());
    const bool ok = request.nb_layer <= 255 && HnswIoAccess::dump_store(points, d, graph, data);
    int err = data.error() != 0 ? data.error() : graph.error();
    if (err == 0) err = dfile.finish_writing();
    if (err == 0) err = gfile.finish_writing();
    if (err != 0) return base::fail(io_error(std::strerror(err)));
    if (!ok) return base::fail(io_error("unexpected error"));
    // Data first: until the graph file is replaced too, a reader of the old graph meets a data
    // file whose records it checks one by one.
    if ((err = dfile.commit()) != 0 || (err = gfile.commit()) != 0)
        return base::fail(io_error(std::strerror(err)));
    // The renames last with their directories: the request's, or those the links led to.
    const auto data_dir = dfile.renamed_in(), graph_dir = gfile.renamed_in();
    for (const auto& dir : {data_dir, graph_dir == data_dir ? std::filesystem::path() : graph_dir})
        if (!dir.empty() && (err = sync_dir(dir)) != 0) return base::fail(io_error(std::strerror(err)));
    VLOG_INFO(kApiTarget, "\n End of dump, directory : {:?} file basename : {}\n",
              request.dir.string(), *basename);
    return std::move(*basename);
}

}  // namespace hnswio
}  // namespace tangle

namespace tangle {

template <class T, class W>
bool HnswIoAccess::dump_store(const PointIndexation<T>& points, hnswio::Description& d, W& graph,
                              W& data) {
    // Lock order of the whole index: the entry point's lock, then the layer lock. While the
    // layer lock is held no point can be added, so the count and dimension written first
    // describe exactly the points walked; the entry point read here is one of them.
    std::unique_lock entry_guard(const_cast<std::mutex&>(points.entry_mutex_));
    std::shared_lock layers(points.layers_mutex_);
    Point<T>* entry = points.entry_point_.load(std::memory_order_acquire);
    entry_guard.unlock();
    d.nb_point = 0;
    for (const auto& layer : points.points_by_layer_) d.nb_point += layer.size();
    d.dimension = entry != nullptr ? entry->data().size() : 0;
    if (!dump_description(graph, d)) return false;
    data.put(hnswio::MAGICDATAP);
    data.put(d.dimension);

    const auto nb_layers = static_cast<std::uint8_t>(points.points_by_layer_.size());
    graph.put(nb_layers);
    std::vector<std::vector<NeighbourEntry>> lists(NB_MAX_LAYER);
    // The name of every point by serial, taken in one pass over the points (serials are dense
    // below the count, and none is added under the layer lock): a list entry then reads a
    // small table instead of its point's record, at random over the whole store.
    struct Name {
        std::uint64_t origin_id;
        PointId p_id;
    };
    std::vector<Name> names(d.nb_point);
    for (const auto& layer : points.points_by_layer_)
        for (const auto& p : layer) {
            if (p->serial() >= names.size()) std::abort();  // a broken store invariant
            names[p->serial()] = {p->origin_id(), p->p_id()};
        }
    for (std::size_t l = 0; l < points.points_by_layer_.size(); ++l) {
        const auto& layer = points.points_by_layer_[l];
        VLOG_DEBUG(kIoTarget, "dumping layer {}, nb_point {}", l, layer.size());
        graph.put(hnswio::MAGICLAYER);
        graph.template put<std::uint64_t>(layer.size());
        for (std::size_t r = 0; r < layer.size(); ++r) {
            const Point<T>& p = *layer[r];
            // A point store whose ids disagree with the positions is a broken invariant.
            if (p.p_id().layer != l || p.p_id().rank != static_cast<std::int32_t>(r)) std::abort();
            graph.put(hnswio::MAGICPOINT);
            graph.put(p.origin_id());
            graph.put(p.p_id().layer);
            graph.put(p.p_id().rank);
            {
                std::shared_lock pl(p.lock());
                for (std::size_t i = 0; i < NB_MAX_LAYER; ++i) {
                    lists[i].clear();
                    for (const ListEntry& n : p.list(i)) {
                        if (n.serial >= names.size()) std::abort();
                        const Name& q = names[n.serial];
                        lists[i].push_back({q.origin_id, q.p_id, n.dist_to_ref});
                    }
                }
            }
            for (std::size_t i = 0; i < NB_MAX_LAYER; ++i) {
                VLOG_TRACE(kIoTarget, "point {} layer {} nb neighbours {}", p.p_id(), i,
                           lists[i].size());
                graph.template put<std::uint64_t>(lists[i].size());
                for (const auto& n : lists[i]) {
                    graph.put(n.origin_id);
                    graph.put(n.p_id.layer);
                    graph.put(n.p_id.rank);
                    graph.put(n.distance);
                }
            }
            const auto v = p.data();
            data.put(hnswio::MAGICDATAP);
            data.put(p.origin_id());
            data.template put<std::uint64_t>(v.size() * sizeof(T));
            data.bytes(v.data(), v.size_bytes());
            if (!graph.ok() || !data.ok()) return false;
        }
    }
    if (entry == nullptr) {
        VLOG_ERROR(kIoTarget, "entry point not initialized");
        return false;
    }
    graph.put(entry->origin_id());
    graph.put(entry->p_id().layer);
    graph.put(entry->p_id().rank);
    VLOG_INFO(kIoTarget, "dumped entry_point origin_d {}, p_id {} ", entry->origin_id(),
              entry->p_id());
    return graph.ok() && data.ok();
}

namespace {

// The two files of a dump being reloaded, the graph file read past its description.
struct OpenDump {
    Reader graph;
    Reader data;
    hnswio::Description description;
};

base::Result<hnswio::Description, HnswError> read_description(Reader& r) {
    hnswio::Description d;
    std::uint32_t magic = 0;
    if (!r.get(magic)) return base::fail(kShortRead);
    VLOG_DEBUG(kIoTarget, " magic {} ", magic);
    switch (magic) {
        case hnswio::MAGICDESCR_4: d.format_version = 4; break;
        case hnswio::MAGICDESCR_3: d.format_version = 3; break;
        case hnswio::MAGICDESCR_2: d.format_version = 2; break;
        default:
            VLOG_ERROR(kIoTarget, "bad magic");
            return base::fail(io_error("bad magic at descr beginning"));
    }
    if (!r.get(d.dumpmode) || !r.get(d.max_nb_connection)) return base::fail(kShortRead);
    VLOG_INFO(kIoTarget, "\n dumpmode {} ", d.dumpmode);
    VLOG_INFO(kIoTarget, " max_nb_connection {} ", d.max_nb_connection);
    d.level_scale = 1.0;
    if (d.format_version == 4) {
        if (!r.get(d.level_scale)) return base::fail(kShortRead);
        VLOG_INFO(kIoTarget, " level scale : {} ", d.level_scale);
    }
    if (!r.get(d.nb_layer) || !r.get(d.ef) || !r.get(d.nb_point) || !r.get(d.dimension))
        return base::fail(kShortRead);
    VLOG_INFO(kIoTarget, "\nnb_layer  {} ", d.nb_layer);
    VLOG_INFO(kIoTarget, "ef  {} ", d.ef);
    VLOG_INFO(kIoTarget, "\tnb_point {} dimension {} ", d.nb_point, d.dimension);
    std::uint64_t len = 0;
    if (!r.get(len)) return base::fail(kShortRead);
    if (len > hnswio::MAX_NAME_LENGTH) {
        VLOG_INFO(kIoTarget, " length of distance name > 256");
        return base::fail(io_error("bad length for distance name"));
    }
    d.distname.resize(len);
    if (!r.bytes(d.distname.data(), len)) return base::fail(kShortRead);
    if (!base::is_valid_utf8(d.distname)) return base::fail(io_error("invalid utf-8 sequence"));
    if (!r.get(len)) return base::fail(kShortRead);
    if (len > hnswio::MAX_NAME_LENGTH) {
        VLOG_ERROR(kIoTarget, " length of T name should not exceed 256");
        return base::fail(io_error("bad lenght for T name"));
    }
    d.type_name.resize(len);
    if (!r.bytes(d.type_name.data(), len)) return base::fail(kShortRead);
    if (!base::is_valid_utf8(d.type_name)) return base::fail(io_error("invalid utf-8 sequence"));
    VLOG_DEBUG(kIoTarget, " end of description load \n");
    return d;
}

base::Result<OpenDump, HnswError> init_reload(const HnswIo& io) {
    VLOG_INFO(kIoTarget, "reloading from basename : {}", io.basename());
    FilePtr files[2];
    const std::filesystem::path paths[2] = {graph_path(io.dir(), io.basename()),
                                            data_path(io.dir(), io.basename())};
    for (int k = 0; k < 2; ++k) {
        // The readers buffer the files themselves: the stream reads straight into their buffers.
        files[k].reset(std::fopen(paths[k].c_str(), "rbe"));
        if (!files[k]) {
            std::string msg = fmt::format("HnswIo::init : could not open file {:?}", paths[k].string());
            VLOG_ERROR(kIoTarget, "{}", msg);
            return base::fail(io_error(std::move(msg)));
        }
        std::setvbuf(files[k].get(), nullptr, _IONBF, 0);
    }
    OpenDump open{Reader(std::move(files[0]), kReloadBuffer),
                  Reader(std::move(files[1]), kReloadBuffer), {}};
    auto d = read_description(open.graph);
    if (!d) return base::fail(std::move(d.error()));
    open.description = std::move(*d);
    return open;
}

std::string_view last_component(std::string_view path) {
    const auto pos = path.rfind("::");
    return pos == std::string_view::npos ? path : path.substr(pos + 2);
}

}  // namespace

namespace hnswio {

base::Result<Description, HnswError> load_description(const std::filesystem::path& graph_path) {
    FilePtr f = open_buffered(graph_path, "rbe");
    if (!f) {
        VLOG_ERROR(kIoTarget, "no such file, load_hnsw_description: could not open file {:?}",
                   graph_path.string());
        return base::fail(io_error(fmt::format(
            "no such file, load_hnsw_description: could not open file {:?}", graph_path.string())));
    }
    Reader r(std::move(f), kDescriptionBuffer);
    return read_description(r);
}

}  // namespace hnswio

template <class T>
base::Result<hnswio::LoadedStore<T>, HnswError> HnswIo::load_store(
    std::string_view distance_path) {
    using namespace hnswio;
    VLOG_DEBUG(kIoTarget, "HnswIo::load_hnsw ");
    const auto start = std::chrono::system_clock::now();
    auto opened = init_reload(*this);
    if (!opened) {
        VLOG_ERROR(kIoTarget, "{}", opened.error().message);
        return base::fail(io_error("could not reload HNSW structure"));
    }
    const Description& d = opened->description;
    VLOG_INFO(kIoTarget, "format version : {}", d.format_version);
    // Only full neighbour entries (layer and rank beside the id) name their points; any other
    // mode would resolve every neighbour to one point.
    if (d.dumpmode != 1)
        return base::fail(io_error(fmt::format(
            "dump mode {} cannot be reloaded: only mode 1 (full neighbour entries) can",
            d.dumpmode)));
    Reader& graph = opened->graph;
    Reader& data = opened->data;

    std::uint32_t magic = 0;
    std::uint64_t data_dim = 0;
    if (!data.get(magic)) return base::fail(kShortRead);
    if (magic != MAGICDATAP)
        return base::fail(io_error("magic not equal to MAGICDATAP in load_point"));
    if (!data.get(data_dim)) return base::fail(kShortRead);
    if (data_dim != d.dimension)
        return base::fail(
            io_error(fmt::format("data dimension incoherent {} {} ", data_dim, d.dimension)));

    VLOG_DEBUG(kIoTarget, "distance in description = {}", d.distname);
    if (last_component(distance_path) != last_component(d.distname)) {
        VLOG_ERROR(kIoTarget, " distance in type argument : {}", distance_path);
        VLOG_ERROR(kIoTarget, "error , dump is for distance = {}", d.distname);
        return base::fail(io_error(fmt::format(
            "error in distances : dumped distance is : {} asked distance in loading is : {}",
            d.distname, distance_path)));
    }
    VLOG_DEBUG(kIoTarget, "T type name in dump = {}", d.type_name);
    if (d.type_name != element_type_name<T>()) {
        VLOG_ERROR(kIoTarget,
                   " typename loaded in  description {} do not correspond to instanciation type {}",
                   d.type_name, element_type_name<T>());
        return base::fail(io_error("incohrent size of T in description"));
    }
    // Points borrow only from a mapping of this very dump: when mapping fails, a mapping the
    // handle kept from an earlier reload (maybe of other files) is never used, and the points
    // are read into memory instead.
    std::shared_ptr<const DataMap> mapping;
    if (map_data_) {
        auto map = DataMap::from_hnsw<T>(dir_, basename_);
        if (!map) {
            VLOG_ERROR(kIoTarget, "load_hnsw could not initialize mmap");
        } else {
            VLOG_INFO(kIoTarget, "reload using mmap");
            mapping = std::make_shared<const DataMap>(std::move(*map));
            datamap_ = mapping;
        }
    }
    const bool use_map = mapping != nullptr;
    // Lists past the 16 a point can hold are refused (the store has 16 slots).
    if (d.nb_layer > NB_MAX_LAYER)
        return base::fail(io_error("inconsistent number of layers in description"));

    std::uint8_t nb_layers = 0;
    if (!graph.get(nb_layers)) return base::fail(kShortRead);
    VLOG_DEBUG(kIoTarget, "\tnb layer {}", nb_layers);
    if (nb_layers > NB_MAX_LAYER) return base::fail(io_error("inconsistent number of layErrers"));

    LoadedStore<T> store;
    store.layers.resize(NB_MAX_LAYER);
    // Every point record and vector goes into the store's slots (or arena), the layer-0 list
    // block right behind the vector, as an insertion lays them out. A list is written into its
    // block as it is read, each neighbour named by its rank in place of its serial and its layer
    // in the entry's mark, and resolved once every point exists (nothing but the block holds
    // the entries meanwhile).
    std::uint64_t m = d.max_nb_connection;
    if (m == 0) m = MAX_NB_CONNECTION;
    const std::size_t list0_capacity = static_cast<std::size_t>(2 * m + 1);
    struct Named {
        std::uint32_t serial;  // the rank
        float dist_to_ref;
        std::uint8_t layer;
    };
    std::vector<std::vector<Named>> lists(NB_MAX_LAYER);
    // Point record: magic, origin id, layer, rank; a neighbour entry: origin id, layer, rank,
    // distance; a data record's head: magic, origin id, byte length.
    constexpr std::size_t kPointHead = 4 + 8 + 1 + 4;
    constexpr std::size_t kEntryBytes = 8 + 1 + 4 + 4;
    constexpr std::size_t kDataHead = 4 + 8 + 8;
    const std::size_t entries_per_take = graph.capacity() / kEntryBytes;
    std::uint64_t still_to_load = d.nb_point;
    std::vector<T> vec;
    const HnswError bad_point = io_error("error reading graph data for point");
    for (std::uint8_t l = 0; l < nb_layers; ++l) {
        VLOG_DEBUG(kIoTarget, "loading layer {}", l);
        std::uint64_t n = 0;
        if (!graph.get(magic)) return base::fail(kShortRead);
        if (magic != MAGICLAYER) return base::fail(io_error("bad magic at layer beginning"));
        if (!graph.get(n)) return base::fail(kShortRead);
        VLOG_DEBUG(kIoTarget, " layer {} , nb points {}", l, n);
        store.layers[l].reserve(static_cast<std::size_t>(std::min(n, graph.left() / kPointHead)));
        for (std::uint64_t j = 0; j < n; ++j) {
            // Graph record.
            const char* head = graph.take(kPointHead);
            if (head == nullptr) return base::fail(bad_point);
            magic = load_le<std::uint32_t>(head);
            if (magic != MAGICPOINT) {
                VLOG_ERROR(kIoTarget, "got instead of MAGICPOINT {}", magic);
                VLOG_ERROR(kIoTarget, "in load_point_indexation, loading of point {} failed", j);
                return base::fail(bad_point);
            }
            const auto origin = load_le<std::uint64_t>(head + 4);
            PointId id;
            id.layer = load_le<std::uint8_t>(head + 12);
            id.rank = load_le<std::int32_t>(head + 13);
            VLOG_DEBUG(kIoTarget, "in load_point_graph, got origin_id : {}, p_id : {}", origin, id);
            for (std::size_t i = 0; i < d.nb_layer; ++i) {
                std::uint64_t c = 0;
                lists[i].clear();
                if (!graph.get(c)) return base::fail(bad_point);
                if (c > graph.left() / kEntryBytes) return base::fail(bad_point);
                for (std::uint64_t done = 0; done < c;) {
                    const std::size_t step =
                        static_cast<std::size_t>(std::min<std::uint64_t>(c - done, entries_per_take));
                    const char* at = graph.take(step * kEntryBytes);
                    if (at == nullptr) return base::fail(bad_point);
                    for (std::size_t k = 0; k < step; ++k, at += kEntryBytes)
                        lists[i].push_back({load_le<std::uint32_t>(at + 9),
                                            load_le<float>(at + 13),
                                            load_le<std::uint8_t>(at + 8)});
                    done += step;
                }
            }
            // Data record.
            std::uint64_t data_origin = 0, len = 0;
            const bool whole_head = data.left() >= kDataHead;
            if (whole_head) {
                const char* dh = data.take(kDataHead);
                magic = load_le<std::uint32_t>(dh);
                data_origin = load_le<std::uint64_t>(dh + 4);
                len = load_le<std::uint64_t>(dh + 12);
            } else if (!data.get(magic) || (magic == MAGICDATAP && !data.get(data_origin))) {
                return base::fail(kShortRead);
            }
            if (magic != MAGICDATAP)
                return base::fail(io_error(fmt::format(
                    "magic not equal to MAGICDATAP in load_point, point_id : {}", origin)));
            if (data_origin != origin)
                return base::fail(io_error("origin_id incoherent between graph and data"));
            if (!whole_head) return base::fail(kShortRead);  // no room for the byte length
            // A record holds its own vector's bytes: vectors of one index may differ in length
            // (Levenshtein, Jaccard), so the dimension of the description sizes nothing here.
            std::uint64_t want = len;
            std::uint64_t skip_before = 0;
            if (d.format_version == 2) {
                std::uint64_t k = 0;
                if (len < 8 || !data.get(k)) return base::fail(io_error("data record too short"));
                if (k > (len - 8) / sizeof(T)) return base::fail(io_error("data record too short"));
                want = k * sizeof(T);
                skip_before = 8;
            } else if (len % sizeof(T) != 0) {
                VLOG_ERROR(kIoTarget, "loading point {}", origin);
                return base::fail(io_error(fmt::format(
                    "data record of point {} has {} bytes, no whole number of {}-byte elements",
                    origin, len, sizeof(T))));
            }
            if (len - skip_before < want) {
                // The payload must hold the whole vector: a shorter one is no vector.
                VLOG_ERROR(kIoTarget, "loading point {}", origin);
                return base::fail(io_error("data record too short"));
            }
            if (len - skip_before > data.left()) {
                VLOG_ERROR(kIoTarget, "loading point {}", origin);
                return base::fail(kShortRead);
            }
            const bool from_map =
                use_map && static_cast<std::int64_t>(still_to_load) > static_cast<std::int64_t>(threshold_);
            if (use_map && still_to_load == threshold_)
                VLOG_INFO(kIoTarget, "Switching to points in memory. nb points stiil to load {}",
                          still_to_load);
            std::optional<std::span<const T>> mapped;
            if (from_map) {
                if (!data.skip(len - skip_before)) return base::fail(kShortRead);
                VLOG_DEBUG(kIoTarget, "constructing point from datamap, dataid : {}", origin);
                mapped = mapping->get_data<T>(origin);
                if (!mapped)
                    return base::fail(io_error(fmt::format("no mapped data for point {}", origin)));
            } else {
                vec.resize(want / sizeof(T));
                if (!data.bytes(vec.data(), want) || !data.skip(len - skip_before - want)) {
                    VLOG_ERROR(kIoTarget, "loading point {}", origin);
                    return base::fail(kShortRead);
                }
            }
            if (id.layer != l || id.rank != static_cast<std::int64_t>(j)) {
                VLOG_DEBUG(kIoTarget, "Origin= {},  p_id = {}", origin, id);
                VLOG_DEBUG(kIoTarget, "Storing at l {}, r {}", l, j);
                return base::fail(io_error("point stored out of place"));
            }
            if (still_to_load == 0) return base::fail(io_error("more points than announced"));
            --still_to_load;
            const auto serial = static_cast<std::uint32_t>(store.nb_point);
            auto point = HnswIoAccess::create_in<T>(
                store.arena, store.slots, serial, mapped ? *mapped : std::span<const T>(vec),
                mapped.has_value(), id, origin, std::max(lists[0].size(), list0_capacity));
            HnswIoAccess::set_serial(*point, serial);
            if (serial >= store.slots.end()) store.table.set(serial, point.get());
            ++store.nb_point;
            for (std::size_t i = 0; i < d.nb_layer; ++i)
                if (!lists[i].empty()) {
                    auto& target = point->mutable_list(i);
                    target.assign(lists[i]);
                    for (std::size_t k = 0; k < lists[i].size(); ++k)
                        target.set_mark(k, lists[i][k].layer);
                }
            store.layers[l].push_back(std::move(point));
        }
    }
    VLOG_INFO(kIoTarget, "end of layer loading, allocating PointIndexation, nb points loaded {}",
              store.nb_point);
    auto find = [&](PointId id) -> Point<T>* {
        if (id.layer >= store.layers.size() || id.rank < 0 ||
            static_cast<std::uint64_t>(id.rank) >= store.layers[id.layer].size())
            return nullptr;
        return store.layers[id.layer][id.rank].get();
    };
    // Points were created layer by layer in rank order, each with the next serial: the serial
    // of (layer, rank) is the count of the layers below plus the rank (no read of the point).
    std::vector<std::uint32_t> first_serial(store.layers.size() + 1, 0);
    for (std::size_t l = 0; l < store.layers.size(); ++l)
        first_serial[l + 1] =
            first_serial[l] + static_cast<std::uint32_t>(store.layers[l].size());
    std::vector<ListEntry> list;
    for (auto& layer : store.layers)
        for (auto& owner : layer)
            for (std::size_t i = 0; i < owner->list_slots(); ++i) {
                const auto& named = owner->list(i);
                if (named.empty()) continue;
                list.resize(named.size());
                for (std::size_t k = 0; k < named.size(); ++k) {
                    const std::uint8_t nlayer = named.marks()[k];
                    const std::uint32_t rank = named.serials()[k];
                    if (nlayer >= store.layers.size() || rank >= store.layers[nlayer].size())
                        return base::fail(io_error(fmt::format(
                            "neighbour {} names no loaded point",
                            PointId{nlayer, static_cast<std::int32_t>(rank)})));
                    list[k] = {first_serial[nlayer] + rank, named.dists()[k]};
                }
                // Written nearest first: the sort only has work in a file written otherwise.
                auto nearer_first = [](const auto& a, const auto& b) {
                    return a.dist_to_ref < b.dist_to_ref;
                };
                if (!std::is_sorted(list.begin(), list.end(), nearer_first))
                    std::stable_sort(list.begin(), list.end(), nearer_first);
                std::lock_guard pl(owner->lock());
                owner->mutable_list(i).assign(list);
            }
    std::uint64_t entry_origin = 0;
    PointId entry_id;
    if (!graph.get(entry_origin) || !graph.get(entry_id.layer) || !graph.get(entry_id.rank))
        return base::fail(kShortRead);
    VLOG_INFO(kIoTarget, "found entry point, origin_id {} , layer {}, rank in layer {} ",
              entry_origin, entry_id.layer, entry_id.rank);
    store.entry = find(entry_id);
    if (store.entry == nullptr)
        return base::fail(io_error(fmt::format("entry point {} names no loaded point", entry_id)));
    VLOG_INFO(kIoTarget, " loaded entry point, origin_id {} p_id {}", store.entry->origin_id(),
              entry_id);
    store.description = opened->description;
    store.mapping = std::move(mapping);
    VLOG_DEBUG(kIoTarget, "Exiting load_pointIndexation");
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now() - start)
                          .count();
    VLOG_DEBUG(kIoTarget, "load_hnsw completed");
    VLOG_INFO(kIoTarget, "reload_hnsw : elapsed system time(s) {}",
              static_cast<double>(std::max<std::int64_t>(secs, 0)));
    return store;
}

// Point<T>::Deleter is instantiated here too: callers destroy loaded stores that failed.
#define TANGLE_HNSWIO_INSTANTIATE(T)                                                          \
    template void Point<T>::Deleter::operator()(Point<T>*) const;                             \
    template void HnswIoAccess::adopt_store<T>(PointIndexation<T>&, hnswio::LoadedStore<T>&&); \
    template base::Result<std::string, HnswError> hnswio::dump_point_store<T>(                \
        const PointIndexation<T>&, const hnswio::DumpRequest&);                               \
    template base::Result<hnswio::LoadedStore<T>, HnswError> HnswIo::load_store<T>(           \
        std::string_view);                                                                    \
    template Point<T>::Ptr HnswIoAccess::create_in<T>(PointArena&, PointSlots&, std::uint32_t, \
                                                      std::span<const T>, bool, PointId,      \
                                                      std::uint64_t, std::size_t);

TANGLE_HNSWIO_INSTANTIATE(float)
TANGLE_HNSWIO_INSTANTIATE(std::int32_t)
TANGLE_HNSWIO_INSTANTIATE(std::uint32_t)
TANGLE_HNSWIO_INSTANTIATE(std::uint16_t)
TANGLE_HNSWIO_INSTANTIATE(std::uint8_t)

}  // namespace tangle
