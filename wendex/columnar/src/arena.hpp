// Private memory arena, arena hash map and expanding byte list of the columnar writer: paged
// storage that never moves data, so column states and operation lists cost no heap allocation
// per value. (The indexer's own arena library can replace this once both agree on one home.)
//
// MemoryArena: pages of 1 MiB, zero-filled; Addr = page << 20 | offset; at most 4,096 pages.
// ArenaHashMap: open addressing over (Addr, hash) buckets, MurmurHash2 (seed 0xC13F64AF) of the
// key cut to 65,535 bytes; entries (u16 key length, key, fixed-size value) in an arena; the table
// doubles (at least 8 buckets) before an insert when entries * 2 >= buckets.
// ExpUnrolledLinkedList: blocks of 8, 16, ... 32,768 bytes, each followed by the u32 Addr of the
// next block. Single owner; not thread-safe.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "wendex/common/fault.hpp"

namespace wendex::columnar::detail {

using Addr = std::uint32_t;
inline constexpr Addr kNullAddr = 0xFFFFFFFFu;
inline constexpr std::size_t kPageSize = 1 << 20;
inline constexpr std::size_t kMaxPages = 4096;
inline constexpr std::size_t kMaxKeyLen = 65535;

class MemoryArena {
public:
    MemoryArena() { new_page(); }
    Addr allocate(std::size_t n) {
        if (used_ + n > kPageSize) {
            new_page();
        }
        const Addr addr = static_cast<Addr>(((pages_.size() - 1) << 20) | used_);
        used_ += n;
        return addr;
    }
    std::uint8_t* at(Addr addr) { return pages_[addr >> 20].get() + (addr & (kPageSize - 1)); }
    const std::uint8_t* at(Addr addr) const {
        return pages_[addr >> 20].get() + (addr & (kPageSize - 1));
    }
    std::size_t num_pages() const { return pages_.size(); }
    std::size_t mem_usage() const { return pages_.size() * kPageSize; }

private:
    void new_page() {
        if (pages_.size() >= kMaxPages) fault("assertion failed: page_id < 4096");
        pages_.push_back(std::make_unique<std::uint8_t[]>(kPageSize));
        used_ = 0;
    }
    std::vector<std::unique_ptr<std::uint8_t[]>> pages_;
    std::size_t used_ = 0;
};

std::uint32_t murmurhash2(std::span<const std::uint8_t> key);

inline std::span<const std::uint8_t> cut_key(std::string_view key) {
    return {reinterpret_cast<const std::uint8_t*>(key.data()), std::min(key.size(), kMaxKeyLen)};
}

// Map from byte keys to values of the trivially copyable type V. Entries live in `arena`, which
// is the map's own arena or a caller's.
template <class V>
class ArenaHashMap {
    static_assert(std::is_trivially_copyable_v<V>);

public:
    explicit ArenaHashMap(std::size_t capacity) {
        std::size_t n = 1;
        while (n * 2 <= capacity) n *= 2;
        buckets_.assign(n, Bucket{});
    }
    // Returns the value of `key`, inserting `make()` when absent; `*inserted` tells which.
    template <class Make>
    Addr get_or_insert(MemoryArena& arena, std::span<const std::uint8_t> key, Make make,
                       bool* inserted) {
        if (entries_ * 2 >= buckets_.size()) grow(arena);
        const std::uint32_t hash = murmurhash2(key);
        const std::size_t mask = buckets_.size() - 1;
        for (std::size_t i = (hash + 1) & mask;; i = (i + 1) & mask) {
            Bucket& b = buckets_[i];
            if (b.addr == kNullAddr) {
                const V value = make();
                const Addr entry = arena.allocate(2 + key.size() + sizeof(V));
                std::uint8_t* p = arena.at(entry);
                p[0] = static_cast<std::uint8_t>(key.size());
                p[1] = static_cast<std::uint8_t>(key.size() >> 8);
                std::memcpy(p + 2, key.data(), key.size());
                std::memcpy(p + 2 + key.size(), &value, sizeof(V));
                b = Bucket{entry, hash};
                ++entries_;
                *inserted = true;
                return static_cast<Addr>(entry + 2 + key.size());
            }
            if (b.hash == hash && key_at(arena, b.addr).size() == key.size() &&
                std::memcmp(key_at(arena, b.addr).data(), key.data(), key.size()) == 0) {
                *inserted = false;
                return static_cast<Addr>(b.addr + 2 + key.size());
            }
        }
    }
    static V read(const MemoryArena& arena, Addr value) {
        V v;
        std::memcpy(&v, arena.at(value), sizeof(V));
        return v;
    }
    static void write(MemoryArena& arena, Addr value, const V& v) {
        std::memcpy(arena.at(value), &v, sizeof(V));
    }
    static std::span<const std::uint8_t> key_at(const MemoryArena& arena, Addr entry) {
        const std::uint8_t* p = arena.at(entry);
        return {p + 2, static_cast<std::size_t>(p[0] | (p[1] << 8))};
    }
    // (key, value address) of every entry, in bucket order.
    template <class F>
    void for_each(const MemoryArena& arena, F f) const {
        for (const Bucket& b : buckets_) {
            if (b.addr == kNullAddr) continue;
            const auto key = key_at(arena, b.addr);
            f(key, static_cast<Addr>(b.addr + 2 + key.size()));
        }
    }
    std::size_t len() const { return entries_; }
    std::size_t num_buckets() const { return buckets_.size(); }

private:
    struct Bucket {
        Addr addr = kNullAddr;
        std::uint32_t hash = 0;
    };
    void grow(MemoryArena&) {
        std::vector<Bucket> old = std::move(buckets_);
        buckets_.assign(std::max<std::size_t>(8, old.size() * 2), Bucket{});
        const std::size_t mask = buckets_.size() - 1;
        for (const Bucket& b : old) {
            if (b.addr == kNullAddr) continue;
            std::size_t i = (b.hash + 1) & mask;
            while (buckets_[i].addr != kNullAddr) i = (i + 1) & mask;
            buckets_[i] = b;
        }
    }
    std::vector<Bucket> buckets_;
    std::size_t entries_ = 0;
};

// Append-only byte list stored in an arena; a plain value copied in and out of column states.
struct ExpUnrolledLinkedList {
    std::uint32_t block_num = 2;
    Addr head = kNullAddr;
    Addr tail = kNullAddr;
    std::uint16_t remaining = 0;

