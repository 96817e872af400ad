// write_all and the buffered WriteHandle.
#include "wendex/directory/terminating_write.hpp"

#include "wendex/common/fault.hpp"

namespace wendex {

base::Result<void, IoError> TerminatingWrite::write_all(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        auto written = write(bytes);
        if (!written) {
            // The remainder is unchanged here, so the retry offers the same bytes again.
            if (written.error().kind() == IoErrorKind::Interrupted) continue;
            return base::fail(written.error());
        }
        // A remainder that never shrinks would keep this loop running.
        if (*written == 0) return base::fail(write_zero_error());
        bytes = bytes.subspan(*written);
    }
    return {};
}

WriteHandle::WriteHandle(std::unique_ptr<TerminatingWrite> inner) : inner_(std::move(inner)) {
    buffer_.reserve(kBufferCapacity);
}

WriteHandle::~WriteHandle() {
    // A moved-from handle has no inner writer and must skip this.
    if (inner_ && !terminated_ && !buffer_.empty()) {
        (void)inner_->write_all(buffer_);  // a failure here has nowhere to go
    }
}

base::Result<void, IoError> WriteHandle::flush_buffer() {
    if (buffer_.empty()) return {};
    auto result = inner_->write_all(buffer_);
    // Emptied on failure too: write_all may already have passed on some of the bytes, and a second
    // attempt would repeat them.
    buffer_.clear();
    return result;
}

base::Result<std::size_t, IoError> WriteHandle::write(std::span<const std::uint8_t> bytes) {
    if (terminated_ || !inner_) fault("write on a terminated WriteHandle");
    if (buffer_.size() + bytes.size() > kBufferCapacity) TRY(flush_buffer());
    // The buffer is empty by now for bytes this large, so they can go past it without overtaking
    // older ones. With 8000 buffered, 300 more make 8300: a flush, then 300 buffered. 9000 more go
    // straight to the inner writer, which may accept fewer.
    if (bytes.size() >= kBufferCapacity) return inner_->write(bytes);
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return bytes.size();
}

base::Result<void, IoError> WriteHandle::flush() {
    if (terminated_ || !inner_) fault("flush on a terminated WriteHandle");
    TRY(flush_buffer());
    return inner_->flush();
}

base::Result<void, IoError> WriteHandle::terminate() {
    if (terminated_ || !inner_) fault("WriteHandle terminated twice");
    // Set before the steps that can fail, so a failed terminate cannot be repeated and the
    // destructor writes nothing more.
    terminated_ = true;
    TRY(flush_buffer());
    TRY(inner_->flush());
    return inner_->terminate();
}

std::unique_ptr<TerminatingWrite> WriteHandle::into_inner() {
    if (!buffer_.empty() && inner_) (void)flush_buffer();
    terminated_ = true;  // the handle no longer owns a writer
    return std::move(inner_);
}

}  // namespace wendex
