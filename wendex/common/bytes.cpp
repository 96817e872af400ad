// OwnedBytes and FileSlice: slicing arithmetic and its fault messages.
#include "wendex/common/bytes.hpp"

#include <fmt/format.h>

#include "wendex/common/fault.hpp"

namespace wendex {

// Does the bounds checks and offset arithmetic behind in-memory views and unread file ranges.
// Slices of an OwnedBytes share its owner, so a view stays valid after the object it was cut from
// is gone. A FileSlice keeps its range in the coordinates of its handle and adds its start to
// relative offsets, so narrowing a slice again still reads from the same handle directly. Failed
// range checks end the process through fault, while read errors come back as results.
std::future<base::Result<OwnedBytes, IoError>> FileHandle::read_bytes_async(std::size_t from,
                                                                            std::size_t to) const {
    std::promise<base::Result<OwnedBytes, IoError>> done;
    // The read finishes before the future is handed out, so the caller gets a ready future and the
    // local promise can be destroyed.
    done.set_value(read_bytes(from, to));
    return done.get_future();
}

OwnedBytes::OwnedBytes(std::vector<std::uint8_t> bytes) {
    // The vector moves into shared storage before its address is taken; moving the shared pointer
    // afterwards leaves that storage in place.
    auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    data_ = std::span<const std::uint8_t>(owner->data(), owner->size());
    owner_ = std::move(owner);
}

OwnedBytes OwnedBytes::copy_of(std::span<const std::uint8_t> bytes) {
    return OwnedBytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

OwnedBytes OwnedBytes::copy_of(std::string_view text) {
    return OwnedBytes(std::vector<std::uint8_t>(text.begin(), text.end()));
}

OwnedBytes OwnedBytes::slice(std::size_t from, std::size_t to) const {
    // Checked first so that the length to - from below cannot wrap.
    if (from > to) fault(fmt::format("slice index starts at {} but ends at {}", from, to));
    if (to > data_.size()) {
        fault(fmt::format("range end index {} out of range for slice of length {}", to,
                          data_.size()));
    }
    return OwnedBytes(data_.subspan(from, to - from), owner_);
}

std::pair<OwnedBytes, OwnedBytes> OwnedBytes::split(std::size_t n) const {
    if (n > data_.size()) fault("mid > len");
    return {OwnedBytes(data_.first(n), owner_), OwnedBytes(data_.subspan(n), owner_)};
}

std::string OwnedBytes::debug_text() const {
    // Shows at most the first 10 bytes, like a short hex dump.
    std::string out = "OwnedBytes([";
    // With 11 bytes, ten are printed, then ", .." and len=11.
    for (std::size_t i = 0; i < data_.size() && i < 10; ++i) {
        if (i) out += ", ";
        out += fmt::format("{}", data_[i]);
    }
    if (data_.size() > 10) out += ", ..";
    out += fmt::format("], len={})", data_.size());
    return out;
}

// Relies on data_ being declared before end_: the parameter is already moved from, so the length
// has to come from the member.
FileSlice::FileSlice(std::shared_ptr<const FileHandle> handle)
    : data_(std::move(handle)), start_(0), end_(data_->len()) {}

FileSlice::FileSlice(std::shared_ptr<const FileHandle> handle, std::size_t start, std::size_t end)
    : data_(std::move(handle)), start_(start), end_(end) {
    if (!(start_ <= end_ && end_ <= data_->len())) fault("assertion failed: start <= end <= len");
}

FileSlice FileSlice::from_bytes(OwnedBytes bytes) {
    return FileSlice(std::make_shared<const OwnedBytes>(std::move(bytes)));
}

// On a slice covering 100..200, rel_start 10 and rel_end 30 give 110..130. Without has_end the
// current end stays and rel_end is ignored.
FileSlice FileSlice::narrowed(std::size_t rel_start, bool has_end, std::size_t rel_end) const {
    // Machine-word arithmetic without overflow checks, exactly as the invariants are stated:
    // any wrap-around lands in one of the assertions below.
    const std::size_t new_start = start_ + rel_start;
    if (!(new_start <= end_)) fault("assertion failed: start <= orig_range.end");
    const std::size_t new_end = has_end ? start_ + rel_end : end_;
    if (!(new_end >= new_start)) fault("assertion failed: end >= start");
    // Compares with this slice's end, not the handle's length, so a sub-slice cannot reach bytes
    // past its parent.
    if (!(new_end <= end_)) fault("assertion failed: end <= orig_range.end");
    // Built in place: a default FileSlice would allocate an empty handle only to drop it.
    return FileSlice(Unchecked{}, data_, new_start, new_end);
}

FileSlice FileSlice::slice(std::size_t from, std::size_t to) const { return narrowed(from, true, to); }
FileSlice FileSlice::slice_from(std::size_t from) const { return narrowed(from, false, 0); }
FileSlice FileSlice::slice_to(std::size_t to) const { return narrowed(0, true, to); }

base::Result<OwnedBytes, IoError> FileSlice::read_bytes_slice(std::size_t from,
                                                              std::size_t to) const {
    if (to > len()) {
        fault(fmt::format("end of requested range exceeds the fileslice length ({} > {})", to,
                          len()));
    }
    return data_->read_bytes(start_ + from, start_ + to);
}

std::future<base::Result<OwnedBytes, IoError>> FileSlice::read_bytes_slice_async(
    std::size_t from, std::size_t to) const {
    if (start_ + to > end_) fault("`to` exceeds the fileslice length");
    return data_->read_bytes_async(start_ + from, start_ + to);
}

std::string FileSlice::debug_text() const {
    return fmt::format("FileSlice({}, {}..{})", data_->debug_text(), start_, end_);
}

}  // namespace wendex
