// Byte writers of the engine's file formats: the `ByteSink` interface every serializer writes
// through (FST, sorted-string tables, the columnar file), an in-memory sink and a counting wrapper.
//
// A sink is owned by one writer at a time and is not thread-safe. `write_all` appends all of the
// bytes or returns the I/O error; a writer passes that error on unchanged and stops.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "wendex/common/io_error.hpp"

namespace wendex {

// Destination of serialized bytes.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual base::Result<void, IoError> write_all(std::span<const std::uint8_t> bytes) = 0;
};

// A ByteSink that appends to an owned byte vector (cannot fail).
class VectorSink final : public ByteSink {
public:
    base::Result<void, IoError> write_all(std::span<const std::uint8_t> bytes) override {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        return {};
    }
    std::vector<std::uint8_t>& bytes() { return bytes_; }
    std::vector<std::uint8_t> take() { return std::move(bytes_); }

private:
    std::vector<std::uint8_t> bytes_;
};

// A ByteSink that passes bytes on to `inner` and counts those written successfully, i.e. the
// position of what is written next relative to where counting began. `inner` must outlive it.
class CountingSink final : public ByteSink {
public:
    explicit CountingSink(ByteSink& inner) : inner_(inner) {}
    base::Result<void, IoError> write_all(std::span<const std::uint8_t> bytes) override {
        TRY(inner_.write_all(bytes));
        written_ += bytes.size();
        return {};
    }
    std::uint64_t written() const { return written_; }

private:
    ByteSink& inner_;
    std::uint64_t written_ = 0;
};

}  // namespace wendex
