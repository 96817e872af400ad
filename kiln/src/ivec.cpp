// IVec storage: inline bytes or a shared, reference-counted heap block.
#include "kiln/ivec.hpp"

#include <algorithm>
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

// A SharedBlock's header: the count, then the block's capacity; the bytes follow.
namespace {
constexpr std::size_t kBlockHeader = 16;
std::size_t shared_block_bytes(std::size_t capacity) { return (kBlockHeader + capacity + 15) & ~std::size_t{15}; }
std::size_t block_capacity(const void* header) {
    std::uint64_t capacity;
    std::memcpy(&capacity, static_cast<const std::uint8_t*>(header) + 8, sizeof capacity);
    return static_cast<std::size_t>(capacity);
}
// The count a block starts with, which its maker hands shares out of (see SharedBlock).
constexpr std::uint64_t kMakerReserve = std::uint64_t{1} << 62;
}  // namespace

// Shared buffers up to the arena's largest block come from it (see arena.hpp), larger ones from
// the system allocator; the length tells which.
// A block part's block comes from the arena's record classes, its size read from the block.
void IVec::free_shared(SharedBuf* buf, std::size_t len, Tag tag) noexcept {
    if (tag == Tag::BlockPart) {
        const std::size_t bytes = shared_block_bytes(block_capacity(buf));
        buf->~SharedBuf();
        arena::release(buf, bytes);
        return;
    }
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
    remote_.at = sizeof(SharedBuf);
    remote_.buf = shared;
    remote_.len = len;
}

std::size_t IVec::heap_block_size() const noexcept {
    if (is_inline()) return 0;
    if (is_block_part()) return shared_block_bytes(block_capacity(remote_.buf));
    return block_size_for(remote_.len);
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

void SharedBlock::settle() noexcept {
    if (header_ == nullptr) return;
    const std::uint64_t kept = kMakerReserve - handed_out_;
    if (header_->count.fetch_sub(kept, std::memory_order_acq_rel) == kept)
        IVec::free_shared(header_, 0, IVec::Tag::BlockPart);
    header_ = nullptr;
}

IVec SharedBlock::copy_in(const std::uint8_t* bytes, std::size_t len) {
    if (len <= IVec::INLINE_CAPACITY || len > MAX_CAPACITY) return IVec(bytes, len);
    if (header_ == nullptr || len > capacity_ - used_) {
        settle();
        // The strings still to come take at most what the budget leaves.
        const std::size_t capacity = std::min(std::max(budget_, len), MAX_CAPACITY);
        void* block = arena::allocate(shared_block_bytes(capacity));
        header_ = new (block) IVec::SharedBuf{};
        header_->count.store(kMakerReserve, std::memory_order_relaxed);
        const std::uint64_t stored = capacity;
        std::memcpy(static_cast<std::uint8_t*>(block) + 8, &stored, sizeof stored);
        capacity_ = capacity;
        used_ = 0;
        handed_out_ = 0;
        ++blocks_;
    }
    std::memcpy(reinterpret_cast<std::uint8_t*>(header_) + kBlockHeader + used_, bytes, len);
    ++handed_out_;
    IVec part;
    part.remote_.tag = IVec::Tag::BlockPart;
    part.remote_.at = static_cast<std::uint32_t>(kBlockHeader + used_);
    part.remote_.buf = header_;
    part.remote_.len = len;
    used_ += len;
    budget_ -= std::min(budget_, len);
    return part;
}

}  // namespace kiln
