// C exports around dump files: file_dump_*, the reload request get_hnswio, the description
// reader load_hnsw_description and the loaders load_hnswdump_<type>_<distance>. Dumps and
// reloads use the current directory "."; only load_hnsw_description takes a whole path.
#include <cstdio>
#include <cstring>

#include "libext/graph_only.hpp"
#include "libext/handle.hpp"

// A reload request handed to C: the decoded dump name right behind this header, in one malloc'd
// block, so that free() releases it (the loaders build their tangle::HnswIo from it).
struct HnswIo {
    // Length in bytes of the name that follows this header. It is the only record of where the
    // name ends, as no terminating zero is stored.
    std::uint64_t name_len;

    // The view starts at the first byte after the header and points into the same block, so it
    // must not be used once the block is freed.
    std::string_view name() const {
        return {reinterpret_cast<const char*>(this + 1), static_cast<std::size_t>(name_len)};
    }
};

namespace tangle::libext {
namespace {

// Shared by the dump and the loaders, so that a name given to file_dump_* is found again by a
// reload from the same current directory.
const std::filesystem::path kDumpDir = ".";

// The lines some failures print on standard output besides the log (callers of the C
// interface see them without a logger).
void print_line(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Returns 1 for a written dump and -1 for a null handle or a failed dump. The basename really used
// comes back in file_dump's result but is not passed on; a graph-only index may have written to a
// name with a number appended.
std::int64_t dump_export(HnswHandle* h, std::uint64_t name_len, const std::uint8_t* name) {
    return guarded("file_dump", std::int64_t{-1}, [&]() -> std::int64_t {
        VLOG_INFO(kTarget, "receiving request for file dump");
        if (h == nullptr) {
            VLOG_ERROR(kTarget, "file_dump: null handle");
            return -1;
        }
        const std::string basename = decode(name_len, name);
        // The variant has one alternative per element type; the generic lambda is compiled for
        // each, so no export needs to know which type the handle holds.
        auto dumped = std::visit(
            [&](const auto& api) { return api->file_dump(kDumpDir, basename); }, h->api);
        if (dumped) return 1;
        // The writer refuses a description of other than 16 layers.
        if (h->nb_layer != NB_MAX_LAYER) print_line("dump of Description, nb_layer != NB_MAX_LAYER");
        VLOG_ERROR(kTarget, "dump to {:?} failed: {}", basename, dumped.error().message);
        return -1;
    });
}

// Copies `text` into a malloc'd array for a C record (null for an empty text).
bool copy_text(const std::string& text, std::uint64_t& len, char*& out) {
    // Separates a failed allocation from the null array that an empty text gives; testing the
    // pointer alone would confuse the two.
    bool ok = true;
    out = c_array<char>(text.size(), ok);
    if (!ok) return false;
    // No terminating zero is added, so the C side must go by the length. The test keeps memcpy
    // away from the null array of an empty text.
    if (!text.empty()) std::memcpy(out, text.data(), text.size());
    len = text.size();
    return true;
}

// Builds the C record in three steps, each with its own failure: open the file, read the
// description, copy it out. The first two are logged and printed; running out of memory just gives
// null.
CDescription* describe(std::uint64_t path_len, const std::uint8_t* path_bytes) {
    const std::string path = decode(path_len, path_bytes);
    // Opened only to tell a file that cannot be opened from one that holds no readable
    // description; load_description is given the path, not this stream. The "e" in the mode keeps
    // the descriptor from being inherited across exec.
    if (std::FILE* f = std::fopen(path.c_str(), "rbe")) {
        std::fclose(f);
    } else {
        const std::string line =
            fmt::format("no such file, load_hnsw_description: could not open file {:?}", path);
        VLOG_ERROR(kTarget, "{}", line);
        print_line(line);
        return nullptr;
    }
    auto d = hnswio::load_description(path);
    if (!d) {
        VLOG_ERROR(kTarget, "could not get descrption of hnsw from file {:?}", path);
        VLOG_DEBUG(kTarget, "{}", d.error().message);
        print_line(fmt::format("could not get descrption of hnsw from file {:?} ", path));
        return nullptr;
    }
    // Zeroed memory leaves both text pointers null until copy_text fills them, which the cleanup
    // below relies on.
    auto* out = static_cast<CDescription*>(std::calloc(1, sizeof(CDescription)));
    if (out == nullptr) return nullptr;
    out->dumpmode = 1;
    out->max_nb_connection = d->max_nb_connection;
    out->nb_layer = d->nb_layer;
    out->ef = d->ef;
    out->reserved = 0;
    out->dimension = d->dimension;
    // The type name is copied only after the distance name succeeded. If the second copy fails,
    // distname is the one array already made, so freeing it and the record is enough.
    if (!copy_text(d->distname, out->distname_len, out->distname) ||
        !copy_text(d->type_name, out->type_name_len, out->type_name)) {
        std::free(out->distname);
        std::free(out);
        return nullptr;
    }
    // The caller now owns three separate blocks: the record and its two text arrays.
    return out;
}

// Common end of both kinds of reload. The exact reason is logged at debug level and a general
// warning above it. The handle gets NB_MAX_LAYER, the only layer count the dump writer accepts, so
// a reloaded index can be dumped again.
template <class T>
HnswHandle* loaded(base::Result<std::unique_ptr<HnswApi<T>>, HnswError> api,
                   std::string_view basename) {
    if (!api) {
        VLOG_DEBUG(kTarget, "reload of {:?} failed: {}", basename, api.error().message);
        VLOG_WARN(kTarget, "an error occured, could not reload data from {}", basename);
        return nullptr;
    }
    return new_handle<T>(std::move(*api), NB_MAX_LAYER);
}

// T and D are fixed by the export's name and not read from the request. The request is only read,
// so it can serve several loads and stays the caller's to free.
template <class T, class D>
HnswHandle* load_export(const ::HnswIo* io) {
    return guarded("load_hnswdump", static_cast<HnswHandle*>(nullptr), [&]() -> HnswHandle* {
        if (io == nullptr) {
            VLOG_ERROR(kTarget, "load_hnswdump: null reload handle");
            return nullptr;
        }
        // Inside this namespace HnswIo alone means the reload class, which is why the C record is
        // written ::HnswIo in the parameter.
        tangle::HnswIo reload(kDumpDir, std::string(io->name()));
        auto index = reload.template load_hnsw<T, D>();
        // The error is wrapped anew because the failed result is typed for a concrete index, while
        // loaded expects one for HnswApi<T>.
        if (!index) return loaded<T>(base::fail(std::move(index.error())), io->name());
        return loaded<T>(make_hnsw_api(std::move(*index)), io->name());
    });
}

// Needs no element type or distance from the caller: graph_only::load reads the links of the dump
// and skips its vectors.
HnswHandle* load_graph_only_export(const ::HnswIo* io) {
    return guarded("load_hnswdump_NoData_DistNoDist", static_cast<HnswHandle*>(nullptr),
                   [&]() -> HnswHandle* {
        if (io == nullptr) {
            VLOG_ERROR(kTarget, "load_hnswdump_NoData_DistNoDist: null reload handle");
            return nullptr;
        }
        return loaded<yardage::NoData>(graph_only::load(kDumpDir, io->name()), io->name());
    });
}

}  // namespace
}  // namespace tangle::libext

using namespace tangle::libext;

// The typed loaders: (suffix, element type, distance).
#define TANGLE_LIBEXT_LOADERS(X)                                                              \
    X(f32, float, DistL1) X(f32, float, DistL2) X(f32, float, DistDot)                        \
    X(f32, float, DistJeffreys) X(f32, float, DistJensenShannon) X(f32, float, DistCosine)    \
    X(i32, std::int32_t, DistL1) X(i32, std::int32_t, DistL2) X(i32, std::int32_t, DistHamming) \
    X(u16, std::uint16_t, DistL1) X(u16, std::uint16_t, DistL2)                               \
    X(u16, std::uint16_t, DistHamming) X(u16, std::uint16_t, DistLevenshtein)                 \
    X(u32, std::uint32_t, DistL1) X(u32, std::uint32_t, DistL2)                               \
    X(u32, std::uint32_t, DistHamming) X(u32, std::uint32_t, DistJaccard)                     \
    X(u8, std::uint8_t, DistL1) X(u8, std::uint8_t, DistL2) X(u8, std::uint8_t, DistHamming)  \
    X(u8, std::uint8_t, DistJaccard)

// The suffix S only forms the function name; T and D choose the code. For example X(f32, float,
// DistL2) defines load_hnswdump_f32_DistL2, which calls load_export<float, yardage::DistL2>.
#define TANGLE_LIBEXT_LOADER(S, T, D)                        \
    HnswHandle* load_hnswdump_##S##_##D(HnswIo* io) {        \
        return load_export<T, yardage::D>(io);               \
    }