    void append(MemoryArena& arena, std::span<const std::uint8_t> bytes) {
        while (!bytes.empty()) {
            if (remaining == 0) {
                if (block_num == 0xFFFFFFFFu) {
                    fault("ExpUnrolledLinkedList block count overflow - exceeded 4 billion blocks");
                }
                block_num += 1;
                const std::size_t size = std::size_t{1} << std::min<std::uint32_t>(block_num, 15);
                const Addr block = arena.allocate(size + 4);
                if (head == kNullAddr) {
                    head = block;
                } else {
                    std::uint8_t* link = arena.at(tail);
                    for (int i = 0; i < 4; ++i) link[i] = static_cast<std::uint8_t>(block >> (8 * i));
                }
                tail = block;
                remaining = static_cast<std::uint16_t>(size);
            }
            const std::size_t n = std::min<std::size_t>(remaining, bytes.size());
            std::memcpy(arena.at(tail), bytes.data(), n);
            tail += static_cast<Addr>(n);
            remaining = static_cast<std::uint16_t>(remaining - n);
            bytes = bytes.subspan(n);
        }
    }
    void read_all(const MemoryArena& arena, std::vector<std::uint8_t>& out) const {
        if (head == kNullAddr) return;
        Addr block = head;
        for (std::uint32_t num = 3;; ++num) {
            const std::size_t size = std::size_t{1} << std::min<std::uint32_t>(num, 15);
            const std::uint8_t* p = arena.at(block);
            if (num == block_num) {
                out.insert(out.end(), p, p + (size - remaining));
                return;
            }
            out.insert(out.end(), p, p + size);
            block = p[size] | (Addr{p[size + 1]} << 8) | (Addr{p[size + 2]} << 16) |
                    (Addr{p[size + 3]} << 24);
        }
    }
};

}  // namespace wendex::columnar::detail
