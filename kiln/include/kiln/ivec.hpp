// IVec: the engine's immutable byte string. Up to 22 bytes live inside the value; longer
// strings share one reference-counted heap buffer, so copies never copy bytes. A longer string
// may also be a part of a larger shared block (SharedBlock): the long keys and values of a page
// read back from the log share one, one allocation and one count for the page instead of one
// each.
//
// Thread safety: values are immutable; copies may be handed between threads freely (only the
// shared buffer's reference count changes, atomically).
#pragma once

#include <atomic>
#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiln {

class SharedBlock;

// GCC's flow analysis cannot follow the active member of the variants and optionals that hold
// IVecs (Update, Error, optional values) and warns of a tag it thinks uninitialized wherever
// these inline members are inlined into them.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
class IVec {
public:
    static constexpr std::size_t INLINE_CAPACITY = 22;

    IVec() noexcept : inline_{} {}
    // Copies the bytes; throws std::bad_alloc when a long value finds no memory.
    IVec(const std::uint8_t* data, std::size_t len);
    explicit IVec(std::span<const std::uint8_t> bytes) : IVec(bytes.data(), bytes.size()) {}
    explicit IVec(std::string_view text)
        : IVec(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()) {}
    explicit IVec(const std::vector<std::uint8_t>& bytes) : IVec(bytes.data(), bytes.size()) {}

    // Copies and moves are inline: nodes copy and destroy whole vectors of keys and values on
    // every write, and the calls would cost more than the work. Both representations fill the
    // same 24 bytes, so a copy copies them whole.
    IVec(const IVec& other) noexcept {
        __builtin_memcpy(static_cast<void*>(this), static_cast<const void*>(&other), sizeof(IVec));
        if (!is_inline()) {
            // Counts never reach 2^64 in practice; a wrap would free a live buffer.
            if (remote_.buf->count.fetch_add(1, std::memory_order_relaxed) == UINT64_MAX) overflowed();
        }
    }
    IVec(IVec&& other) noexcept {
        __builtin_memcpy(static_cast<void*>(this), static_cast<const void*>(&other), sizeof(IVec));
        if (!other.is_inline()) other.clear_inline();
    }
    IVec& operator=(const IVec& other) noexcept {
        if (this != &other) *this = IVec(other);
        return *this;
    }
    IVec& operator=(IVec&& other) noexcept {
        if (this != &other) {
            release();
            __builtin_memcpy(static_cast<void*>(this), static_cast<const void*>(&other), sizeof(IVec));
            if (!other.is_inline()) other.clear_inline();
        }
        return *this;
    }
    ~IVec() { release(); }

    std::size_t size() const noexcept { return is_inline() ? inline_.len : remote_.len; }
    bool empty() const noexcept { return size() == 0; }
    const std::uint8_t* data() const noexcept {
        return is_inline() ? inline_.buf : reinterpret_cast<const std::uint8_t*>(remote_.buf) + remote_.at;
    }
    std::span<const std::uint8_t> bytes() const noexcept { return {data(), size()}; }
    std::string_view view() const noexcept {
        return {reinterpret_cast<const char*>(data()), size()};
    }
    std::uint8_t operator[](std::size_t i) const noexcept { return data()[i]; }

    // The tag is the first member of both representations, so it reads the same through either.
    bool is_inline() const noexcept { return inline_.tag == Tag::Inline; }
    // Asks the processor to load the shared buffer's reference count (a no-op for inline
    // values). Copying or dropping many remote values one after another waits for each count
    // in turn, since an atomic update completes before the next starts; hinting them all first
    // lets the loads overlap.
    void prefetch() const noexcept {
        if (!is_inline()) __builtin_prefetch(remote_.buf, 1);
    }
    // A second handle to this value's bytes that takes no share of a shared buffer: for a copy
    // of a node that takes its older version's shares over without touching each count, while
    // both versions stay readable. Of the two handles, one is released as usual and the other is
    // given up with `forget`, or made a share of its own by `add_share`.
    static IVec alias_of(const IVec& other) noexcept {
        IVec alias;
        __builtin_memcpy(static_cast<void*>(&alias), static_cast<const void*>(&other), sizeof(IVec));
        return alias;
    }
    // Gives up this handle without releasing a share (see alias_of); leaves an empty value.
    void forget() noexcept { clear_inline(); }
    // Takes a share of the buffer this handle aliases (see alias_of).
    void add_share() const noexcept {
        if (!is_inline() && remote_.buf->count.fetch_add(1, std::memory_order_relaxed) == UINT64_MAX) overflowed();
    }
    // Bytes of the shared heap block of a remote value: 8 for the count plus the length rounded
    // up to a multiple of 8; for a part of a SharedBlock, the whole block's. 0 for inline values.
    std::size_t heap_block_size() const noexcept;
    // Whether the bytes are a part of a SharedBlock (see SharedBlock::copy_in).
    bool is_block_part() const noexcept { return inline_.tag == Tag::BlockPart; }
    // Current reference count of the shared buffer (1 for inline values); for tests.
    std::uint64_t use_count() const noexcept;

    // "[1, 2, 3]"; with `pretty` one byte per line indented by four blanks.
    std::string debug(bool pretty = false) const;

