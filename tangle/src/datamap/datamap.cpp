// DataMap (tangle/datamap.hpp): maps a dump's data file and indexes its records by origin id.
#include "tangle/datamap.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "base/log.hpp"
#include "tangle/hnswio.hpp"

namespace tangle {
namespace {
constexpr const char* kTarget = "tangle::datamap";
// Gives the failures raised in this file the Io kind, including a type or dimension mismatch; only
// the text tells them apart. An error from the description loader keeps its own kind.
HnswError map_error(std::string m) { return HnswError{HnswErrorKind::Io, std::move(m)}; }

// Copies the bytes instead of casting the pointer, because fields need not be aligned: the
// dimension sits at byte 4, and a u8 payload of 3 bytes shifts the records after it to odd
// offsets. The caller must make sure sizeof(V) bytes are mapped at p.
template <class V>
V load(const unsigned char* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
}  // namespace

// Checks the graph file's description first, then maps the data file and walks its records once to
// fill offsets_, so later lookups need no scan. element_size must not be zero, since record
// lengths are divided by it.
base::Result<DataMap, HnswError> DataMap::from_hnsw(const std::filesystem::path& dir,
                                                    const std::string& basename,
                                                    std::string_view type_name,
                                                    std::size_t element_size) {
    const auto gpath = dir / (basename + ".hnsw.graph");
    auto description = hnswio::load_description(gpath);
    if (!description) {
        VLOG_ERROR(kTarget, "DataMap: could not open file {:?}", gpath.string());
        return base::fail(std::move(description.error()));
    }
    if (description->format_version < 3) {
        VLOG_ERROR(kTarget, "data mapping needs a dump of format version 3 or later, got {}",
                   description->format_version);
        return base::fail(map_error("data mapping needs a dump of format version 3 or later"));
    }
    VLOG_INFO(kTarget, "Got typename from reload : {}", description->type_name);
    // The names must match exactly because size alone cannot tell types apart: f32 and i32 records
    // both pass the 4-byte length check below.
    if (description->type_name != type_name) {
        VLOG_ERROR(kTarget, "Description has typename {}, function type argument is : {}",
                   description->type_name, type_name);
        return base::fail(map_error("type error"));
    }
    DataMap map;
    map.path_ = dir / (basename + ".hnsw.data");
    map.type_name_ = description->type_name;
    map.dimension_ = description->dimension;
    map.distname_ = description->distname;
    const int fd = ::open(map.path_.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    // fstat runs only on a valid descriptor, so the branch closes fd only when fstat was what
    // failed.
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        if (fd >= 0) ::close(fd);
        VLOG_ERROR(kTarget, "Could not open file : {:?}", map.path_.string());
        return base::fail(map_error("could not open data file"));
    }
    // mmap rejects a length of zero, so an empty file goes straight to the same failure branch.
    void* addr = st.st_size > 0 ? ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ,
                                         MAP_PRIVATE, fd, 0)
                                : MAP_FAILED;
    ::close(fd);  // the mapping stays valid without the descriptor
    if (addr == MAP_FAILED) {
        VLOG_ERROR(kTarget, "Could not memory map : {:?}", map.path_.string());
        return base::fail(map_error("could not memory map data file"));
    }
    // Base and length are set together because the destructor passes both to munmap.
    map.base_ = static_cast<const unsigned char*>(addr);
    map.length_ = static_cast<std::size_t>(st.st_size);
    VLOG_INFO(kTarget, "Mmap done on file : {:?}", map.path_.string());
    // From here on `map` unmaps on every failure path.
    if (map.length_ < 12 || load<std::uint32_t>(map.base_) != hnswio::MAGICDATAP)
        return base::fail(map_error("magic not equal to MAGICDATAP in mmap"));
    // The file header is 12 bytes: a 4-byte magic, then this 8-byte dimension. The length test
    // above covers both reads.
    const auto dim = load<std::uint64_t>(map.base_ + 4);
    if (dim != map.dimension_) {
        VLOG_ERROR(kTarget,
                   "Description and data do not agree on dimension, data got : {}, description got : {}",
                   dim, map.dimension_);
        return base::fail(map_error("description and data do not agree on dimension"));
    }
    VLOG_INFO(kTarget, "Got dimension : {}", dim);
    // Records are walked by their own lengths; a record cut by the end of the file ends the
    // walk (whole-record tail bytes are ignored), a bad magic fails it.
    std::size_t off = 12;
    // A record is a 20-byte header (magic 4, origin id 8, payload length 8) and its payload. off
    // never passes length_, so the subtraction cannot wrap. With three f32 values, the record at
    // 12 has len 12 and the next one starts at 44.
    while (map.length_ - off >= 20) {
        if (load<std::uint32_t>(map.base_ + off) != hnswio::MAGICDATAP)
            return base::fail(map_error("magic not equal to MAGICDATAP in mmap"));
        const auto origin = load<std::uint64_t>(map.base_ + off + 4);
        const auto len = load<std::uint64_t>(map.base_ + off + 12);
        // Comparing against the remaining bytes avoids adding a huge len to off, which could
        // overflow.
        if (len > map.length_ - off - 20) break;
        if (len % element_size != 0) {
            VLOG_ERROR(kTarget, "data record of {} has {} bytes, not a multiple of {}", origin, len,
                       element_size);
            return base::fail(map_error(fmt::format(
                "data record of point {} has {} bytes, no whole number of {}-byte elements",
                origin, len, element_size)));
        }
        // Stores the position of the length field, not of the payload, so one offset yields both.
        // emplace keeps the first record when an origin id repeats.
        map.offsets_.emplace(origin, off + 12);
        off += 20 + static_cast<std::size_t>(len);
    }
    VLOG_DEBUG(kTarget, "End of DataMap::from_hnsw.");
    return map;
}

// Returns a pointer into the mapping, without copying, and sets len in bytes. For an unknown id it
// returns null and leaves len untouched. The pointer is valid only while the mapping exists.
const unsigned char* DataMap::payload(std::uint64_t origin_id, std::uint64_t& len) const {
    VLOG_TRACE(kTarget, "In DataMap::get_data, dataid : {}", origin_id);
    auto it = offsets_.find(origin_id);
    if (it == offsets_.end()) return nullptr;
    len = load<std::uint64_t>(base_ + it->second);  // checked against the mapping's end
    return base_ + it->second + 8;
}

// Takes over the mapping and nulls the source's base_, so only one object unmaps it. Offsets are
// relative to base_ and payload pointers keep their address, so both survive the move.
DataMap::DataMap(DataMap&& o) noexcept
    : path_(std::move(o.path_)),
      base_(std::exchange(o.base_, nullptr)),
      length_(std::exchange(o.length_, 0)),
      offsets_(std::move(o.offsets_)),
      type_name_(std::move(o.type_name_)),
      dimension_(o.dimension_),
      distname_(std::move(o.distname_)) {}

DataMap& DataMap::operator=(DataMap&& o) noexcept {
    if (this != &o) {
        // Unmaps the current file before rebuilding the object in place; the self-assignment test
        // keeps this from destroying the source.
        this->~DataMap();
        new (this) DataMap(std::move(o));
    }
    return *this;
}

DataMap::~DataMap() {
    if (base_ != nullptr) ::munmap(const_cast<unsigned char*>(base_), length_);
}

template <class T>
base::Result<DataMap, HnswError> DataMap::from_hnsw(const std::filesystem::path& dir,
                                                    const std::string& basename) {
    return from_hnsw(dir, basename, hnswio::element_type_name<T>(), sizeof(T));
}
// The template body is visible only in this file, so these element types are the ones other files
// can link against.
template base::Result<DataMap, HnswError> DataMap::from_hnsw<float>(const std::filesystem::path&, const std::string&);
template base::Result<DataMap, HnswError> DataMap::from_hnsw<std::int32_t>(const std::filesystem::path&, const std::string&);
template base::Result<DataMap, HnswError> DataMap::from_hnsw<std::uint32_t>(const std::filesystem::path&, const std::string&);
template base::Result<DataMap, HnswError> DataMap::from_hnsw<std::uint16_t>(const std::filesystem::path&, const std::string&);
template base::Result<DataMap, HnswError> DataMap::from_hnsw<std::uint8_t>(const std::filesystem::path&, const std::string&);

}  // namespace tangle
