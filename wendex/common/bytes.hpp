// Byte views through which every index file is read.
//
//   FileHandle  - interface of an immutable byte source of known length (a mapped file, an
//                 in-memory file, a FileSlice, an OwnedBytes). Shared via std::shared_ptr and safe
//                 to use from any number of threads.
//   OwnedBytes  - bytes already in memory: a pointer and length plus a shared owner (a vector, a
//                 memory map, ...) that keeps them valid. Slicing and splitting never copy.
//   FileSlice   - a not yet read range [start, end) of a shared FileHandle. Slicing never reads
//                 or copies; read_bytes() reads the range.
//
// Ranges outside a view are program faults (wendex::fault), not errors: the bounds are limits
// every caller respects. Code that takes a length or offset from file data must check it against
// the view first (see the checked_* helpers) and report damaged data as an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "wendex/common/io_error.hpp"

namespace wendex {

class OwnedBytes;

class FileHandle {
public:
    virtual ~FileHandle() = default;
    virtual std::size_t len() const = 0;
    bool is_empty() const { return len() == 0; }
    virtual std::string debug_text() const = 0;
    // Bytes [from, to) of the source. Precondition: from <= to <= len().
    virtual base::Result<OwnedBytes, IoError> read_bytes(std::size_t from, std::size_t to) const = 0;
    // The same read in awaitable form; this engine completes it on the calling thread.
    std::future<base::Result<OwnedBytes, IoError>> read_bytes_async(std::size_t from,
                                                                    std::size_t to) const;
};

class OwnedBytes final : public FileHandle {
public:
    OwnedBytes() = default;
    // Takes ownership of `bytes`.
    explicit OwnedBytes(std::vector<std::uint8_t> bytes);
    // Views `data` kept valid by `owner` (which must keep the bytes alive and unchanged).
    OwnedBytes(std::span<const std::uint8_t> data, std::shared_ptr<const void> owner)
        : data_(data), owner_(std::move(owner)) {}
    static OwnedBytes copy_of(std::span<const std::uint8_t> bytes);
    static OwnedBytes copy_of(std::string_view text);

    std::size_t len() const override { return data_.size(); }
    std::span<const std::uint8_t> as_slice() const { return data_; }
    const std::uint8_t* data() const { return data_.data(); }
    std::uint8_t operator[](std::size_t i) const { return data_[i]; }
    std::vector<std::uint8_t> to_vector() const { return {data_.begin(), data_.end()}; }
    std::string_view as_text() const {
        return {reinterpret_cast<const char*>(data_.data()), data_.size()};
    }

    // View of [from, to). Fault unless from <= to <= len().
    OwnedBytes slice(std::size_t from, std::size_t to) const;
    OwnedBytes slice_from(std::size_t from) const { return slice(from, len()); }
    OwnedBytes slice_to(std::size_t to) const { return slice(0, to); }
    // (first n bytes, the rest). Fault "mid > len" unless n <= len().
    std::pair<OwnedBytes, OwnedBytes> split(std::size_t n) const;

    std::string debug_text() const override;
    base::Result<OwnedBytes, IoError> read_bytes(std::size_t from, std::size_t to) const override {
        return slice(from, to);
    }

    // Same owner and same bytes viewed (used to tell that a file was mapped once).
    const void* owner_identity() const { return owner_.get(); }

private:
    std::span<const std::uint8_t> data_;
    std::shared_ptr<const void> owner_;
};

class FileSlice final : public FileHandle {
public:
    FileSlice() : FileSlice(std::make_shared<OwnedBytes>()) {}
    // Slice over the whole handle. `handle` must not be null.
    explicit FileSlice(std::shared_ptr<const FileHandle> handle);
    FileSlice(std::shared_ptr<const FileHandle> handle, std::size_t start, std::size_t end);
    static FileSlice from_bytes(OwnedBytes bytes);
    static FileSlice from_vector(std::vector<std::uint8_t> bytes) {
        return from_bytes(OwnedBytes(std::move(bytes)));
    }

    std::size_t len() const override { return end_ > start_ ? end_ - start_ : 0; }
    std::size_t start() const { return start_; }
    std::size_t end() const { return end_; }
    const std::shared_ptr<const FileHandle>& handle() const { return data_; }

    // Sub-slices, ranges relative to this slice (faults as documented at the top of the file).
    FileSlice slice(std::size_t from, std::size_t to) const;
    FileSlice slice_from(std::size_t from) const;
    FileSlice slice_to(std::size_t to) const;
    FileSlice slice_from_end(std::size_t n) const { return slice_from(len() - n); }
    std::pair<FileSlice, FileSlice> split(std::size_t left_len) const {
        return {slice_to(left_len), slice_from(left_len)};
    }
    std::pair<FileSlice, FileSlice> split_from_end(std::size_t right_len) const {
        return split(len() - right_len);
    }

    base::Result<OwnedBytes, IoError> read_bytes() const { return data_->read_bytes(start_, end_); }
    // Bytes of [from, to) relative to this slice; fault unless to <= len().
    base::Result<OwnedBytes, IoError> read_bytes_slice(std::size_t from, std::size_t to) const;
    std::future<base::Result<OwnedBytes, IoError>> read_bytes_slice_async(std::size_t from,
                                                                          std::size_t to) const;

    std::string debug_text() const override;
    base::Result<OwnedBytes, IoError> read_bytes(std::size_t from, std::size_t to) const override {
        return read_bytes_slice(from, to);
    }

private:
    struct Unchecked {};
    // A range already checked against the handle's length.
    FileSlice(Unchecked, std::shared_ptr<const FileHandle> handle, std::size_t start, std::size_t end)
        : data_(std::move(handle)), start_(start), end_(end) {}
    FileSlice narrowed(std::size_t rel_start, bool has_end, std::size_t rel_end) const;

    std::shared_ptr<const FileHandle> data_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

}  // namespace wendex