    friend bool operator==(const IVec& a, const IVec& b) noexcept {
        return a.view() == b.view();
    }
    friend std::strong_ordering operator<=>(const IVec& a, const IVec& b) noexcept;

private:
    friend class SharedBlock;
    // Remote: the bytes follow the count in a block of their own. BlockPart: they lie inside a
    // SharedBlock, whose header (the count, then the block's size) `buf` points at.
    enum class Tag : std::uint8_t { Inline = 0, Remote = 1, BlockPart = 2 };
    struct SharedBuf {
        std::atomic<std::uint64_t> count;
        // the bytes follow
        std::uint8_t* bytes() { return reinterpret_cast<std::uint8_t*>(this + 1); }
    };

    void clear_inline() noexcept {
        inline_.tag = Tag::Inline;
        inline_.len = 0;
    }
    void release() noexcept {
        if (!is_inline()) {
            if (remote_.buf->count.fetch_sub(1, std::memory_order_acq_rel) == 1)
                free_shared(remote_.buf, remote_.len, inline_.tag);
            clear_inline();
        }
    }
    [[noreturn]] static void overflowed() noexcept;
    static void free_shared(SharedBuf* buf, std::size_t len, Tag tag) noexcept;

    // 24 bytes either way: the tag, then the length and up to 22 bytes, or the tag, the bytes'
    // distance from the shared buffer's start, and (8-aligned) the shared buffer and the
    // length. Arrays of keys and values are searched and copied whole, so every byte per value
    // counts.
    struct InlineRep {
        Tag tag;
        std::uint8_t len;
        std::uint8_t buf[INLINE_CAPACITY];
    };
    struct RemoteRep {
        Tag tag;
        // sizeof(SharedBuf) for a block of its own; past the block's header for a part.
        std::uint32_t at;
        SharedBuf* buf;
        std::uint64_t len;
    };
    union {
        InlineRep inline_;
        RemoteRep remote_;
    };
};
static_assert(sizeof(IVec) == 24);

// Arena blocks that many IVecs share (`copy_in`): a few allocations and reference counts for
// the long keys and values of a page the page cache reads back, instead of one each. Each string
// copied in goes to the next free bytes of the current block; one that does not fit there starts
// a new block, and one longer than a block gets a buffer of its own. A block is sized by what
// the maker said its strings may take in all (`budget`), at most MAX_CAPACITY, and lives while
// the maker's SharedBlock or any IVec sharing it does.
//
// The maker's copies take no atomic count update each: a block's count starts at a reserve the
// maker hands shares out of, and the maker gives back what it did not hand out when it moves on
// to the next block or goes. Not thread-safe itself (one maker); the IVecs it hands out are
// ordinary values.
class SharedBlock {
public:
    // The largest block's room: blocks come from the engine's small-block arena.
    static constexpr std::size_t MAX_CAPACITY = 1024 - 16;

    // For strings of `budget` bytes at most in all; nothing is allocated before the first.
    explicit SharedBlock(std::size_t budget) : budget_(budget) {}
    ~SharedBlock() { settle(); }
    SharedBlock(const SharedBlock&) = delete;
    SharedBlock& operator=(const SharedBlock&) = delete;

    // The bytes as an IVec: inline when they fit, else in a block, else (longer than a block)
    // in a buffer of their own. Throws std::bad_alloc without memory.
    IVec copy_in(const std::uint8_t* bytes, std::size_t len);
    // Blocks started so far; for tests.
    std::size_t blocks() const noexcept { return blocks_; }

private:
    // Gives back the current block's unused reserve.
    void settle() noexcept;

    IVec::SharedBuf* header_ = nullptr;
    std::size_t budget_;
    std::size_t capacity_ = 0;
    std::size_t used_ = 0;
    std::uint64_t handed_out_ = 0;
    std::size_t blocks_ = 0;
};

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Lexicographic comparison of raw bytes (unsigned), the shorter first on a shared prefix.
// Inline and word by word: tree walks compare short keys and separators a few dozen times per
// operation, where a call into the library's memcmp costs more than the comparison.
inline std::strong_ordering compare_bytes(std::span<const std::uint8_t> a,
                                          std::span<const std::uint8_t> b) noexcept {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t x, y;
        __builtin_memcpy(&x, a.data() + i, 8);
        __builtin_memcpy(&y, b.data() + i, 8);
        if (x != y) {
            // Compared as big-endian numbers, words order like their bytes.
            if constexpr (std::endian::native == std::endian::little) {
                x = __builtin_bswap64(x);
                y = __builtin_bswap64(y);
            }
            return x <=> y;
        }
    }
    for (; i < n; ++i)
        if (a[i] != b[i]) return a[i] <=> b[i];
    return a.size() <=> b.size();
}

// Transparent hash and equality so that maps keyed by IVec can be probed with byte strings.
struct IVecHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view bytes) const noexcept {
        return std::hash<std::string_view>{}(bytes);
    }
    std::size_t operator()(const IVec& v) const noexcept { return (*this)(v.view()); }
};
struct IVecEq {
    using is_transparent = void;
    static std::string_view as_view(std::string_view v) { return v; }
    static std::string_view as_view(const IVec& v) { return v.view(); }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
        return as_view(a) == as_view(b);
    }
};

}  // namespace kiln

template <>
struct std::hash<kiln::IVec> {
    std::size_t operator()(const kiln::IVec& v) const noexcept { return kiln::IVecHash{}(v); }
};