extern "C" {

// One function under five names: the dump goes through the handle's table, whatever suffix.
int64_t file_dump_f32(HnswHandle* h, uint64_t name_len, const uint8_t* name) {
    return dump_export(h, name_len, name);
}
int64_t file_dump_i32(HnswHandle* h, uint64_t name_len, const uint8_t* name) {
    return dump_export(h, name_len, name);
}
int64_t file_dump_u16(HnswHandle* h, uint64_t name_len, const uint8_t* name) {
    return dump_export(h, name_len, name);
}
int64_t file_dump_u32(HnswHandle* h, uint64_t name_len, const uint8_t* name) {
    return dump_export(h, name_len, name);
}
int64_t file_dump_u8(HnswHandle* h, uint64_t name_len, const uint8_t* name) {
    return dump_export(h, name_len, name);
}

// Only records the name and touches no file, so a missing dump shows up later, in the loader.
HnswIo* get_hnswio(uint64_t name_len, const uint8_t* name) {
    return guarded("get_hnswio", static_cast<HnswIo*>(nullptr), [&]() -> HnswIo* {
        const std::string decoded = decode(name_len, name);
        // Header and name share one block: with the 8-byte header, a name of 5 bytes takes 13 and
        // starts at offset 8.
        auto* io = static_cast<HnswIo*>(std::malloc(sizeof(HnswIo) + decoded.size()));
        if (io == nullptr) return nullptr;
        // The length of the decoded string, not the caller's name_len: the two can differ when
        // decoding replaces bytes.
        io->name_len = decoded.size();
        if (!decoded.empty()) std::memcpy(io + 1, decoded.data(), decoded.size());
        return io;
    });
}

CDescription* load_hnsw_description(uint64_t path_len, const uint8_t* path) {
    return guarded("load_hnsw_description", static_cast<CDescription*>(nullptr),
                   [&] { return describe(path_len, path); });
}

// Expanded inside the extern "C" block, so that each loader gets its plain C name.
TANGLE_LIBEXT_LOADERS(TANGLE_LIBEXT_LOADER)

HnswHandle* load_hnswdump_NoData_DistNoDist(HnswIo* io) { return load_graph_only_export(io); }

}  // extern "C"
