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
#include <new>
#include <utility>
#include <vector>

#include "arrow_export/record_batch.hpp"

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

// The whole stream of `batch`: schema, the batch, end-of-stream.
StreamBytes write_ipc_stream(const RecordBatch& batch);

}  // namespace vetchdb::arrow_export
