// Test support for the document store: an in-memory write target with fault injection and a
// byte source that counts reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "wendex/common/bytes.hpp"
#include "wendex/directory/terminating_write.hpp"

namespace wendex::testing {

// What a MemoryWrite wrote, shared with the test after the writer is gone.
struct MemoryFile {
    std::mutex mutex;
    std::vector<std::uint8_t> bytes;
    bool terminated = false;
    std::size_t writes = 0;
    // Fails the write call with this index (counting from 0) and every later one; -1 never.
    long fail_from_write = -1;
};

class MemoryWrite final : public TerminatingWrite {
public:
    explicit MemoryWrite(std::shared_ptr<MemoryFile> file) : file_(std::move(file)) {}
    base::Result<std::size_t, IoError> write(std::span<const std::uint8_t> bytes) override {
        std::lock_guard lock(file_->mutex);
        if (file_->fail_from_write >= 0 && static_cast<long>(file_->writes) >= file_->fail_from_write) {
            return base::fail(IoError::custom(IoErrorKind::StorageFull, "disk full (injected)"));
        }
        ++file_->writes;
        file_->bytes.insert(file_->bytes.end(), bytes.begin(), bytes.end());
        return bytes.size();
    }
    base::Result<void, IoError> flush() override { return {}; }
    base::Result<void, IoError> terminate() override {
        std::lock_guard lock(file_->mutex);
        file_->terminated = true;
        return {};
    }

private:
    std::shared_ptr<MemoryFile> file_;
};

// A FileHandle over bytes that counts read_bytes calls (one per block read by the store reader
// once it is open).
class CountingHandle final : public FileHandle {
public:
    explicit CountingHandle(std::vector<std::uint8_t> bytes) : bytes_(OwnedBytes(std::move(bytes))) {}
    std::size_t len() const override { return bytes_.len(); }
    std::string debug_text() const override { return "CountingHandle"; }
    base::Result<OwnedBytes, IoError> read_bytes(std::size_t from, std::size_t to) const override {
        reads.fetch_add(1);
        return bytes_.slice(from, to);
    }
    mutable std::atomic<std::size_t> reads{0};

private:
    OwnedBytes bytes_;
};

}  // namespace wendex::testing
