// Writers of index files.
//
// TerminatingWrite: a byte writer with one more operation, terminate(), that ends the file for
// good (a directory's FileWriter "finish": store the bytes, force them to disk, or append a
// footer). A file is complete only after terminate() succeeded; any write after it is a program
// fault of the implementation.
//
// WriteHandle: what Directory::open_write returns: an 8192-byte buffer in front of a
// TerminatingWrite. Terminating the handle writes out its buffer, flushes the inner writer, then
// terminates it. Destroying a handle that was not terminated passes the buffered bytes to the
// inner writer's write (a failure is ignored) and destroys the inner writer without flushing or
// terminating it. A WriteHandle belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "wendex/common/byte_sink.hpp"
#include "wendex/common/io_error.hpp"

namespace wendex {

class TerminatingWrite {
public:
    virtual ~TerminatingWrite() = default;
    // Writes some prefix of `bytes`; returns how many bytes were accepted.
    virtual base::Result<std::size_t, IoError> write(std::span<const std::uint8_t> bytes) = 0;
    virtual base::Result<void, IoError> flush() = 0;
    virtual base::Result<void, IoError> terminate() = 0;

    // Writes all of `bytes`: retries Interrupted; a write accepting 0 bytes of a non-empty
    // remainder fails with WriteZero "failed to write whole buffer".
    base::Result<void, IoError> write_all(std::span<const std::uint8_t> bytes);
};

// The implementation-side writer interface of a directory.
using FileWriter = TerminatingWrite;

class WriteHandle final : public TerminatingWrite {
public:
    static constexpr std::size_t kBufferCapacity = 8192;

    explicit WriteHandle(std::unique_ptr<TerminatingWrite> inner);
    ~WriteHandle() override;
    WriteHandle(WriteHandle&&) noexcept = default;
    WriteHandle& operator=(WriteHandle&&) = delete;
    WriteHandle(const WriteHandle&) = delete;
    WriteHandle& operator=(const WriteHandle&) = delete;

    base::Result<std::size_t, IoError> write(std::span<const std::uint8_t> bytes) override;
    base::Result<void, IoError> flush() override;
    base::Result<void, IoError> terminate() override;

    // Takes the inner writer out. Precondition: nothing is buffered (a fresh handle, or one just
    // flushed); otherwise the buffered bytes are written to the inner writer first.
    std::unique_ptr<TerminatingWrite> into_inner();

private:
    base::Result<void, IoError> flush_buffer();

    std::unique_ptr<TerminatingWrite> inner_;
    std::vector<std::uint8_t> buffer_;
    bool terminated_ = false;
};

// A ByteSink over a TerminatingWrite (a file or a composite-file section) that counts the bytes
// written through it. The writer must outlive the sink.
class TerminatingWriteSink final : public ByteSink {
public:
    explicit TerminatingWriteSink(TerminatingWrite& writer) : writer_(&writer) {}
    base::Result<void, IoError> write_all(std::span<const std::uint8_t> bytes) override {
        TRY(writer_->write_all(bytes));
        written_ += bytes.size();
        return {};
    }
    std::uint64_t written() const { return written_; }
    TerminatingWrite& writer() { return *writer_; }

private:
    TerminatingWrite* writer_;
    std::uint64_t written_ = 0;
};

}  // namespace wendex
