// The Arrow IPC streaming format writer: one record batch becomes one stream of bytes that any
// standard Arrow IPC stream reader opens (pyarrow.ipc.open_stream, arrow::ipc::RecordBatchStreamReader).
//
// Stream layout (all integers little-endian):
//   message*  end-of-stream
//   message        = 0xFFFFFFFF  int32 metadata_size  metadata  body
//   metadata       = a FlatBuffer whose root is a `Message` table, zero-padded so that
//                    8 + metadata_size is a multiple of 8
//   body           = the batch's buffers, each starting at a multiple of 8 and zero-padded to
//                    one (bodyLength counts the padding)
//   end-of-stream  = 0xFFFFFFFF 0x00000000
// The stream holds the Schema message, then one RecordBatch message. The FlatBuffer tables,
// their field slots and union codes are listed in ipc_format.hpp.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "arrow_export/record_batch.hpp"

namespace flatbuffers {
class FlatBufferBuilder;
}

namespace vetchdb::arrow_export {

namespace detail {
// Raw memory of a stream buffer (see StreamAllocator); throws std::bad_alloc like operator new.
void* allocate_stream_bytes(std::size_t bytes);
void free_stream_bytes(void* p, std::size_t bytes);
}  // namespace detail

// The allocator of stream bytes. A stream is written once into a buffer of its exact size, so
// elements are left uninitialised when the vector grows (the writer sets every byte), and a
// buffer of 2 MiB or more is mapped on its own, aligned to 2 MiB, and offered transparent huge
// pages: writing a fresh 100 MB stream then takes a few dozen page faults instead of some
// 25,000, which otherwise cost as much as the copy itself. Stateless.
template <class T>
struct StreamAllocator {
    using value_type = T;

    StreamAllocator() = default;
    template <class U>
    StreamAllocator(const StreamAllocator<U>&) {}

    T* allocate(std::size_t n) { return static_cast<T*>(detail::allocate_stream_bytes(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) { detail::free_stream_bytes(p, n * sizeof(T)); }

    // Default-initialisation: no zeroing of bytes about to be overwritten.
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        if constexpr (sizeof...(Args) == 0) {
            ::new (static_cast<void*>(p)) U;
        } else {
            ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
        }
    }

    template <class U>
    friend bool operator==(const StreamAllocator&, const StreamAllocator<U>&) {
        return true;
    }
};

using StreamBytes = std::vector<std::uint8_t, StreamAllocator<std::uint8_t>>;

// The stream of one record batch laid out before it is written: its size is known first, so a
// caller can provide the memory (a Python bytes object) and every byte is written once. The
// batch may come as parts read apart (same fields and column types; part i's rows follow part
// i - 1's): the stream is that of the batch the parts would join into, written straight from
// the parts, without joining them first. The parts must outlive the layout and hold at most
// kMaxUtf8Bytes of text per Utf8 column together. Not thread-safe; write_to only reads.
class StreamLayout {
public:
    explicit StreamLayout(std::span<const RecordBatch> parts);  // at least one part
    ~StreamLayout();
    StreamLayout(StreamLayout&&) noexcept;
    StreamLayout& operator=(StreamLayout&&) noexcept;

    std::size_t size() const { return size_; }
    // Writes the whole stream (schema, the batch, end-of-stream): exactly size() bytes.
    void write_to(std::uint8_t* out) const;

private:
    struct Body;
    std::unique_ptr<flatbuffers::FlatBufferBuilder> schema_;
    std::unique_ptr<flatbuffers::FlatBufferBuilder> metadata_;
    std::unique_ptr<Body> body_;
    std::size_t size_ = 0;
};

// The whole stream of `batch`, or of the batch that `parts` join into (see StreamLayout).
StreamBytes write_ipc_stream(const RecordBatch& batch);
StreamBytes write_ipc_stream(std::span<const RecordBatch> parts);

}  // namespace vetchdb::arrow_export
