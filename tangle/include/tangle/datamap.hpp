// DataMap: the data file of a dump (tangle/hnswio.hpp) mapped read-only into memory, with the
// offset of every point's data record, so that a reload can let points borrow their vectors from
// the mapping instead of copying them. Serves dump format versions 3 and 4.
//
// Records are found by walking their byte lengths to the end of the file; a record whose length
// is no whole number of elements refuses the mapping.
//
// Ownership: points built from a mapping point into it; an index reloaded with a mapping shares
// its ownership (tangle/hnswio.hpp). Not copyable; movable. Lookups are safe from several threads
// at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.hpp"
#include "tangle/hnsw.hpp"

namespace tangle {

class DataMap {
public:
    // Maps `<dir>/<basename>.hnsw.data` after checking it against the description of
    // `<dir>/<basename>.hnsw.graph`: element type `type_name` of `element_size` bytes.
    static base::Result<DataMap, HnswError> from_hnsw(const std::filesystem::path& dir,
                                                      const std::string& basename,
                                                      std::string_view type_name,
                                                      std::size_t element_size);
    template <class T>
    static base::Result<DataMap, HnswError> from_hnsw(const std::filesystem::path& dir,
                                                      const std::string& basename);

    DataMap(DataMap&& other) noexcept;
    DataMap& operator=(DataMap&& other) noexcept;
    DataMap(const DataMap&) = delete;
    DataMap& operator=(const DataMap&) = delete;
    ~DataMap();

    // The vector of `origin_id`, borrowed from the mapping, if mapped: as many elements as its
    // record's byte length holds (vectors of one dump may differ in length).
    template <class T>
    std::optional<std::span<const T>> get_data(std::uint64_t origin_id) const {
        std::uint64_t len = 0;
        const unsigned char* p = payload(origin_id, len);
        if (p == nullptr || len % sizeof(T) != 0) return std::nullopt;
        return std::span<const T>(reinterpret_cast<const T*>(p), len / sizeof(T));
    }

    std::uint64_t dimension() const { return dimension_; }
    const std::string& type_name() const { return type_name_; }
    const std::string& distname() const { return distname_; }
    std::size_t nb_records() const { return offsets_.size(); }

private:
    DataMap() = default;
    // Start of the payload of `origin_id` and its byte length.
    const unsigned char* payload(std::uint64_t origin_id, std::uint64_t& len) const;

    std::filesystem::path path_;
    const unsigned char* base_ = nullptr;
    std::size_t length_ = 0;
    // origin_id -> offset of the record's byte-length field (the payload starts 8 bytes further).
    std::unordered_map<std::uint64_t, std::size_t> offsets_;
    std::string type_name_;
    std::uint64_t dimension_ = 0;
    std::string distname_;
};

}  // namespace tangle
