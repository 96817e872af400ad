// IVec storage: inline bytes or a shared, reference-counted heap block.
#include "kiln/ivec.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "arena.hpp"
#include "fatal.hpp"

namespace kiln {

namespace {
std::size_t block_size_for(std::size_t len) {
    // 8 bytes of count plus the bytes, rounded up to a multiple of 8.
    if (len > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max()) - 15)
        fatal("IVec length overflows its allocation size");
    return (len + 15) & ~std::size_t{7};
}
}  // namespace

void IVec::overflowed() noexcept { std::abort(); }

// Shared buffers up to the arena's largest block come from it (see arena.hpp), larger ones from
// the system allocator; the length tells which.
void IVec::free_shared(SharedBuf* buf, std::size_t len) noexcept {
    buf->~SharedBuf();
    const std::size_t size = block_size_for(len);
    if (size <= arena::MAX_BLOCK) arena::release(buf, size);
    else std::free(buf);
}

IVec::IVec(const std::uint8_t* bytes, std::size_t len) {
    if (len <= INLINE_CAPACITY) {
        clear_inline();
        std::memset(inline_.buf, 0, INLINE_CAPACITY);
        inline_.len = static_cast<std::uint8_t>(len);
        if (len) std::memcpy(inline_.buf, bytes, len);
        return;
    }
    const std::size_t size = block_size_for(len);
    // No memory for the copy is std::bad_alloc, as for any other allocation: a unit's apply
    // puts back what it wrote and fails, where stopping the process would stop the caller's.
    void* block = size <= arena::MAX_BLOCK ? arena::allocate(size) : std::malloc(size);
    if (block == nullptr) throw std::bad_alloc();
    auto* shared = new (block) SharedBuf{};
    shared->count.store(1, std::memory_order_relaxed);
    std::memcpy(shared->bytes(), bytes, len);
    remote_.tag = Tag::Remote;
    remote_.buf = shared;
    remote_.len = len;
}

std::size_t IVec::heap_block_size() const noexcept {
    return is_inline() ? 0 : block_size_for(remote_.len);
}

std::uint64_t IVec::use_count() const noexcept {
    return is_inline() ? 1 : remote_.buf->count.load(std::memory_order_relaxed);
}

std::string IVec::debug(bool pretty) const {
    auto b = bytes();
    if (b.empty()) return "[]";
    std::string out = "[";
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (pretty) {
            out += fmt::format("\n    {},", b[i]);
        } else {
            if (i) out += ", ";
            out += std::to_string(b[i]);
        }
    }
    if (pretty) out += "\n";
    out += "]";
    return out;
}

std::strong_ordering operator<=>(const IVec& a, const IVec& b) noexcept {
    return compare_bytes(a.bytes(), b.bytes());
}

}  // namespace kiln
